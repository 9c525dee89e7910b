// Socket addresses: small functions on sockaddr_in values, the dotted text of an address both
// ways, and the host's own name. Where a family matters only AF_INET is taken.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace framework {

// The IPv4 address behind `addr`, or null for another family.
const sockaddr_in* as_inet(const sockaddr* addr);
std::uint32_t host_order(const sockaddr_in& addr);
sockaddr_in inet_address(std::uint32_t host_order_addr, std::uint16_t port);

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

std::optional<std::string> get_hostname();
// The first IPv4 address of `name` (empty: this host), with port 0.
std::optional<sockaddr_in> gethostaddr(std::string_view name);

}  // namespace framework
