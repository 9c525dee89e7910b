#include "sipua/phone.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/stun.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "platform/unique_fd.h"
#include "sipua/app.h"
#include "sipua/callback.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone_setup.h"
#include "sipua/resolv.h"
#include "sipua/runtime/log.h"

namespace sipua {

using namespace std::chrono_literals;

namespace {

constexpr int default_sip_port = 5060;
constexpr int probe_priority = 7;
constexpr auto server_lookup_limit = 10s;
constexpr auto domain_lookup_limit = 5s;
constexpr int default_expires = 300;
constexpr int default_subscription_expires = 3600;

std::string text_or(const std::optional<std::string>& value, std::string_view fallback = {}) {
  return value ? *value : std::string(fallback);
}

// A number that the command line gave as text, or the fallback when it gave none.
int option_number(std::string_view option, const std::optional<std::string>& text, int fallback) {
  return text ? setting_number(option, *text, fallback) : fallback;
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---- the configuration from the command line

// With --non-domain a server's host is written as its address, found now; a name that cannot
// be found is left for the lookup at start-up.
std::string dotted(phone& p, const std::string& text) {
  if (!config().non_domain) return text;
  std::string resolved = resolve_domain(p, text);
  return resolved.empty() ? text : resolved;
}

// The texts of the command line that every SIP message needs, and the address announced.
void read_addresses(phone& p, const option_record& record) {
  if (record.agent) p.user_agent = *record.agent;
  if (record.server) p.server = dotted(p, setting_address("-s", *record.server, default_sip_port));
  if (record.proxy)
    p.proxy = dotted(p, setting_address("--proxy", *record.proxy, default_sip_port));
  if (record.trunk_gw) p.trunk_gws = *record.trunk_gw;
  if (record.domain) p.domain = *record.domain;
  if (record.stun_server) {
    p.stun_server = setting_address("-x", *record.stun_server, common::stun_default_port);
    config().is_stun = true;
  }
  p.port_forwarding = record.portfwd.has_value();
  if (record.portfwd)
    p.contact_address = setting_address("--portfwd", *record.portfwd, default_sip_port);
  p.local_port = record.local_port ? setting_port("--lport", *record.local_port, default_sip_port)
                                   : default_sip_port;
}

// Server and proxy stand in for each other; without either, peer to peer serves the device's own
// address. False when there is no server at all.
bool settle_servers(phone& p, const option_record& record) {
  settings& cfg = config();
  if (p.server.empty() && p.proxy.empty()) {
    if (!cfg.p2p) {
      SIPUA_DEBUG("server not set!");
      return false;
    }
    p.server = own_address();
    cfg.p2p = 2;
    cfg.no_keepalive = true;
  }
  if (p.server.empty()) p.server = p.proxy;
  if (p.proxy.empty()) p.proxy = p.server;
  if (record.outbound_proxy)
    p.outbound_proxy =
        dotted(p, setting_address("--obdproxy", *record.outbound_proxy, default_sip_port));
  if (p.domain.empty()) p.domain = p.server.substr(0, p.server.find(':'));
  p.message_waiting = option_number("--mwi", record.mwi, p.message_waiting);
  return true;
}

// --no-ui: one line, number 0, whose port link is the --ui path or else the console.
bool make_single_line(phone& p, group& g, const option_record& record) {
  if (!record.voxd) {
    SIPUA_DEBUG("no voxd error!");
    return false;
  }
  line& only = add_line(
      p, g, 0, {*record.voxd, text_or(record.ui_path), platform::system_path("/tmp/.zelui_cli0")},
      true);
  only.number_1based = 0;
  only.t38_allowed = false;
  return true;
}

// One line for each index at which both a media gateway and a port controller listen. Without
// any, nothing can be served and the program ends.
void probe_lines(phone& p, group& g, const option_record& record) {
  // A pattern the user gives is used as given; only the defaults are system paths.
  const std::string voxd_pattern =
      record.voxd ? *record.voxd : platform::system_path("/tmp/voxd%d");
  const std::string ui_pattern =
      record.ui_path ? *record.ui_path : platform::system_path("/tmp/.zelui%d");
  const bool numbered =
      voxd_pattern.find("%d") != std::string::npos && ui_pattern.find("%d") != std::string::npos;
  for (int i = 0;; ++i) {
    const std::string voxd = format_index(voxd_pattern, i);
    const std::string peer = format_index(ui_pattern, i);
    if (!is_socket(voxd) || !is_socket(peer)) break;
    add_line(p, g, i, {voxd, peer, format_index(platform::system_path("/tmp/.zelui_cli%d"), i)},
             true);
    if (!numbered) break;  // every further line would get the same paths
  }
  if (g.lines.empty()) {
    SIPUA_DEBUG("line create error, no line created!");
    std::exit(exit_fatal);
  }
}

// The one account: the numbers given, or the peer-to-peer number; none without either.
std::unique_ptr<alias> make_account(group& g, const option_record& record) {
  auto account = std::make_unique<alias>(g);
  alias& a = *account;
  a.id = 0;
  if (config().alias_codec) a.media_init();
  for (int k = 0; k < max_numbers; ++k) {
    if (!record.dial_digits[k]) continue;
    add_number(a, k,
               {*record.dial_digits[k], text_or(record.names[k]), text_or(record.logins[k]),
                text_or(record.passwords[k]), record.gw_prefixes[k]});
  }
  if (a.contacts.empty()) {
    if (config().p2p == 0) {
      SIPUA_DEBUG("no dial digits!");
      return nullptr;
    }
    add_number(a, 0, p2p_number());
  }
  return account;
}

// The account's settings from the command line; its servers are the phone's.
void read_account_settings(phone& p, alias& a, const option_record& record) {
  a.call_waiting = config().is_waiting;
  a.forward_number = text_or(record.forward_number);
  a.forward_type = option_number("-t", record.forward_type, 0);
  a.expires = option_number("-e", record.expiry, default_expires);
  a.current_expires = a.expires;
  const int sub =
      option_number("--subscribe-expiry", record.subscribe_expiry, default_subscription_expires);
  a.subscription_expires = sub != 0 ? sub : default_subscription_expires;
  a.outbound_proxy = record.outbound_proxy ? p.outbound_proxy : std::string();
  a.server = p.server;
  a.proxy = p.proxy;
  a.domain = p.domain;
  set_trunk_gw(a, p.trunk_gws);
}

}  // namespace

phone::phone(app& owner) : owner_(&owner) {}
phone::~phone() {
  // Lines and accounts only point at transactions, which the stack owns: they go first, then
  // every transaction still in the stack's lists, so that releasing the stack frees everything.
  groups.clear();
  finished.clear();
  // Through a relay the SIP socket is the relay client's.
  if (relay == nullptr && sip_socket >= 0) ::close(sip_socket);
  if (!stack) return;
  for (osip_list_t* list : {&stack->osip_ict_transactions, &stack->osip_ist_transactions,
                            &stack->osip_nict_transactions, &stack->osip_nist_transactions})
    while (osip_list_size(list) > 0)
      osip_transaction_free(static_cast<osip_transaction_t*>(osip_list_get(list, 0)));
}

int phone::init() {
  max_forwards = 30;
  keepalive();
  osip_t* made = nullptr;
  if (osip_init(&made) != 0) return -1;
  stack.reset(made);
  return phone_set_callback(*this);
}

void phone::queue_finished(osip_transaction_t* t) {
  if (!t) return;
  for (const osip_transaction_t* queued : finished)
    if (queued == t) return;
  remember_unanswered_invite(*this, *t);
  finished.push_back(t);
}

osip_transaction_t* phone::start_transaction(osip_fsm_type_t type, message_ptr message) {
  if (!message || !stack) return nullptr;
  osip_transaction_t* t = nullptr;
  if (osip_transaction_init(&t, type, stack.get(), message.get()) != 0 || !t) {
    SIPUA_DEBUG("transaction create error!");
    return nullptr;
  }
  apply_osip_timers(*t);
  osip_transaction_set_your_instance(t, &owner());
  osip_event_t* event = osip_new_outgoing_sipmessage(message.get());
  if (!event) {
    osip_remove_transaction(stack.get(), t);
    osip_transaction_free(t);
    return nullptr;
  }
  event->transactionid = t->transactionid;
  osip_transaction_add_event(t, event);
  message.release();  // the event carries it into the transaction
  return t;
}

int phone::set_config(const option_record& record) {
  read_addresses(*this, record);
  if (!settle_servers(*this, record)) return -1;

  auto made = std::make_unique<group>(*this);
  if (config().no_ui) {
    if (!make_single_line(*this, *made, record)) return -1;
  } else {
    probe_lines(*this, *made, record);
  }
  auto account = make_account(*made, record);
  if (!account) return -1;
  read_account_settings(*this, *account, record);
  made->accounts.push_back(std::move(account));
  groups.push(std::move(made));
  return 0;
}

int phone::set_addr(resolver& dns) {
  std::string target = !outbound_proxy.empty() ? outbound_proxy : server;
  if (target.empty()) {
    for (const auto& g : groups) {
      const alias* a = g->accounts.search([](const alias& a) { return !a.server.empty(); });
      if (a) {
        target = a->server;
        break;
      }
    }
  }
  if (target.empty()) {
    SIPUA_DEBUG("no proxy or server set");
    return -2;
  }
  addr_target = target;
  const auto colon = target.find(':');
  const std::string host = target.substr(0, colon);
  const int port = address_port(target, default_sip_port);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_aton(host.c_str(), &to.sin_addr) == 0) {
    const auto found = dns.instant_go(host, server_lookup_limit, true);
    if (!found) {
      SIPUA_DEBUG("get server domain %s error!", host.c_str());
      addr_problem = "the name has no address";
      return -1;
    }
    to.sin_addr = *found;
  }

