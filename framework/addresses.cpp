#include "framework/addresses.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace framework {

const sockaddr_in* as_inet(const sockaddr* addr) {
  return addr && addr->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(addr) : nullptr;
}

std::uint32_t host_order(const sockaddr_in& addr) { return ntohl(addr.sin_addr.s_addr); }

sockaddr_in inet_address(std::uint32_t host_order_addr, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(host_order_addr);
  addr.sin_port = htons(port);
  return addr;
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
  return IN_MULTICAST(host_order(*reinterpret_cast<const sockaddr_in*>(addr))) ? 1 : 0;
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

}  // namespace framework
