// The command line: short options fill the phone's record, long options the record or the
// program-wide settings, by their place in one table.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "sipua/runtime/log.h"
#include "sipua/settings.h"

namespace sipua {

namespace {

// "--dtmf 95" and below are no dynamic payload type.
constexpr int lowest_dynamic_payload = 96;
constexpr int default_dtmf_payload = 101;
constexpr int default_retry_interval = 10;  // seconds

// An option's argument and the option as it was written, so that a bad number can be named.
struct argument {
  std::string_view option;
  const char* text;
};

using arg = const argument&;
using action_fn = void (*)(settings& s, option_record& r, arg a);

struct long_option {
  const char* name;
  bool has_arg;
  action_fn act;
  bool secret = false;  // blanked in argv once copied, so that the process list does not show it
};

// Sets a number setting from its argument, in decimal unless the option says otherwise. Text
// that is no number is named and leaves the setting as it was: its default, or the value of an
// earlier occurrence.
void set_number(arg a, int& field) { field = setting_number(a.option, a.text, field); }
template <typename T>
void set_any_base(arg a, T& field) {
  field = static_cast<T>(
      setting_number(a.option, a.text, static_cast<int>(field), common::number_form::any_base));
}

// The place in this table is the option's index; the order is the program's interface.
constexpr long_option long_options[] = {
    {"ui", true, [](settings&, option_record& r, arg a) { r.ui_path = a.text; }},
    {"voxd", true, [](settings&, option_record& r, arg a) { r.voxd = a.text; }},
    {"oldui", false, [](settings& s, option_record&, arg) { s.old_ui = ui_dialect::old; }},
    {"lport", true, [](settings&, option_record& r, arg a) { r.local_port = a.text; }},
    {"envcfg", false,
     [](settings& s, option_record&, arg) { s.syscfg = syscfg_type::environment; }},
    {"syscfg", false,
     [](settings& s, option_record&, arg) { s.syscfg = syscfg_type::store; }},
    {"proxy", true, [](settings&, option_record& r, arg a) { r.proxy = a.text; }},
    {"domain", true, [](settings&, option_record& r, arg a) { r.domain = a.text; }},
    {"newui", false,
     [](settings& s, option_record&, arg) {
       s.old_ui = ui_dialect::ccp;
       SIPUA_DEBUG("New UI");
     }},
    {"dtmf", true,
     [](settings& s, option_record&, arg a) {
       set_number(a, s.dtmf_pt);
       if (s.dtmf_pt < lowest_dynamic_payload) s.dtmf_pt = default_dtmf_payload;
     }},
    {"nowait", false, [](settings& s, option_record&, arg) { s.is_waiting = 0; }},
    {"obdproxy", true, [](settings&, option_record& r, arg a) { r.outbound_proxy = a.text; }},
    {"spam", false, [](settings& s, option_record&, arg) { s.spam_filter = true; }},
    {"mwi", true, [](settings&, option_record& r, arg a) { r.mwi = a.text; }},
    {"mode", true, [](settings& s, option_record&, arg a) { set_number(a, s.omode); }},
    {"obddtmf", true,
     [](settings& s, option_record&, arg a) { set_number(a, s.outband_dtmf_type); }},
    {"portfwd", true, [](settings&, option_record& r, arg a) { r.portfwd = a.text; }},
    {"pkey", false, [](settings& s, option_record&, arg) { s.pound_key_as_digit = true; }},
    {"noalive", false, [](settings& s, option_record&, arg) { s.no_keepalive = true; }},
    {"ptime", true, [](settings& s, option_record&, arg a) { set_number(a, s.ptime); }},
    {"pmode", true,
     [](settings& s, option_record&, arg a) {
       set_number(a, s.pmode);
       if (s.pmode == 1) s.reg_send_star = true;
     }},
    {"agent", true,
     [](settings& s, option_record& r, arg a) {
       r.agent = a.text;
       if (*a.text != '\0') s.user_agent = true;
     }},
    {"tos", true,
     [](settings& s, option_record&, arg a) { set_any_base(a, s.tos); }},
    {"relay-server", true,
     [](settings&, option_record& r, arg a) { r.relay_servers = a.text; }},
    {"relay-port", true,
     [](settings&, option_record& r, arg a) {
       r.relay_port = setting_port(a.option, a.text, r.relay_port);
     }},
    {"relay-user", true, [](settings&, option_record& r, arg a) { r.relay_user = a.text; }},
    {"relay-passwd", true, [](settings&, option_record& r, arg a) { r.relay_passwd = a.text; },
     true},
    {"relay-encrypt", false,
     [](settings&, option_record& r, arg) { r.relay_encrypt = true; }},
    {"retrieve-disable", false, [](settings&, option_record&, arg) {}},
    {"update-systime", false,
     [](settings& s, option_record&, arg) { s.update_system_time = true; }},
    {"rereg-inval", true,
     [](settings& s, option_record&, arg a) {
       set_number(a, s.register_retry_interval);
       if (s.register_retry_interval < 1) s.register_retry_interval = default_retry_interval;
     }},
    {"p2p", false, [](settings& s, option_record&, arg) { s.p2p = 1; }},
    {"vrb", false, [](settings& s, option_record&, arg) { s.virtual_rb_tone = true; }},
    {"rc4-crypt", false, [](settings& s, option_record&, arg) { s.rc4_crypt = true; }},
    {"rc4-key", true, [](settings& s, option_record&, arg a) { s.rc4_key = a.text; }, true},
    {"no-ui", false, [](settings& s, option_record&, arg) { s.no_ui = true; }},
    {"backup_svr", false, [](settings& s, option_record&, arg) { s.backup_svr = true; }},
    {"ignore_contact", false,
     [](settings& s, option_record&, arg) { s.ignore_contact = true; }},
    {"fast-crypt", false, [](settings& s, option_record&, arg) { s.fast_crypt = true; }},
    {"mul-svr", false, [](settings& s, option_record&, arg) { s.mul_svr = true; }},
    {"t38", false, [](settings& s, option_record&, arg) { s.t38 = true; }},
    {"subscribe-expiry", true,
     [](settings&, option_record& r, arg a) { r.subscribe_expiry = a.text; }},
    {"dnssrv-enable", false, [](settings& s, option_record&, arg) { s.srv = true; }},
    {"music-on-hold", true,
     [](settings& s, option_record&, arg a) { set_number(a, s.lc_music_on_hold); }},
    {"dispatch", false, [](settings& s, option_record&, arg) { s.dispatch = true; }},
    {"reg_409_ignore", false,
     [](settings& s, option_record&, arg) { s.ignore_reg_409 = true; }},
    {"u1", true, [](settings&, option_record& r, arg a) { r.dial_digits[0] = a.text; }},
    {"u2", true, [](settings&, option_record& r, arg a) { r.dial_digits[1] = a.text; }},
    {"u3", true, [](settings&, option_record& r, arg a) { r.dial_digits[2] = a.text; }},
    {"u4", true, [](settings&, option_record& r, arg a) { r.dial_digits[3] = a.text; }},
    {"l1", true, [](settings&, option_record& r, arg a) { r.logins[0] = a.text; }},
    {"l2", true, [](settings&, option_record& r, arg a) { r.logins[1] = a.text; }},
    {"l3", true, [](settings&, option_record& r, arg a) { r.logins[2] = a.text; }},
    {"l4", true, [](settings&, option_record& r, arg a) { r.logins[3] = a.text; }},
    {"p1", true, [](settings&, option_record& r, arg a) { r.passwords[0] = a.text; }, true},
    {"p2", true, [](settings&, option_record& r, arg a) { r.passwords[1] = a.text; }, true},
    {"p3", true, [](settings&, option_record& r, arg a) { r.passwords[2] = a.text; }, true},
    {"p4", true, [](settings&, option_record& r, arg a) { r.passwords[3] = a.text; }, true},
    {"n1", true, [](settings&, option_record& r, arg a) { r.names[0] = a.text; }},
    {"n2", true, [](settings&, option_record& r, arg a) { r.names[1] = a.text; }},
    {"n3", true, [](settings&, option_record& r, arg a) { r.names[2] = a.text; }},
    {"n4", true, [](settings&, option_record& r, arg a) { r.names[3] = a.text; }},
    {"mul-num", false, [](settings& s, option_record&, arg) { s.mul_num = true; }},
    {"alias-codec", false, [](settings& s, option_record&, arg) { s.alias_codec = true; }},
    {"pending-lbc", false, [](settings& s, option_record&, arg) { s.pending_lbc = true; }},
    {"df-line", true,
     [](settings& s, option_record&, arg a) { set_number(a, s.default_line); }},
    {"user-type", true, [](settings& s, option_record&, arg a) { set_number(a, s.user_type); }},
    {"login-logout", false,
     [](settings& s, option_record&, arg) { s.login_logout = true; }},
    {"reg-mode", true, [](settings& s, option_record&, arg a) { set_number(a, s.reg_mode); }},
    {"exp-mode", true, [](settings& s, option_record&, arg a) { set_number(a, s.exp_mode); }},
    {"link-test", false, [](settings& s, option_record&, arg) { s.link_test = true; }},
    {"et263-crypt", false, [](settings& s, option_record&, arg) { s.et263_crypt = true; }},
    {"et263-crypt-type", true,
     [](settings& s, option_record&, arg a) { set_number(a, s.et263_crypt_t); }},
    {"et263-crypt-dep", true,
     [](settings& s, option_record&, arg a) { set_number(a, s.et263_crypt_l); }},
    {"vos-crypt", false, [](settings& s, option_record&, arg) { s.vos_crypt = true; }},
    {"avs-crypt", false, [](settings& s, option_record&, arg) { s.avs_crypt = true; }},
    {"dial-on-hold", true,
     [](settings& s, option_record&, arg a) { set_number(a, s.dial_on_hold); }},
    {"early-media", false, [](settings& s, option_record&, arg) { s.early_media = true; }},
    {"n2c-crypt", false, [](settings& s, option_record&, arg) { s.n2c_crypt = true; }},
    {"auto-idle", true, [](settings& s, option_record&, arg a) { set_number(a, s.auto_idle); }},
    {"cid-fw-mode", true,
     [](settings& s, option_record&, arg a) { set_number(a, s.cid_fw_mode); }},
    {"gateway", true,
     [](settings& s, option_record&, arg a) {
       set_number(a, s.gateway);
       if (s.gateway == 1) s.p2p = 1;
     }},
    {"auth-mode", true, [](settings& s, option_record&, arg a) { set_number(a, s.auth_mode); }},
    {"ecm-crypt", false, [](settings& s, option_record&, arg) { s.ecm_crypt = true; }},
    {"non-domain", false, [](settings& s, option_record&, arg) { s.non_domain = true; }},
    {"relay-bind-ext1", false,
     [](settings&, option_record& r, arg) { r.relay_bind_ext1 = true; }},
    {"relay-udp-ext1", false,
     [](settings&, option_record& r, arg) { r.relay_udp_ext1 = true; }},
    {"max-pending-call", true,
     [](settings& s, option_record&, arg a) { set_number(a, s.max_pending_call); }},
    {"console-phone", false, [](settings& s, option_record&, arg) { s.cs_phone = true; }},
    {"gw-prefix", true, [](settings&, option_record& r, arg a) { r.gw_prefixes[0] = a.text; }},
    {"gw-prefix2", true, [](settings&, option_record& r, arg a) { r.gw_prefixes[1] = a.text; }},
    {"gw-prefix3", true, [](settings&, option_record& r, arg a) { r.gw_prefixes[2] = a.text; }},
    {"gw-prefix4", true, [](settings&, option_record& r, arg a) { r.gw_prefixes[3] = a.text; }},
    {"trunk-gw", true, [](settings&, option_record& r, arg a) { r.trunk_gw = a.text; }},
    {"roip", false, [](settings& s, option_record&, arg) { s.roip = true; }},
    {"nat-fw", false, [](settings& s, option_record&, arg) { s.nat_fw = true; }},
    {"xor-crypt", false, [](settings& s, option_record&, arg) { s.xor_crypt = true; }},
    // Past the end of the indexed options: it prints the options and ends the parse.
    {"help", false, [](settings&, option_record&, arg) {}},
};
constexpr int help_index = std::size(long_options) - 1;

// The leading ':' makes the parser report a missing argument as ':' rather than '?'.
constexpr const char* short_options = ":s:x:u:n:l:p:f:t:e:r:";
constexpr int short_secret = 'p';
constexpr std::size_t usage_width = 78;

// The options as the parser knows them: each short one, then each long one with "ARG" where it
// takes an argument.
void print_usage() {
  std::fputs(
      "usage: sipua [options]\n"
      "  -s HOST[:PORT] -x HOST[:PORT] -u NUMBER -n NAME -l LOGIN -p PASSWORD\n"
      "  -f NUMBER -t TYPE -e SECONDS -r N\n",
      stdout);
  std::string line = " ";
  for (const long_option& o : long_options) {
    const std::string word = std::string(" --") + o.name + (o.has_arg ? " ARG" : "");
    if (line.size() + word.size() > usage_width) {
      std::puts(line.c_str());
      line = " ";
    }
    line += word;
  }
  std::puts(line.c_str());
}

// The option that the parser did not know, as it was written: "-Z" or "--frobnicate".
std::string unknown_option(char** argv) {
  if (optopt != 0) return std::string("-") + static_cast<char>(optopt);
  return argv[optind - 1];
}

// Every local user can read our argv: a secret, once copied, is overwritten in place.
void blank(char* text) {
  for (; *text != '\0'; ++text) *text = 'x';
}

void short_option(int c, const char* text, settings& s, option_record& r) {
  const char written[] = {'-', static_cast<char>(c), '\0'};
  const argument a{written, text};
  switch (c) {
    case 's':
      r.server = a.text;
      break;
    case 'x':
      r.stun_server = a.text;
      break;
    case 'u':
      r.dial_digits[0] = a.text;
      break;
    case 'n':
      r.names[0] = a.text;
      break;
    case 'l':
      r.logins[0] = a.text;
      break;
    case 'p':
      r.passwords[0] = a.text;
      break;
    case 'f':
      r.forward_number = a.text;
      break;
    case 't':
      r.forward_type = a.text;
      break;
    case 'e':
      r.expiry = a.text;
      break;
    case 'r':
      set_any_base(a, s.disable_route_field);
      break;
    default:
      break;
  }
}

}  // namespace

int parse_command_line(int argc, char** argv, settings& out, option_record& record) {
  record = {};
  std::vector<option> table;
  for (const long_option& o : long_options)
    table.push_back({o.name, o.has_arg ? required_argument : no_argument, nullptr, 0});
  table.push_back({nullptr, 0, nullptr, 0});

  optind = 0;  // a full restart of the parser, also when called again
  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv, short_options, table.data(), &index);
    if (c == -1) break;
    if (c == ':') {
      notice("option %s needs an argument", argv[optind - 1]);
      return -1;
    }
    if (c == 0 && index == help_index) {
      print_usage();
      return parse_help;
    }
    if (c == '?') {
      notice("unknown option %s ignored", unknown_option(argv).c_str());
    } else if (c == 0 && index >= 0) {
      const std::string written = std::string("--") + long_options[index].name;
      long_options[index].act(out, record, {written, optarg});
      if (long_options[index].secret) blank(optarg);
    } else {
      short_option(c, optarg, out, record);
      if (c == short_secret) blank(optarg);
    }
  }
  for (auto* field : {&record.names, &record.logins, &record.passwords})
    for (auto& value : *field)
      if (!value) value = std::string();
  return 0;
}

}  // namespace sipua