  platform::unique_fd probe(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!probe) {
    SIPUA_DEBUG("socket create error:%s", std::strerror(errno));
    addr_problem = std::strerror(errno);
    return -1;
  }
  const int priority = probe_priority;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
  // Nothing is sent: connecting only makes the kernel choose the route and our address.
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    SIPUA_DEBUG("connect error:%s", std::strerror(errno));
    addr_problem = std::strerror(errno);
    return -1;
  }
  server_address = to;

  sockaddr_in mine{};
  socklen_t length = sizeof mine;
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&mine), &length) != 0) {
    SIPUA_DEBUG("get sock error:%s", std::strerror(errno));
    addr_problem = std::strerror(errno);
    return -1;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &mine.sin_addr, dotted, sizeof dotted);
  if (!port_forwarding) contact_address = std::string(dotted) + ":" + std::to_string(local_port);
  local_address = mine;
  local_address.sin_port = htons(static_cast<std::uint16_t>(local_port));
  return 0;
}

std::string resolve_domain(phone& p, std::string_view text) {
  const std::string_view trimmed = chop(text);
  const auto colon = trimmed.find(':');
  const std::string host(trimmed.substr(0, colon));
  in_addr address{};
  if (::inet_aton(host.c_str(), &address) == 0) {
    resolver& dns = p.owner().resolver;
    auto found = dns.lookup(host);
    if (!found) found = dns.instant_go(host, domain_lookup_limit, true);
    if (!found) return {};
    address = *found;
  }
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  std::string out(dotted);
  if (colon != std::string_view::npos) out.append(":").append(trimmed.substr(colon + 1));
  return out;
}

