// Routes: which interface the routing table sends a destination through, and so which local
// address a socket presents towards it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/interfaces.h"

namespace framework {

// The interface that routes towards `dest`: the most specific route, then the lowest metric.
// Loopback destinations go to "lo", which the route table does not list.
std::optional<std::string> findsaddr(const sockaddr_in& dest, std::string_view route_table);
std::optional<std::string> findsaddr(const sockaddr_in& dest);  // from /proc/net/route

// The name and address of the interface that routes towards `dest`.
std::optional<ifi_info> ifi_select(int fd, const sockaddr* dest);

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

// The local IPv4 address a socket presents; `out` holds the destination on the way in.
int getsockifaddr(int fd, sockaddr_in& out);

}  // namespace framework
