#include "framework/sockets.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "framework/addresses.h"
#include "framework/log.h"
#include "platform/unique_fd.h"

namespace framework {

namespace {

using platform::unique_fd;

constexpr linger linger_on_close{1, 5};  // a closed connection still gets 5 s to deliver
constexpr int tcp_backlog = 8;
constexpr int unix_backlog = 1;
constexpr int random_port_tries = 100;
constexpr int random_port_floor = 5000;
constexpr long any_port = 0xffff;

// The socket a wrapper works on: the caller's, or one made for the call. A socket made here is
// closed again when the wrapper fails, and belongs to the caller once it has succeeded.
class socket_in_use {
 public:
  // The IPv4 wrappers take 0 as "none" too, so that a zeroed descriptor never borrows standard
  // input; to the Unix ones 0 is a socket like any other.
  static socket_in_use inet(int fd, int type) { return {fd, fd >= 1, AF_INET, type}; }
  static socket_in_use unix_stream(int fd) { return {fd, fd >= 0, AF_UNIX, SOCK_STREAM}; }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int hand_over() {
    made_.release();
    return fd_;
  }

 private:
  socket_in_use(int fd, bool given, int domain, int type)
      : made_(given ? -1 : ::socket(domain, type | SOCK_CLOEXEC, 0)),
        fd_(given ? fd : made_.get()) {}

  unique_fd made_;
  int fd_;
};

bool set_int_option(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool inet_args(const sockaddr* addr, socklen_t len) {
  if (!is_valid_addr(addr, len) || len == 0) {
    errno = EAFNOSUPPORT;
    return false;
  }
  return true;
}

std::optional<sockaddr_un> unix_address(std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.find('\0') != std::string_view::npos || path.empty()) {
    errno = EINVAL;
    return std::nullopt;
  }
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  path.copy(addr.sun_path, path.size());
  return addr;
}

bool set_linger(int fd) {
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger_on_close, sizeof linger_on_close) == 0;
}

// TCP reuse only lets a listener come back over its own connections in TIME_WAIT; Linux still
// refuses a port that another socket listens on.
bool bind_reusing_address(int fd, const sockaddr* addr) {
  return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) &&
         ::bind(fd, addr, sizeof(sockaddr_in)) == 0;
}

// A group is received on 0.0.0.0 at its port, once joined on `group_interface`.
bool join_group(int fd, const sockaddr_in& group, in_addr group_interface) {
  const sockaddr_in any = inet_address(INADDR_ANY, ntohs(group.sin_port));
  ip_mreq join{};
  join.imr_multiaddr = group.sin_addr;
  join.imr_interface = group_interface;
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
         ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
}

// Tries random ports from 5000 up until one is free; `addr` is left holding it, or port 0 when
// every try found its port taken.
bool bind_random_port(int fd, sockaddr_in& addr) {
  for (int i = 0; i < random_port_tries; ++i) {
    long port = ::random() & any_port;
    if (port < random_port_floor) port += random_port_floor;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINVAL && errno != EADDRINUSE) return false;
  }
  addr.sin_port = 0;
  return false;
}

// A socket file left by an earlier run would make bind fail, so it goes; anything else at the
// path is someone's file and stays, and the listener fails with EADDRINUSE.
bool clear_old_socket(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) < 0) return true;
  if (S_ISSOCK(st.st_mode)) return ::unlink(path) == 0 || errno == ENOENT;
  DEBUG_LOG(log_message, "%s is not a socket: left in place, cannot listen there", path);
  errno = EADDRINUSE;
  return false;
}

}  // namespace

int tcp_connect(int fd, const sockaddr* addr, socklen_t len) {
  if (!inet_args(addr, len)) return -1;
  socket_in_use sock = socket_in_use::inet(fd, SOCK_STREAM);
  if (!sock || !set_linger(sock.get()) || ::connect(sock.get(), addr, sizeof(sockaddr_in)) < 0) {
    return -1;
  }
  return sock.hand_over();
}

int tcp_bind(int fd, const sockaddr* addr, socklen_t len) {
  if (!inet_args(addr, len)) return -1;
  socket_in_use sock = socket_in_use::inet(fd, SOCK_STREAM);
  if (!sock || !bind_reusing_address(sock.get(), addr)) return -1;
  return sock.hand_over();
}

int tcp_listen(int fd, const sockaddr* addr, socklen_t len) {
  if (!inet_args(addr, len)) return -1;
  socket_in_use sock = socket_in_use::inet(fd, SOCK_STREAM);
  if (!sock || !bind_reusing_address(sock.get(), addr) || !set_linger(sock.get()) ||
      ::listen(sock.get(), tcp_backlog) < 0) {
    return -1;
  }
  return sock.hand_over();
}

int udp_connect(int fd, const sockaddr* addr, socklen_t len) {
  if (!inet_args(addr, len)) return -1;
  socket_in_use sock = socket_in_use::inet(fd, SOCK_DGRAM);
  if (!sock || ::connect(sock.get(), addr, sizeof(sockaddr_in)) < 0) return -1;
  return sock.hand_over();
}

int udp_bind(int fd, sockaddr* addr, socklen_t len, port_sharing sharing, in_addr group_interface) {
  if (!inet_args(addr, len)) return -1;
  auto& inet = *reinterpret_cast<sockaddr_in*>(addr);
  socket_in_use sock = socket_in_use::inet(fd, SOCK_DGRAM);
  if (!sock) return -1;
  const bool multicast = is_multicast_addr(addr, len) == 1;
  if ((multicast || sharing == port_sharing::shared) &&
      !set_int_option(sock.get(), SOL_SOCKET, SO_REUSEADDR, 1)) {
    return -1;
  }
  bool bound = false;
  if (multicast) {
    bound = join_group(sock.get(), inet, group_interface);
  } else if (inet.sin_port != 0) {
    bound = ::bind(sock.get(), addr, sizeof inet) == 0;
  } else {
    bound = bind_random_port(sock.get(), inet);
  }
  return bound ? sock.hand_over() : -1;
}

int unix_listen(int fd, std::string_view path) {
  const auto addr = unix_address(path);
  if (!addr) return -1;
  socket_in_use sock = socket_in_use::unix_stream(fd);
  if (!sock || !clear_old_socket(addr->sun_path) ||
      ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0 ||
      ::listen(sock.get(), unix_backlog) < 0) {
    return -1;
  }
  return sock.hand_over();
}

int unix_connect(int fd, std::string_view path) {
  const auto addr = unix_address(path);
  if (!addr) return -1;
  socket_in_use sock = socket_in_use::unix_stream(fd);
  if (!sock || ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) < 0) {
    return -1;
  }
  return sock.hand_over();
}

int getsockerr(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) < 0) return -1;
  return error;
}

int wait_socket(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return n <= 0 ? n : p.revents;
}

}  // namespace framework
