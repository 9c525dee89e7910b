#include "framework/net.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "framework/log.h"

namespace framework {

namespace {

using platform::unique_fd;

constexpr linger linger_on_close{1, 5};  // a closed connection still gets 5 s to deliver
constexpr int tcp_backlog = 8;
constexpr int unix_backlog = 1;
constexpr int random_port_tries = 100;
constexpr int random_port_floor = 5000;
constexpr long any_port = 0xffff;
constexpr int ifconf_first_size = 3200;
constexpr int ifconf_step = 320;
constexpr int ifconf_size_max = 1 << 20;            // far more interfaces than any host has
constexpr std::uint32_t loopback_net = 0x7f000000;  // 127/8, host order

const sockaddr_in* as_inet(const sockaddr* addr) {
  return addr && addr->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(addr) : nullptr;
}

std::uint32_t host_order(const sockaddr_in& addr) { return ntohl(addr.sin_addr.s_addr); }

bool is_multicast(const sockaddr_in& addr) { return IN_MULTICAST(host_order(addr)); }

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

sockaddr_in inet_address(std::uint32_t host_order_addr, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host_order_addr);
  addr.sin_port = htons(port);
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

std::optional<sockaddr_in> interface_address(int fd, const ifreq& request, unsigned long call) {
  ifreq copy = request;
  if (::ioctl(fd, call, &copy) < 0) return std::nullopt;
  sockaddr_in addr;
  std::memcpy(&addr, &copy.ifr_addr, sizeof addr);
  return addr;
}

// The SIOCGIFCONF list; its length is only known once two calls agree.
std::optional<std::vector<ifreq>> interface_list(int fd) {
  std::vector<ifreq> requests;
  int last_length = -1;
  for (int size = ifconf_first_size; size <= ifconf_size_max; size += ifconf_step) {
    requests.assign(static_cast<std::size_t>(size) / sizeof(ifreq) + 1, ifreq{});
    ifconf conf{};
    conf.ifc_len = static_cast<int>(requests.size() * sizeof(ifreq));
    conf.ifc_req = requests.data();
    if (::ioctl(fd, SIOCGIFCONF, &conf) < 0) {
      if (errno != EINVAL || last_length >= 0) return std::nullopt;
      continue;
    }
    if (conf.ifc_len == last_length) {
      requests.resize(static_cast<std::size_t>(conf.ifc_len) / sizeof(ifreq));
      return requests;
    }
    last_length = conf.ifc_len;
  }
  return std::nullopt;
}

std::string_view trimmed(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
  return line.substr(start, pos - start);
}

template <typename T>
bool parse_number(std::string_view text, T& out, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

struct route {
  std::string_view iface;
  std::uint32_t destination = 0;  // as the kernel prints it: network order read as a number
  std::uint32_t mask = 0;
  int metric = 0;
};

std::optional<route> parse_route(std::string_view line) {
  std::size_t pos = 0;
  route r;
  std::uint32_t ignored = 0;
  std::string_view fields[8];
  for (auto& field : fields) field = trimmed(line, pos);
  r.iface = fields[0];
  if (r.iface.empty() || !parse_number(fields[1], r.destination, 16) ||
      !parse_number(fields[2], ignored, 16) || !parse_number(fields[6], r.metric, 10) ||
      !parse_number(fields[7], r.mask, 16)) {
    return std::nullopt;
  }
  return r;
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
  const bool multicast = is_multicast(inet);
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

std::optional<std::string> get_hostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) < 0) return std::nullopt;
  return std::string(name);
}

std::optional<sockaddr_in> gethostaddr(std::string_view name) {
  std::string host(name);
  if (host.empty()) {
    auto own = get_hostname();
    if (!own) return std::nullopt;
    host = *own;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::nullopt;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  sockaddr_in addr;
  std::memcpy(&addr, found->ai_addr, sizeof addr);
  addr.sin_port = 0;
  return addr;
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

ssize_t send_ctlmsg(int fd, std::string_view name, std::span<const int> fds,
                    std::span<const std::uint8_t> data) {
  if (name.size() > ctl_msg_name_max || fds.size() > ctl_msg_fds_max ||
      name.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string name_z(name);
  iovec parts[2] = {{name_z.data(), name_z.size() + 1},
                    {const_cast<std::uint8_t*>(data.data()), data.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ctl_msg_fds_max)] = {};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  if (!fds.empty()) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  // A peer that has gone must give an error here, not end the program by SIGPIPE.
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

ssize_t recv_ctlmsg(int fd, ctl_msg& m) {
  std::uint8_t buffer[ctl_msg_size_max];
  iovec part{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ctl_msg_fds_max)] = {};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return -1;

  m.fds.clear();
  for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header; header = CMSG_NXTHDR(&msg, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
      m.fds.emplace_back(received);
    }
  }

  const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
  std::size_t name_end = 0;
  while (name_end < bytes.size() && bytes[name_end] != 0) ++name_end;
  m.name.assign(reinterpret_cast<const char*>(bytes.data()), std::min(name_end, ctl_msg_name_max));
  const std::size_t data_start = std::min(name_end + 1, bytes.size());
  m.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_start), bytes.end());
  return n;
}

std::vector<ifi_info> get_ifi_info(int fd, int flags) {
  sockaddr_in own{};
  socklen_t own_len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) < 0) return {};
  const auto requests = interface_list(fd);
  if (!requests) return {};

  std::vector<ifi_info> found;
  for (const ifreq& request : *requests) {
    const sockaddr* ifaddr = &request.ifr_addr;
    if (!ifaddr_match(reinterpret_cast<const sockaddr*>(&own), ifaddr)) continue;
    const std::string_view name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    if (!(flags & ifi::aliases) && name.find(':') != std::string_view::npos) continue;
    ifreq query = request;
    if (::ioctl(fd, SIOCGIFFLAGS, &query) < 0) continue;
    const auto if_flags = static_cast<std::uint16_t>(query.ifr_flags);
    if (!(if_flags & IFF_UP)) continue;
    if ((if_flags & IFF_LOOPBACK) && !(flags & ifi::loopback)) continue;

    ifi_info& info = found.emplace_back();
    info.name = name;
    info.flags = if_flags;
    std::memcpy(&info.addr, ifaddr, sizeof info.addr);
    info.addr.sin_port = own.sin_port;
    if ((flags & ifi::broadcast) && (if_flags & IFF_BROADCAST)) {
      info.broadaddr = interface_address(fd, request, SIOCGIFBRDADDR);
    }
    if ((flags & ifi::dest) && (if_flags & IFF_POINTOPOINT)) {
      info.dstaddr = interface_address(fd, request, SIOCGIFDSTADDR);
    }
    if (flags & ifi::netmask) info.netmask = interface_address(fd, request, SIOCGIFNETMASK);
  }
  return found;
}

