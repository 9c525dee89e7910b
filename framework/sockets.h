// Socket wrappers: TCP, UDP and Unix-domain sockets made, bound, connected and listened on in
// one call each, and two small questions to a socket. Functions that create a socket close it
// again when they fail; the caller owns a socket they return.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string_view>

namespace framework {

// In the socket functions `fd` is a socket to use, or below 1 (below 0 for the Unix ones) to
// have one created. Each returns the socket or -1 with errno set. Only AF_INET addresses are
// taken.
int tcp_connect(int fd, const sockaddr* addr, socklen_t len);
int tcp_bind(int fd, const sockaddr* addr, socklen_t len);
int tcp_listen(int fd, const sockaddr* addr, socklen_t len);
int udp_connect(int fd, const sockaddr* addr, socklen_t len);

// Whether other sockets may bind the same port. Multicast receivers always share; a unicast
// socket shares only when asked, so that a busy port is refused rather than taken over.
enum class port_sharing { exclusive, shared };

// Binds a UDP socket. A multicast address binds 0.0.0.0 with its port and joins the group on
// `group_interface` (0.0.0.0: the one the routes choose). Port 0 picks a random free port from
// 5000 up and writes it into `addr`.
int udp_bind(int fd, sockaddr* addr, socklen_t len, port_sharing sharing = port_sharing::exclusive,
             in_addr group_interface = {INADDR_ANY});

// A socket path that does not fit an address is refused with ENAMETOOLONG, never cut.
int unix_listen(int fd, std::string_view path);
int unix_connect(int fd, std::string_view path);

// The pending error of a socket, or -1 when it cannot be read.
int getsockerr(int fd);
// poll on one descriptor: its revents, 0 on time-out, negative on error.
int wait_socket(int fd, short events, std::chrono::milliseconds timeout);

}  // namespace framework
