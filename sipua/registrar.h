// The local registrar: clients on the local network (phones, other gateways) register with the
// gateway itself. Each is bound by the user name of its From URI to the address its REGISTER
// came from, for 300 seconds after its last REGISTER; in gateway mode calls to a bare number
// then go straight to the client of that name.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sipua {

class app;
class phone;

inline constexpr std::chrono::milliseconds cli_lifetime{300000};
// Anyone may register, a scanner too: past this many records the least recently registered
// client makes room.
inline constexpr int cli_max = 64;

// One registered client, kept in the phone's client list.
struct cli {
  phone* parent = nullptr;
  std::string user;     // the key: the user part of the REGISTER's From URI
  std::string address;  // "a.b.c.d:port" of the last REGISTER from that user
  std::chrono::milliseconds lifetime = cli_lifetime;
};

// Null when the user or the address is empty.
std::unique_ptr<cli> cli_create(phone& p, std::string_view user, std::string_view address,
                                std::chrono::milliseconds lifetime);
void cli_update(cli& c, std::string_view address, std::chrono::milliseconds lifetime);
// strcmp order of the record's user name and the key: -1, 0 or 1; -1 when either is missing.
int cli_cmp(const cli* c, std::string_view user);
int client_cmp(const cli* a, const cli* b);  // 0 for the same record
// Timer callback: the record leaves the phone's list, which frees it. A record leaves only this
// way, so no such timer outlives its record.
int cli_exp(cli* c);

// Records the sender of a received REGISTER (the application's last source); 0, or -1 when the
// From URI has no user part. There is no authentication, and the request's Expires and Contact
// are not read: every binding lives cli_lifetime after its last REGISTER.
int handle_register(app& a, const osip_message_t& request);
// The address of the registered client of that user name, or null.
const std::string* get_cli_addr(const phone& p, std::string_view user);

// A registered name takes that name's calls, so only neighbours may register: the sources that
// a trunk list admits when the operator gives one, else those on one of our own networks.
struct ipv4_network {
  in_addr address{};  // an interface's address
  in_addr mask{};
};
std::vector<ipv4_network> own_networks();  // the interfaces' IPv4 subnets, now
bool on_networks(std::span<const ipv4_network> networks, const in_addr& source);
// source is "a.b.c.d:port".
bool registrar_admits(const app& a, std::string_view source);

}  // namespace sipua