std::vector<sockaddr_in> broadcast_targets(std::span<const ifi_info> interfaces,
                                           std::uint16_t port) {
  std::vector<sockaddr_in> targets;
  for (const ifi_info& ifi : interfaces) {
    if (!(ifi.flags & IFF_UP) || (ifi.flags & IFF_LOOPBACK) || !ifi.broadaddr) continue;
    sockaddr_in target = *ifi.broadaddr;
    target.sin_port = htons(port);
    targets.push_back(target);
  }
  return targets;
}

ssize_t broadcast(int fd, std::span<const std::uint8_t> buf, int flags, std::uint16_t port) {
  if (!set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1)) return -1;
  const auto targets = broadcast_targets(get_ifi_info(fd, ifi::broadcast), port);
  ssize_t result = -1;
  for (const sockaddr_in& target : targets) {
    result = ::sendto(fd, buf.data(), buf.size(), flags | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&target), sizeof target);
    if (result < 0) break;
  }
  return result;
}

bool ifaddr_match(const sockaddr* sock, const sockaddr* ifaddr) {
  const sockaddr_in* s = as_inet(sock);
  const sockaddr_in* i = as_inet(ifaddr);
  return s && i && (s->sin_addr.s_addr == INADDR_ANY || s->sin_addr.s_addr == i->sin_addr.s_addr);
}

bool is_lan_addr(const sockaddr_in& addr) {
  const std::uint32_t a = host_order(addr);
  return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 16) == 0xc0a8;
}

int ifi_dest_match(const ifi_info& ifi, const sockaddr* dest) {
  const sockaddr_in* d = as_inet(dest);
  if (!d || ifi.addr.sin_family != AF_INET) return -1;
  if (ifi.netmask) {
    const std::uint32_t mask = ifi.netmask->sin_addr.s_addr;
    if ((ifi.addr.sin_addr.s_addr & mask) == (d->sin_addr.s_addr & mask)) return 5;
  }
  const std::uint32_t a = host_order(ifi.addr);
  const std::uint32_t b = host_order(*d);
  int score = 0;
  for (int shift = 24; shift >= 8 && ((a >> shift) & 0xff) == ((b >> shift) & 0xff); shift -= 8) {
    ++score;
  }
  if (!is_lan_addr(ifi.addr) && !is_lan_addr(*d)) score += 2;
  return score;
}