void set_trunk_gw(alias& account, std::string_view list) {
  phone& p = account.owner().owner();
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry =
        setting_address("--trunk-gw", chop(list.substr(0, comma)), default_sip_port);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    trunk_gw gw;
    gw.text = std::string(entry);
    gw.is_prefix = is_net_prefix(gw.text);
    if (!gw.is_prefix) {
      std::string resolved = resolve_domain(p, entry);
      gw.resolved = !resolved.empty();
      if (gw.resolved) gw.text = std::move(resolved);
    }
    SIPUA_DEBUG("trunk gateway %s%s", gw.text.c_str(),
                gw.resolved ? "" : " (unresolved, matches nothing)");
    account.trunk_gws.push_back(std::move(gw));
  }
}

bool is_net_prefix(std::string& text) {
  // Three numbers of at most three digits, each followed by a dot, then "x", "X" or nothing.
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = at;
    while (at < text.size() && at - start < 4 && text[at] >= '0' && text[at] <= '9') ++at;
    const std::size_t digits = at - start;
    if (digits == 0 || digits > 3 || std::atoi(text.c_str() + start) > 255) return false;
    if (at >= text.size() || text[at] != '.') return false;
    ++at;
  }
  const std::string_view rest = std::string_view(text).substr(at);
  if (!rest.empty() && rest != "x" && rest != "X") return false;
  text.resize(at);
  return true;
}

std::string_view chop(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

int parse_sockaddr_in(std::string_view text, sockaddr_in& address) {
  const auto colon = text.find(':');
  const std::string host(text.substr(0, colon));
  const int port = address_port(text, default_sip_port);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  in_addr parsed{};
  if (::inet_aton(host.c_str(), &parsed) == 0) return -1;
  address.sin_addr = parsed;
  address.sin_family = AF_INET;
  return 0;
}

std::string format_index(std::string_view pattern, int index) {
  std::string out(pattern);
  if (const auto at = out.find("%d"); at != std::string::npos)
    out.replace(at, 2, std::to_string(index));
  return out;
}

}  // namespace sipua
