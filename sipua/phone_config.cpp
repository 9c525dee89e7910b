// The phone's configuration from the store (or the environment), and the two start-up steps that
// follow the choice of the local address: the SIP socket and the phone's periodic work.
// phone::set_config_from_syscfg reads first: it tells the order, and each step above it reads
// one part of the store (the phone's own keys, the groups and lines, the accounts).
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/stun.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "sipua/app.h"
#include "sipua/phone.h"
#include "sipua/phone_setup.h"
#include "sipua/relay.h"
#include "sipua/runtime/log.h"
#include "sipua/transport.h"

namespace sipua {

using namespace std::chrono_literals;

namespace {

constexpr int max_accounts = 20;
constexpr int default_sip_port = 5060;
constexpr int sip_priority = 6;
constexpr int default_expires = 300;
constexpr int default_subscription_expires = 3600;
constexpr int min_dtmf_payload = 96;
constexpr auto stun_first_delay = 3000ms;
constexpr auto relay_interval = 30000ms;

std::string key(std::string_view pattern, int index) { return format_index(pattern, index); }

// A key's value when it is set and not empty.
std::optional<std::string> non_empty(const std::string& name) {
  auto value = getcfg(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// An address key ("host" or "host:port") when it is set and not empty; a port that is no port is
// named, and the host is reached on the default port.
std::optional<std::string> address_key(const std::string& name,
                                       int default_port = default_sip_port) {
  const auto value = non_empty(name);
  if (!value) return std::nullopt;
  return setting_address(name, *value, default_port);
}

// A number key read whenever it is set: an empty value is 0, as it always was.
int number_if_set(const std::string& name, int fallback) {
  const auto value = getcfg(name);
  if (!value) return fallback;
  if (value->empty()) return 0;
  return setting_number(name, *value, fallback);
}

// A number key read only when it is set and not empty.
int number_if_given(const std::string& name, int fallback) {
  const auto value = non_empty(name);
  return value ? setting_number(name, *value, fallback) : fallback;
}

// ---- the phone's own keys

void read_servers(phone& p) {
  if (auto v = address_key("SIP_REGISTRAR")) p.server = *v;
  if (auto v = address_key("SIP_PROXY")) p.proxy = *v;
  if (auto v = non_empty("SIP_HOME_DOMAIN")) p.domain = *v;
}

void read_switches(phone& p) {
  settings& cfg = config();
  if (getcfg("INBAND_DTMF") != "1")
    cfg.outband_dtmf_type = number_if_set("SIP_OUTBAND_DTMF_TYPE", cfg.outband_dtmf_type);
  cfg.dtmf_pt = std::max(number_if_set("DTMF_PAYLOAD_TYPE", cfg.dtmf_pt), min_dtmf_payload);
  p.message_waiting = number_if_set("SIP_MWI", p.message_waiting);
  cfg.pound_key_as_digit = number_if_set("POUND_KEY_AS_DIGIT", cfg.pound_key_as_digit) != 0;
  if (getcfg("SIP_P2P_ENABLE") == "1") cfg.p2p = 1;
  if (getcfg("SIP_VIRTUAL_RB_TONE") == "1") cfg.virtual_rb_tone = true;
  // The store's user agent counts only when the command line asked for one of its own.
  if (cfg.user_agent) {
    if (auto v = getcfg("VENID")) p.user_agent = *v;
  }
}

// A STUN server, unless the NAT traversal key names another way.
void read_stun(phone& p) {
  const auto server = address_key("SIP_STUN_SERVER", common::stun_default_port);
  if (!server) return;
  const auto nat = non_empty("SIP_NAT_TRAVERSAL");
  config().is_stun = !nat || *nat == "STUN";
  p.stun_server = config().is_stun ? *server : std::string();
}

// A missing server is the proxy, a missing proxy the server, a missing domain the server's host.
void fill_missing_servers(phone& p) {
  if (p.server.empty() && !p.proxy.empty()) p.server = p.proxy;
  if (p.proxy.empty() && !p.server.empty()) p.proxy = p.server;
  if (p.domain.empty() && !p.server.empty()) p.domain = p.server.substr(0, p.server.find(':'));
}

// The address the phone announces: a port-forward gateway, or its own address on its port.
void read_local_address(phone& p) {
  const auto portfwd = address_key("SIP_PORTFWD_GW");
  p.port_forwarding = portfwd.has_value();
  p.contact_address = portfwd.value_or("");
  const auto lport = non_empty("SIP_LOCAL_PORT");
  p.local_port =
      lport ? setting_port("SIP_LOCAL_PORT", *lport, default_sip_port) : default_sip_port;
  SIPUA_DEBUG("portfwd %s local port %d", p.contact_address.c_str(), p.local_port);
}

// ---- groups and lines

// The number of groups; none when the key is missing, or is no number, which is named.
std::optional<int> group_count() {
  const auto text = non_empty("SIP_GROUP_NUM");
  const auto count = text ? common::read_number(*text, common::number_form::decimal) : std::nullopt;
  if (!count) {
    if (text) bad_setting("SIP_GROUP_NUM", *text, common::a_number, "no group is made");
    SIPUA_DEBUG("group num not set!");
    return std::nullopt;
  }
  return std::max(0, *count);
}

using group_set = std::vector<std::unique_ptr<group>>;

// Line i belongs to group i unless its key says otherwise; the first line whose group does not
// exist ends the lines, so a store without line keys has one line per group.
void make_lines(phone& p, group_set& groups) {
  const int count = static_cast<int>(groups.size());
  for (int i = 0;; ++i) {
    const int g = number_if_set(key("SIP_LINE%d_GROUP", i), i);
    if (g < 0 || g >= count) return;
    // A path from the store is used as given; only the defaults are the system's paths.
    const auto path = [i](std::string_view name, std::string_view fallback) {
      return getcfg(key(name, i)).value_or(format_index(platform::system_path(fallback), i));
    };
    add_line(p, *groups[static_cast<std::size_t>(g)], i,
             {path("SIP_LINE%d_VOXD", "/tmp/voxd%d"), path("SIP_LINE%d_UI", "/tmp/.zelui%d"),
              path("SIP_LINE%d_UI_CLI", "/tmp/.zelui_cli%d")},
             false);
  }
}

// ---- accounts

// The account's group index; none when the key is unset or empty, or names no group of the
// phone (a value that is no number is named: the account is left out).
std::optional<int> account_group(int account, int groups) {
  const std::string name = key("SIP_CONTACT%d_GROUP", account);
  const auto text = non_empty(name);
  if (!text) return std::nullopt;
  const auto index = common::read_number(*text, common::number_form::decimal);
  if (!index) {
    bad_setting(name, *text, common::a_number, "the account is left out");
    return std::nullopt;
  }
  if (*index < 0 || *index >= groups) return std::nullopt;
  return *index;
}

// Number k's keys carry no suffix for the first number, "_2" to "_4" for the others.
std::string number_key(int account, std::string_view field, int k) {
  std::string name = key("SIP_CONTACT%d_", account) + std::string(field);
  if (k > 0) name += "_" + std::to_string(k + 1);
  return name;
}

void add_store_numbers(alias& a, int j) {
  for (int k = 0; k < max_numbers; ++k) {
    auto digits = non_empty(number_key(j, "DIAL_DIGITS", k));
    if (!digits) continue;
    add_number(
        a, k,
        {std::move(*digits), non_empty(number_key(j, "DISPLAY_NAME", k)).value_or(""),
         getcfg(number_key(j, "LOGIN", k)).value_or(""),
         getcfg(number_key(j, "PASSWD", k)).value_or(""), getcfg(number_key(j, "GW_PREFIX", k))});
  }
}

// Server and proxy, each standing in for the other, else the phone's; false when there are none.
bool read_account_servers(const phone& p, alias& a, int j) {
  a.server = address_key(key("SIP_CONTACT%d_SERVER", j)).value_or("");
  a.proxy = address_key(key("SIP_CONTACT%d_PROXY", j)).value_or("");
  if (a.server.empty()) a.server = a.proxy;
  if (a.proxy.empty()) a.proxy = a.server;
  if (!a.server.empty()) return true;
  if (p.server.empty() || p.proxy.empty()) {
    SIPUA_DEBUG("alias proxy or server not  set");
    return false;
  }
  a.server = p.server;
  a.proxy = p.proxy;
  return true;
}

void read_account_settings(alias& a, int j) {
  a.outbound_proxy = address_key(key("SIP_CONTACT%d_OUTBOUND_PROXY", j)).value_or("");
  a.domain = non_empty(key("SIP_CONTACT%d_HOME_DOMAIN", j))
                 .value_or(a.server.substr(0, a.server.find(':')));
  a.forward_type = number_if_given(key("SIP_CONTACT%d_FORWARD_TYPE", j), 0);
  a.forward_number = non_empty(key("SIP_CONTACT%d_FORWARD_NUMBER", j)).value_or("");
  a.expires = number_if_given(key("SIP_CONTACT%d_EXPIRED", j), default_expires);
  a.current_expires = a.expires;
  const int sub =
      number_if_given(key("SIP_CONTACT%d_SUBSCRIBE_EXPIRED", j), default_subscription_expires);
  a.subscription_expires = sub != 0 ? sub : default_subscription_expires;
  a.call_waiting = number_if_set(key("SIP_CONTACT%d_CALL_WAIT", j), config().is_waiting);
  a.early_media = number_if_set(key("SIP_CONTACT%d_EARLY_MEDIA", j), a.early_media);
}

// Account j of group g, or none when it has no number or no server (each said in the log).
std::unique_ptr<alias> make_account(phone& p, group& g, int j, const option_record& record) {
  auto account = std::make_unique<alias>(g);
  add_store_numbers(*account, j);
  if (account->contacts.empty()) {
    SIPUA_DEBUG("no dial digit error!");
    return nullptr;
  }
  if (!read_account_servers(p, *account, j)) return nullptr;
  read_account_settings(*account, j);
  account->id = j;
  if (config().alias_codec) account->media_init();
  // The command line's trunk list admits calls for store accounts too.
  if (record.trunk_gw) set_trunk_gw(*account, *record.trunk_gw);
  return account;
}

// The accounts of the store, each in its group; true when at least one was made.
bool make_accounts(phone& p, group_set& groups, const option_record& record) {
  bool configured = false;
  for (int j = 0; j < max_accounts; ++j) {
    const auto g = account_group(j, static_cast<int>(groups.size()));
    if (!g || getcfg(key("SIP_CONTACT%d_DISABLE", j)) == "1") continue;
    group& owner = *groups[static_cast<std::size_t>(*g)];
    if (auto account = make_account(p, owner, j, record)) {
      owner.accounts.push_back(std::move(account));
      configured = true;
    }
  }
  return configured;
}

// Peer to peer without an account of the store: one account whose number and server are the
// device's own address. Its calls need no registration, so the keepalives go on.
void add_p2p_account(group& g) {
  auto account = std::make_unique<alias>(g);
  add_number(*account, 0, p2p_number());
  account->server = account->proxy = account->domain = account->current->dial_digits;
  if (config().alias_codec) account->media_init();
  g.accounts.push_back(std::move(account));
  config().no_keepalive = false;
  config().p2p = 2;
}

// Groups without lines or without accounts serve nothing. Group 0 goes in first, so that the
// phone's list holds the groups in descending index order.
void keep_serving_groups(phone& p, group_set& groups) {
  for (auto& g : groups)
    if (!g->lines.empty() && !g->accounts.empty()) p.groups.push(std::move(g));
}

// ---- the SIP socket

// The SIP socket, at its priority, goes into the registry with the transport's handlers; the
// port links are connected with it.
int serve_sip_socket(phone& p, int fd, ksock_registry& sockets) {
  const int priority = sip_priority;
  ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
  p.sip_socket = fd;
  sockets.register_socket(fd, transport_send, transport_recv, transport_error, &p.owner());
  for (const auto& g : p.groups) g->connect_ui(sockets);
  return 0;
}

}  // namespace

int phone::set_config_from_syscfg(const option_record& record) {
  read_servers(*this);
  read_switches(*this);
  read_stun(*this);
  fill_missing_servers(*this);
  read_local_address(*this);

  const auto count = group_count();
  if (!count) return -1;
  group_set made;
  for (int g = 0; g < *count; ++g) made.push_back(std::make_unique<group>(*this));
  make_lines(*this, made);
  const bool configured = make_accounts(*this, made, record);
  if (config().p2p != 0 && !configured && !made.empty()) add_p2p_account(*made.front());

  if (record.trunk_gw) trunk_gws = *record.trunk_gw;
  keep_serving_groups(*this, made);
  return 0;
}

int phone::create_socket(ksock_registry& sockets) {
  // Through a relay the relay client's socket is ours, already bound.
  if (relay != nullptr) return serve_sip_socket(*this, relay_socket_no(*relay), sockets);
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    SIPUA_DEBUG("socket create error:%s", std::strerror(errno));
    return -1;
  }
  sockaddr_in bound = local_address;
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<std::uint16_t>(local_port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    SIPUA_DEBUG("socket bind error:%s", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (config().tos != 0) {
    const int tos = config().tos;
    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  }
  return serve_sip_socket(*this, fd, sockets);
}

int phone::set_timer(ktimer& timers) {
  const auto keepalive_delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(config().keepalive_exp);
  if (ktimer_set<&phone_check_keepalive>(timers, keepalive_delay, this) != 0) {
    SIPUA_DEBUG("set timer error!");
    return -1;
  }
  if (!stun_server.empty()) {
    // The media links, registrations and subscriptions start with the first STUN answer.
    if (ktimer_set<&phone_stun>(timers, stun_first_delay, this) != 0) return -1;
  } else {
    for (const auto& g : groups) g->connect_voxd(timers);
    for (const auto& g : groups) g->register_all(timers);
    if (message_waiting)
      for (const auto& g : groups) g->subscriber(timers);
  }
  if (relay && ktimer_set<&phone_relay>(timers, relay_interval, this) != 0) return -1;
  return 0;
}

}  // namespace sipua
