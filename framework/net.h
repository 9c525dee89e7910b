// Sockets and addresses: uniform wrappers over the socket calls for IPv4 and Unix-domain
// sockets, and small functions on sockaddr_in values. Where a family matters only AF_INET is
// taken. Functions that create a socket close it again when they fail; the caller owns a
// socket they return.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace framework {

// In the socket functions `fd` is a socket to use, or below 1 (below 0 for the Unix ones) to
// have one created. Each returns the socket or -1 with errno set.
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

std::optional<std::string> get_hostname();
// The first IPv4 address of `name` (empty: this host), with port 0.
std::optional<sockaddr_in> gethostaddr(std::string_view name);
// The pending error of a socket, or -1 when it cannot be read.
int getsockerr(int fd);
// poll on one descriptor: its revents, 0 on time-out, negative on error.
int wait_socket(int fd, short events, std::chrono::milliseconds timeout);

// A message with descriptors passed over a Unix-domain socket.
inline constexpr std::size_t ctl_msg_name_max = 32;
inline constexpr std::size_t ctl_msg_fds_max = 16;
inline constexpr std::size_t ctl_msg_size_max = 4096;
struct ctl_msg {
  std::string name;
  std::vector<platform::unique_fd> fds;
  std::vector<std::uint8_t> data;
};
// Sends the name with its NUL, then the data, with `fds` attached; the result of sendmsg.
ssize_t send_ctlmsg(int fd, std::string_view name, std::span<const int> fds,
                    std::span<const std::uint8_t> data);
// Receives one message of up to 4096 bytes into `m`; the byte count or -1.
ssize_t recv_ctlmsg(int fd, ctl_msg& m);

// One interface of the host.
struct ifi_info {
  std::string name;
  std::uint16_t flags = 0;  // IFF_UP, IFF_BROADCAST, IFF_LOOPBACK, IFF_POINTOPOINT, IFF_MULTICAST
  sockaddr_in addr{};       // with the port of the socket that asked
  std::optional<sockaddr_in> netmask;
  std::optional<sockaddr_in> broadaddr;
  std::optional<sockaddr_in> dstaddr;
};

// What get_ifi_info takes besides the plain interfaces that are up.
namespace ifi {
inline constexpr int aliases = 1 << 0;    // names with ':'
inline constexpr int loopback = 1 << 1;   // loopback interfaces
inline constexpr int broadcast = 1 << 2;  // broadcast addresses
inline constexpr int dest = 1 << 3;       // point-to-point destinations
inline constexpr int netmask = 1 << 4;    // netmasks
}  // namespace ifi

// The interfaces that are up and match the socket's bound address, in the system's order.
std::vector<ifi_info> get_ifi_info(int fd, int flags);

// Where `broadcast` sends: the broadcast address, at `port`, of every interface that is up, not
// loopback and has one.
std::vector<sockaddr_in> broadcast_targets(std::span<const ifi_info> interfaces,
                                           std::uint16_t port);
// Sends one datagram to every broadcast target, stopping at the first failed send. The result of
// the last send; -1 when SO_BROADCAST fails or there is no target.
ssize_t broadcast(int fd, std::span<const std::uint8_t> buf, int flags, std::uint16_t port);

bool ifaddr_match(const sockaddr* sock, const sockaddr* ifaddr);
bool is_lan_addr(const sockaddr_in& addr);
// How well an interface suits a destination: 5 in its subnet, else the leading bytes (of three)
// that agree, plus 2 when neither address is a LAN address; -1 for another family.
int ifi_dest_match(const ifi_info& ifi, const sockaddr* dest);

// The interface that routes towards `dest`: the most specific route, then the lowest metric.
// Loopback destinations go to "lo", which the route table does not list.
std::optional<std::string> findsaddr(const sockaddr_in& dest, std::string_view route_table);
std::optional<std::string> findsaddr(const sockaddr_in& dest);  // from /proc/net/route

// The name and address of the interface that routes towards `dest`.
std::optional<ifi_info> ifi_select(int fd, const sockaddr* dest);

// The interface to fall back on when no route names one: the first that is up, loopback last.
const ifi_info* first_up_interface(std::span<const ifi_info> interfaces);

// How local_addr_towards found its address.
enum class local_addr_source {
  route,      // the interface that the routing table names
  connected,  // the source that the kernel gives a UDP socket connected towards the peer
  first_up,   // the first interface that is up, loopback last
};
struct local_addr {
  sockaddr_in addr{};  // port 0
  local_addr_source source = local_addr_source::route;
};
// The address that the socket `fd` presents towards `dest` (null or not AF_INET: towards the
// default route). A host without a default route, or whose routes live outside the main table,
// still has an address to offer: the kernel's own choice of source towards `dest`, else the first
// interface that is up. nullopt only when no interface is up.
std::optional<local_addr> local_addr_towards(int fd, const sockaddr_in* dest);

std::string format_ifi_info(const ifi_info& ifi);
void print_ifi_info(const ifi_info& ifi);  // to standard output

std::optional<sockaddr_in> getifaddr(std::string_view ifname);
// The local IPv4 address a socket presents; `out` holds the destination on the way in.
int getsockifaddr(int fd, sockaddr_in& out);

socklen_t socklen(const sockaddr* addr);
int getsockport(const sockaddr* addr);
int setsockport(sockaddr* addr, int port);
int sockcmp(const sockaddr* a, const sockaddr* b);
int sockcpy(sockaddr* dst, const sockaddr* src);
int sockncpy(sockaddr* dst, socklen_t size, const sockaddr* src, socklen_t srclen);
// "a.b.c.d", with ":port" when the port is not 0.
std::optional<std::string> sock_ntop_host(const sockaddr* addr, socklen_t len);
// AF_INET, and `len` 0 (not given) or large enough.
bool is_valid_addr(const sockaddr* addr, socklen_t len);
// -1 when not a valid address, 1 for 224.0.0.0-239.255.255.255, else 0.
int is_multicast_addr(const sockaddr* addr, socklen_t len);
// "a.b.c.d" or "a.b.c.d:port", after at most one leading blank.
std::optional<sockaddr_in> sock_aton(std::string_view text);

}  // namespace framework