std::optional<std::string> findsaddr(const sockaddr_in& dest, std::string_view route_table) {
  if ((host_order(dest) & 0xff000000) == loopback_net) return "lo";
  std::optional<route> kept;
  std::size_t start = 0;
  bool first_line = true;
  while (start < route_table.size()) {
    std::size_t end = route_table.find('\n', start);
    if (end == std::string_view::npos) end = route_table.size();
    const std::string_view line = route_table.substr(start, end - start);
    start = end + 1;
    if (std::exchange(first_line, false) && line.starts_with("Iface")) continue;
    const auto r = parse_route(line);
    if (!r || (dest.sin_addr.s_addr & r->mask) != r->destination) continue;
    const int prefix = std::popcount(r->mask);
    const int kept_prefix = kept ? std::popcount(kept->mask) : -1;
    if (!kept || prefix > kept_prefix || (prefix == kept_prefix && r->metric < kept->metric)) {
      kept = r;
    }
  }
  if (!kept) return std::nullopt;
  return std::string(kept->iface);
}

std::optional<std::string> findsaddr(const sockaddr_in& dest) {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::string table((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return findsaddr(dest, table);
}

std::optional<ifi_info> ifi_select(int fd, const sockaddr* dest) {
  const sockaddr_in* d = as_inet(dest);
  if (!d) return std::nullopt;
  const auto name = findsaddr(*d);
  if (!name) return std::nullopt;
  for (ifi_info& ifi : get_ifi_info(fd, ifi::loopback | ifi::netmask)) {
    if (ifi.name == *name) {
      ifi_info chosen;
      chosen.name = std::move(ifi.name);
      chosen.addr = ifi.addr;
      return chosen;
    }
  }
  return std::nullopt;
}

const ifi_info* first_up_interface(std::span<const ifi_info> interfaces) {
  const ifi_info* loopback = nullptr;
  for (const ifi_info& ifi : interfaces) {
    if (!(ifi.flags & IFF_UP) || ifi.addr.sin_family != AF_INET) continue;
    if (!(ifi.flags & IFF_LOOPBACK)) return &ifi;
    if (!loopback) loopback = &ifi;
  }
  return loopback;
}

std::optional<local_addr> local_addr_towards(int fd, const sockaddr_in* dest) {
  const bool has_dest = dest && is_valid_addr(reinterpret_cast<const sockaddr*>(dest), 0);
  const sockaddr_in towards = has_dest ? *dest : inet_address(INADDR_ANY, 0);
  const auto found = [](const sockaddr_in& addr, local_addr_source source) {
    local_addr local{addr, source};
    local.addr.sin_port = 0;
    return local;
  };
  if (auto chosen = ifi_select(fd, reinterpret_cast<const sockaddr*>(&towards)))
    return found(chosen->addr, local_addr_source::route);
  if (has_dest) {
    // Connecting a UDP socket sends nothing; it only asks the kernel for its route and source.
    const unique_fd probe(udp_connect(-1, reinterpret_cast<const sockaddr*>(dest), sizeof *dest));
    sockaddr_in source{};
    socklen_t len = sizeof source;
    if (probe && ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&source), &len) == 0 &&
        source.sin_family == AF_INET && source.sin_addr.s_addr != INADDR_ANY)
      return found(source, local_addr_source::connected);
  }
  const auto interfaces = get_ifi_info(fd, ifi::loopback);
  if (const ifi_info* first = first_up_interface(interfaces))
    return found(first->addr, local_addr_source::first_up);
  return std::nullopt;
}

std::string format_ifi_info(const ifi_info& ifi) {
  std::string text = ifi.name + ": < ";
  const struct {
    std::uint16_t flag;
    const char* label;
  } labels[] = {{IFF_UP, "UP "},
                {IFF_BROADCAST, "BCAST "},
                {IFF_MULTICAST, "MCAST "},
                {IFF_LOOPBACK, "LOOP "},
                {IFF_POINTOPOINT, "P2P "}};
  for (const auto& l : labels) {
    if (ifi.flags & l.flag) text += l.label;
  }
  text += ">\n";
  const auto line = [&text](const char* label, const sockaddr_in& addr) {
    text += label;
    text += sock_ntop_host(reinterpret_cast<const sockaddr*>(&addr), sizeof addr).value_or("");
    text += '\n';
  };
  line("\tIP addr: ", ifi.addr);
  if (ifi.broadaddr) line("\tBroadcast addr: ", *ifi.broadaddr);
  if (ifi.dstaddr) line("\tDestination addr: ", *ifi.dstaddr);
  if (ifi.netmask) line("\tSubnet mask: ", *ifi.netmask);
  return text;
}

