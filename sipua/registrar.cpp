#include "sipua/registrar.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/group.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"

namespace sipua {

std::unique_ptr<cli> cli_create(phone& p, std::string_view user, std::string_view address,
                                std::chrono::milliseconds lifetime) {
  if (user.empty() || address.empty()) return nullptr;
  auto made = std::make_unique<cli>();
  made->parent = &p;
  made->user = user;
  made->address = address;
  made->lifetime = lifetime;
  return made;
}

void cli_update(cli& c, std::string_view address, std::chrono::milliseconds lifetime) {
  c.address = address;
  c.lifetime = lifetime;
}

int cli_cmp(const cli* c, std::string_view user) {
  if (c == nullptr || c->user.empty() || user.empty()) return -1;
  const int order = std::string_view(c->user).compare(user);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int client_cmp(const cli* a, const cli* b) { return a == b ? 0 : 1; }

int cli_exp(cli* c) {
  if (c == nullptr) return -1;
  c->parent->clients.remove([c](const cli& listed) { return client_cmp(&listed, c) == 0; });
  return 0;
}

int handle_register(app& a, const osip_message_t& request) {
  const char* user = request.from != nullptr && request.from->url != nullptr
                         ? request.from->url->username
                         : nullptr;
  if (user == nullptr || *user == '\0') return -1;
  phone& p = a.phone;
  cli* record = nullptr;
  // The list runs from the most recently registered to the least, so the tail makes room.
  if (auto found = p.clients.remove_get([user](const cli& c) { return cli_cmp(&c, user) == 0; })) {
    cli_update(*found, a.last_source, cli_lifetime);
    record = &p.clients.push(std::move(found));
  } else if (auto made = cli_create(p, user, a.last_source, cli_lifetime)) {
    if (p.clients.count() >= cli_max)
      if (auto oldest = p.clients.pop_back()) ktimer_reset<&cli_exp>(a.timers, oldest.get());
    record = &p.clients.push(std::move(made));
  }
  if (record != nullptr) {
    ktimer_reset<&cli_exp>(a.timers, record);
    ktimer_set<&cli_exp>(a.timers, record->lifetime, record);
  }
  if (config().gateway != 0) config().proxy = true;  // once on, it stays on
  return 0;
}

const std::string* get_cli_addr(const phone& p, std::string_view user) {
  const cli* record = p.clients.search([user](const cli& c) { return cli_cmp(&c, user) == 0; });
  if (record == nullptr || record->address.empty()) return nullptr;
  return &record->address;
}

std::vector<ipv4_network> own_networks() {
  std::vector<ipv4_network> networks;
  ifaddrs* listed = nullptr;
  if (getifaddrs(&listed) != 0) return networks;
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(listed, &freeifaddrs);
  for (const ifaddrs* i = listed; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET)
      continue;
    networks.push_back({reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                        reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr});
  }
  return networks;
}

bool on_networks(std::span<const ipv4_network> networks, const in_addr& source) {
  for (const ipv4_network& n : networks)
    if ((n.address.s_addr & n.mask.s_addr) == (source.s_addr & n.mask.s_addr)) return true;
  return false;
}

bool registrar_admits(const app& a, std::string_view source) {
  bool listed = false;
  for (const auto& g : a.phone.groups)
    for (const auto& account : g->accounts) {
      if (account->trunk_gws.empty()) continue;
      listed = true;
      if (account->admits(source)) return true;
    }
  if (listed) return false;
  in_addr address{};
  const std::string host(source.substr(0, source.find(':')));
  return inet_aton(host.c_str(), &address) != 0 && on_networks(own_networks(), address);
}

}  // namespace sipua
