#include "framework/interfaces.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/addresses.h"
#include "platform/unique_fd.h"

namespace framework {

namespace {

constexpr int ifconf_first_size = 3200;
constexpr int ifconf_step = 320;
constexpr int ifconf_size_max = 1 << 20;  // far more interfaces than any host has
constexpr int same_subnet_score = 5;
constexpr int both_public_bonus = 2;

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

}  // namespace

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
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) return -1;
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

// 127/8, 10/8 and 192.168/16.
bool is_lan_addr(const sockaddr_in& addr) {
  const std::uint32_t a = host_order(addr);
  return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 16) == 0xc0a8;
}

int ifi_dest_match(const ifi_info& ifi, const sockaddr* dest) {
  const sockaddr_in* d = as_inet(dest);
  if (!d || ifi.addr.sin_family != AF_INET) return -1;
  if (ifi.netmask) {
    const std::uint32_t mask = ifi.netmask->sin_addr.s_addr;
    if ((ifi.addr.sin_addr.s_addr & mask) == (d->sin_addr.s_addr & mask)) return same_subnet_score;
  }
  // Short of a subnet, the leading bytes that agree say how near the two are.
  const std::uint32_t a = host_order(ifi.addr);
  const std::uint32_t b = host_order(*d);
  int score = 0;
  for (int shift = 24; shift >= 8 && ((a >> shift) & 0xff) == ((b >> shift) & 0xff); shift -= 8) {
    ++score;
  }
  if (!is_lan_addr(ifi.addr) && !is_lan_addr(*d)) score += both_public_bonus;
  return score;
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
  const platform::unique_fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  auto addr = interface_address(probe.get(), request, SIOCGIFADDR);
  if (!addr || addr->sin_family != AF_INET) return std::nullopt;
  return addr;
}

}  // namespace framework
