#include "framework/routes.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <bit>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "framework/addresses.h"
#include "framework/sockets.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

namespace framework {

namespace {

constexpr std::uint32_t loopback_net = 0x7f000000;  // 127/8, host order

// The next field of a route line from `pos` on; fields are separated by blanks or tabs.
std::string_view next_field(std::string_view line, std::size_t& pos) {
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

// The columns of a /proc/net/route line that a route needs. The kernel prints interface,
// destination, gateway, flags, references, use, metric and mask, in that order.
enum route_column : std::size_t {
  iface_column = 0,
  destination_column = 1,
  gateway_column = 2,
  metric_column = 6,
  mask_column = 7,
  route_columns = 8
};

std::optional<route> parse_route(std::string_view line) {
  std::size_t pos = 0;
  std::string_view fields[route_columns];
  for (auto& field : fields) field = next_field(line, pos);
  route r;
  r.iface = fields[iface_column];
  std::uint32_t gateway = 0;  // not used, but a line without one is no route
  if (r.iface.empty() || !parse_number(fields[destination_column], r.destination, 16) ||
      !parse_number(fields[gateway_column], gateway, 16) ||
      !parse_number(fields[metric_column], r.metric, 10) ||
      !parse_number(fields[mask_column], r.mask, 16)) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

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
  const auto table = platform::read_file("/proc/net/route");
  if (!table) return std::nullopt;
  return findsaddr(dest, *table);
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
    const platform::unique_fd probe(
        udp_connect(-1, reinterpret_cast<const sockaddr*>(dest), sizeof *dest));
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

}  // namespace framework
