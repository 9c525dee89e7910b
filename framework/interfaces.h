// The host's interfaces: the list that the system gives, what each one offers a destination,
// and a datagram sent to every broadcast address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework {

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

// The interface to fall back on when no route names one: the first that is up, loopback last.
const ifi_info* first_up_interface(std::span<const ifi_info> interfaces);

std::string format_ifi_info(const ifi_info& ifi);
void print_ifi_info(const ifi_info& ifi);  // to standard output

std::optional<sockaddr_in> getifaddr(std::string_view ifname);

}  // namespace framework