void print_ifi_info(const ifi_info& ifi) { std::fputs(format_ifi_info(ifi).c_str(), stdout); }

std::optional<sockaddr_in> getifaddr(std::string_view ifname) {
  ifreq request{};
  if (ifname.empty() || ifname.size() >= sizeof request.ifr_name) return std::nullopt;
  ifname.copy(request.ifr_name, ifname.size());
  const unique_fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  auto addr = interface_address(probe.get(), request, SIOCGIFADDR);
  if (!addr || addr->sin_family != AF_INET) return std::nullopt;
  return addr;
}

int getsockifaddr(int fd, sockaddr_in& out) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) < 0 || own.sin_family != AF_INET) {
    return -1;
  }
  if (own.sin_addr.s_addr != INADDR_ANY) {
    out = own;
    return 0;
  }
  std::optional<sockaddr_in> found;
  if (const char* name = std::getenv("USE_INTERFACE"); name && *name) {
    found = getifaddr(name);
  } else if (const auto local = local_addr_towards(fd, &out)) {
    found = local->addr;
  }
  if (!found) return -1;
  out = *found;
  out.sin_port = own.sin_port;
  return 0;
}

socklen_t socklen(const sockaddr* addr) {
  return addr && addr->sa_family == AF_UNIX ? sizeof(sockaddr_un) : sizeof(sockaddr_in);
}

int getsockport(const sockaddr* addr) {
  const sockaddr_in* inet = as_inet(addr);
  return inet ? ntohs(inet->sin_port) : -1;
}

int setsockport(sockaddr* addr, int port) {
  if (!as_inet(addr)) return -1;
  reinterpret_cast<sockaddr_in*>(addr)->sin_port = htons(static_cast<std::uint16_t>(port));
  return port;
}

int sockcmp(const sockaddr* a, const sockaddr* b) {
  if (!a || !b || a->sa_family != b->sa_family) return -1;
  return std::memcmp(a, b, socklen(a));
}

int sockcpy(sockaddr* dst, const sockaddr* src) {
  return sockncpy(dst, sizeof(sockaddr_in), src, sizeof(sockaddr_in));
}

int sockncpy(sockaddr* dst, socklen_t size, const sockaddr* src, socklen_t srclen) {
  if (!dst || !is_valid_addr(src, srclen) || size < sizeof(sockaddr_in)) return -1;
  std::memcpy(dst, src, sizeof(sockaddr_in));
  return sizeof(sockaddr_in);
}

std::optional<std::string> sock_ntop_host(const sockaddr* addr, socklen_t len) {
  if (!is_valid_addr(addr, len)) return std::nullopt;
  const auto* inet = reinterpret_cast<const sockaddr_in*>(addr);
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &inet->sin_addr, text, sizeof text)) return std::nullopt;
  std::string result(text);
  if (inet->sin_port != 0) result += ':' + std::to_string(ntohs(inet->sin_port));
  return result;
}

bool is_valid_addr(const sockaddr* addr, socklen_t len) {
  return addr && addr->sa_family == AF_INET && (len == 0 || len >= sizeof(sockaddr_in));
}

int is_multicast_addr(const sockaddr* addr, socklen_t len) {
  if (!is_valid_addr(addr, len)) return -1;
  return is_multicast(*reinterpret_cast<const sockaddr_in*>(addr)) ? 1 : 0;
}

std::optional<sockaddr_in> sock_aton(std::string_view text) {
  if (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  const char* p = text.data();
  const char* const end = text.data() + text.size();
  const auto number = [&p, end](unsigned limit) -> std::optional<unsigned> {
    unsigned value = 0;
    const auto [next, ec] = std::from_chars(p, end, value, 10);
    if (ec != std::errc() || value > limit) return std::nullopt;
    p = next;
    return value;
  };

  std::uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    const auto byte = number(255);
    if (!byte) return std::nullopt;
    addr = addr << 8 | *byte;
    if (part < 3) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
  }
  std::uint16_t port = 0;
  if (p != end && *p == ':') {
    ++p;
    const auto value = number(65535);
    if (!value) return std::nullopt;
    port = static_cast<std::uint16_t>(*value);
  }
  return inet_address(addr, port);
}

}  // namespace framework
