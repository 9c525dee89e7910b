// The phone's configuration from the store (or the environment), and the two start-up steps that
// follow the choice of the local address: the SIP socket and the phone's periodic work.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/paths.h"
#include "platform/store.h"
#include "sipua/app.h"
#include "sipua/phone.h"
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

}  // namespace

int phone::set_config_from_syscfg(const option_record& record) {
  settings& cfg = config();
  if (auto v = non_empty("SIP_REGISTRAR")) server = *v;
  if (auto v = non_empty("SIP_PROXY")) proxy = *v;
  if (auto v = non_empty("SIP_HOME_DOMAIN")) domain = *v;
  if (getcfg("INBAND_DTMF") != "1")
    cfg.outband_dtmf_type = number_if_set("SIP_OUTBAND_DTMF_TYPE", cfg.outband_dtmf_type);
  cfg.dtmf_pt = std::max(number_if_set("DTMF_PAYLOAD_TYPE", cfg.dtmf_pt), min_dtmf_payload);
  message_waiting = number_if_set("SIP_MWI", message_waiting);
  cfg.pound_key_as_digit = number_if_set("POUND_KEY_AS_DIGIT", cfg.pound_key_as_digit) != 0;
  if (getcfg("SIP_P2P_ENABLE") == "1") cfg.p2p = 1;
  if (getcfg("SIP_VIRTUAL_RB_TONE") == "1") cfg.virtual_rb_tone = true;
  if (cfg.user_agent) {
    if (auto v = getcfg("VENID")) user_agent = *v;
  }
  if (auto v = non_empty("SIP_STUN_SERVER")) {
    stun_server = *v;
    cfg.is_stun = true;
    if (auto nat = non_empty("SIP_NAT_TRAVERSAL"); nat && *nat != "STUN") {
      cfg.is_stun = false;
      stun_server.clear();
    }
  }
  if (server.empty() && !proxy.empty()) server = proxy;
  if (proxy.empty() && !server.empty()) proxy = server;
  if (domain.empty() && !server.empty()) domain = server.substr(0, server.find(':'));

  const auto portfwd = non_empty("SIP_PORTFWD_GW");
  port_forwarding = portfwd.has_value();
  contact_address = portfwd.value_or("");
  const auto lport = non_empty("SIP_LOCAL_PORT");
  local_port = lport ? setting_port("SIP_LOCAL_PORT", *lport, default_sip_port) : default_sip_port;
  SIPUA_DEBUG("portfwd %s local port %d", contact_address.c_str(), local_port);

  const auto group_num = non_empty("SIP_GROUP_NUM");
  const auto groups_read =
      group_num ? common::read_number(*group_num, common::number_form::decimal) : std::nullopt;
  if (!groups_read) {
    // Without the number of groups nothing can be made: start-up stops here.
    if (group_num) bad_setting("SIP_GROUP_NUM", *group_num, common::a_number, "no group is made");
    SIPUA_DEBUG("group num not set!");
    return -1;
  }
  const int group_count = std::max(0, *groups_read);
  std::vector<std::unique_ptr<group>> made;
  for (int g = 0; g < group_count; ++g) made.push_back(std::make_unique<group>(*this));

  for (int i = 0;; ++i) {
    const int g = number_if_set(key("SIP_LINE%d_GROUP", i), i);
    if (g < 0 || g >= group_count) break;
    auto l = std::make_unique<line>(*made[g]);
    l->number_1based = i + 1;
    l->t38_allowed = cfg.t38 && i < 2;
    // A path from the store is used as given; only the defaults are the system's paths.
    l->voxd_address = getcfg(key("SIP_LINE%d_VOXD", i))
                          .value_or(format_index(platform::system_path("/tmp/voxd%d"), i));
    l->ui_peer_path = getcfg(key("SIP_LINE%d_UI", i))
                          .value_or(format_index(platform::system_path("/tmp/.zelui%d"), i));
    l->ui_local_path = getcfg(key("SIP_LINE%d_UI_CLI", i))
                           .value_or(format_index(platform::system_path("/tmp/.zelui_cli%d"), i));
    made[g]->lines.push_back(std::move(l));
    ++line_count;
  }

  bool configured = false;
  for (int j = 0; j < max_accounts; ++j) {
    const auto group_index = account_group(j, group_count);
    if (!group_index) continue;
    const int g = *group_index;
    if (getcfg(key("SIP_CONTACT%d_DISABLE", j)) == "1") continue;
    auto account = std::make_unique<alias>(*made[g]);
    alias& a = *account;
    auto next = std::make_unique<contact>(a);
    for (int k = 0; k < max_numbers; ++k) {
      const auto digits = non_empty(number_key(j, "DIAL_DIGITS", k));
      if (!digits) continue;
      next->dial_digits = *digits;
      next->display_name = non_empty(number_key(j, "DISPLAY_NAME", k)).value_or("");
      next->login = getcfg(number_key(j, "LOGIN", k)).value_or("");
      next->password = getcfg(number_key(j, "PASSWD", k)).value_or("");
      if (auto prefix = getcfg(number_key(j, "GW_PREFIX", k))) next->gw_prefix = *prefix;
      next->id = k;
      a.contacts.push_back(std::move(next));
      next = std::make_unique<contact>(a);
    }
    if (a.contacts.empty()) {
      SIPUA_DEBUG("no dial digit error!");
      continue;
    }
    a.current = a.contacts.first();
    a.server = non_empty(key("SIP_CONTACT%d_SERVER", j)).value_or("");
    a.proxy = non_empty(key("SIP_CONTACT%d_PROXY", j)).value_or("");
    if (a.server.empty()) a.server = a.proxy;
    if (a.proxy.empty()) a.proxy = a.server;
    if (a.server.empty()) {
      if (server.empty() || proxy.empty()) {
        SIPUA_DEBUG("alias proxy or server not  set");
        continue;
      }
      a.server = server;
      a.proxy = proxy;
    }
    configured = true;
    a.outbound_proxy = non_empty(key("SIP_CONTACT%d_OUTBOUND_PROXY", j)).value_or("");
    a.domain = non_empty(key("SIP_CONTACT%d_HOME_DOMAIN", j))
                   .value_or(a.server.substr(0, a.server.find(':')));
    a.forward_type = number_if_given(key("SIP_CONTACT%d_FORWARD_TYPE", j), 0);
    a.forward_number = non_empty(key("SIP_CONTACT%d_FORWARD_NUMBER", j)).value_or("");
    a.expires = number_if_given(key("SIP_CONTACT%d_EXPIRED", j), default_expires);
    a.current_expires = a.expires;
    const int sub =
        number_if_given(key("SIP_CONTACT%d_SUBSCRIBE_EXPIRED", j), default_subscription_expires);
    a.subscription_expires = sub != 0 ? sub : default_subscription_expires;
    a.call_waiting = number_if_set(key("SIP_CONTACT%d_CALL_WAIT", j), cfg.is_waiting);
    a.early_media = number_if_set(key("SIP_CONTACT%d_EARLY_MEDIA", j), a.early_media);
    a.id = j;
    if (cfg.alias_codec) a.media_init();
    // The command line's trunk list admits calls for store accounts too.
    if (record.trunk_gw) set_trunk_gw(a, *record.trunk_gw);
    made[g]->accounts.push_back(std::move(account));
  }

  if (cfg.p2p != 0 && !configured && !made.empty()) {
    auto account = std::make_unique<alias>(*made[0]);
    alias& a = *account;
    auto only = std::make_unique<contact>(a);
    only->dial_digits = platform::getsyscfg("@eth0_ip").value_or("127.0.0.1");
    only->display_name = "P2P";
    a.contacts.push_back(std::move(only));
    a.current = a.contacts.first();
    a.server = a.proxy = a.contacts.first()->dial_digits;
    a.domain = a.server;
    if (cfg.alias_codec) a.media_init();
    made[0]->accounts.push_back(std::move(account));
    cfg.no_keepalive = false;
    cfg.p2p = 2;
  }

  if (record.trunk_gw) trunk_gws = *record.trunk_gw;
  // Group 0 goes in first, so that the list holds the groups in descending index order.
  for (auto& g : made)
    if (!g->lines.empty() && !g->accounts.empty()) groups.push(std::move(g));
  return 0;
}

int phone::create_socket(ksock_registry& sockets) {
  if (relay != nullptr) {
    // Through a relay the relay client's socket is ours, already bound.
    sip_socket = relay_socket_no(*relay);
    const int priority = sip_priority;
    ::setsockopt(sip_socket, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
    sockets.register_socket(sip_socket, transport_send, transport_recv, transport_error, &owner());
    for (const auto& g : groups) g->connect_ui(sockets);
    return 0;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    SIPUA_DEBUG("socket create error:%s", std::strerror(errno));
    return -1;
  }
  const int priority = sip_priority;
  ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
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
  sip_socket = fd;
  sockets.register_socket(fd, transport_send, transport_recv, transport_error, &owner());
  for (const auto& g : groups) g->connect_ui(sockets);
  return 0;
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
