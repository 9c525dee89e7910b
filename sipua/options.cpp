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

using action_fn = void (*)(settings& s, option_record& r, const char* arg);

struct long_option {
  const char* name;
  bool has_arg;
  action_fn act;
  bool secret = false;  // blanked in argv once copied, so that the process list does not show it
};

// Numbers are atoi's unless the option says otherwise: text that is no number reads as 0.
int number(const char* arg) { return std::atoi(arg); }
unsigned any_base(const char* arg) { return static_cast<unsigned>(std::strtoul(arg, nullptr, 0)); }

// The place in this table is the option's index; the order is the program's interface.
constexpr long_option long_options[] = {
    {"ui", true, [](settings&, option_record& r, const char* a) { r.ui_path = a; }},
    {"voxd", true, [](settings&, option_record& r, const char* a) { r.voxd = a; }},
    {"oldui", false, [](settings& s, option_record&, const char*) { s.old_ui = ui_dialect::old; }},
    {"lport", true, [](settings&, option_record& r, const char* a) { r.local_port = a; }},
    {"envcfg", false,
     [](settings& s, option_record&, const char*) { s.syscfg = syscfg_type::environment; }},
    {"syscfg", false,
     [](settings& s, option_record&, const char*) { s.syscfg = syscfg_type::store; }},
    {"proxy", true, [](settings&, option_record& r, const char* a) { r.proxy = a; }},
    {"domain", true, [](settings&, option_record& r, const char* a) { r.domain = a; }},
    {"newui", false,
     [](settings& s, option_record&, const char*) {
       s.old_ui = ui_dialect::ccp;
       SIPUA_DEBUG("New UI");
     }},
    {"dtmf", true,
     [](settings& s, option_record&, const char* a) {
       s.dtmf_pt = number(a);
       if (s.dtmf_pt < lowest_dynamic_payload) s.dtmf_pt = default_dtmf_payload;
     }},
    {"nowait", false, [](settings& s, option_record&, const char*) { s.is_waiting = 0; }},
    {"obdproxy", true, [](settings&, option_record& r, const char* a) { r.outbound_proxy = a; }},
    {"spam", false, [](settings& s, option_record&, const char*) { s.spam_filter = true; }},
    {"mwi", true, [](settings&, option_record& r, const char* a) { r.mwi = a; }},
    {"mode", true, [](settings& s, option_record&, const char* a) { s.omode = number(a); }},
    {"obddtmf", true,
     [](settings& s, option_record&, const char* a) { s.outband_dtmf_type = number(a); }},
    {"portfwd", true, [](settings&, option_record& r, const char* a) { r.portfwd = a; }},
    {"pkey", false, [](settings& s, option_record&, const char*) { s.pound_key_as_digit = true; }},
    {"noalive", false, [](settings& s, option_record&, const char*) { s.no_keepalive = true; }},
    {"ptime", true, [](settings& s, option_record&, const char* a) { s.ptime = number(a); }},
    {"pmode", true,
     [](settings& s, option_record&, const char* a) {
       s.pmode = number(a);
       if (s.pmode == 1) s.reg_send_star = true;
     }},
    {"agent", true,
     [](settings& s, option_record& r, const char* a) {
       r.agent = a;
       if (*a != '\0') s.user_agent = true;
     }},
    {"tos", true,
     [](settings& s, option_record&, const char* a) { s.tos = static_cast<int>(any_base(a)); }},
    {"relay-server", true,
     [](settings&, option_record& r, const char* a) { r.relay_servers = a; }},
    {"relay-port", true,
     [](settings&, option_record& r, const char* a) { r.relay_port = number(a); }},
    {"relay-user", true, [](settings&, option_record& r, const char* a) { r.relay_user = a; }},
    {"relay-passwd", true, [](settings&, option_record& r, const char* a) { r.relay_passwd = a; },
     true},
    {"relay-encrypt", false,
     [](settings&, option_record& r, const char*) { r.relay_encrypt = true; }},
    {"retrieve-disable", false, [](settings&, option_record&, const char*) {}},
    {"update-systime", false,
     [](settings& s, option_record&, const char*) { s.update_system_time = true; }},
    {"rereg-inval", true,
     [](settings& s, option_record&, const char* a) {
       s.register_retry_interval = number(a);
       if (s.register_retry_interval < 1) s.register_retry_interval = default_retry_interval;
     }},
    {"p2p", false, [](settings& s, option_record&, const char*) { s.p2p = 1; }},
    {"vrb", false, [](settings& s, option_record&, const char*) { s.virtual_rb_tone = true; }},
    {"rc4-crypt", false, [](settings& s, option_record&, const char*) { s.rc4_crypt = true; }},
    {"rc4-key", true, [](settings& s, option_record&, const char* a) { s.rc4_key = a; }, true},
    {"no-ui", false, [](settings& s, option_record&, const char*) { s.no_ui = true; }},
    {"backup_svr", false, [](settings& s, option_record&, const char*) { s.backup_svr = true; }},
    {"ignore_contact", false,
     [](settings& s, option_record&, const char*) { s.ignore_contact = true; }},
    {"fast-crypt", false, [](settings& s, option_record&, const char*) { s.fast_crypt = true; }},
    {"mul-svr", false, [](settings& s, option_record&, const char*) { s.mul_svr = true; }},
    {"t38", false, [](settings& s, option_record&, const char*) { s.t38 = true; }},
    {"subscribe-expiry", true,
     [](settings&, option_record& r, const char* a) { r.subscribe_expiry = a; }},
    {"dnssrv-enable", false, [](settings& s, option_record&, const char*) { s.srv = true; }},
    {"music-on-hold", true,
     [](settings& s, option_record&, const char* a) { s.lc_music_on_hold = number(a); }},
    {"dispatch", false, [](settings& s, option_record&, const char*) { s.dispatch = true; }},
    {"reg_409_ignore", false,
     [](settings& s, option_record&, const char*) { s.ignore_reg_409 = true; }},
    {"u1", true, [](settings&, option_record& r, const char* a) { r.dial_digits[0] = a; }},
    {"u2", true, [](settings&, option_record& r, const char* a) { r.dial_digits[1] = a; }},
    {"u3", true, [](settings&, option_record& r, const char* a) { r.dial_digits[2] = a; }},
    {"u4", true, [](settings&, option_record& r, const char* a) { r.dial_digits[3] = a; }},
    {"l1", true, [](settings&, option_record& r, const char* a) { r.logins[0] = a; }},
    {"l2", true, [](settings&, option_record& r, const char* a) { r.logins[1] = a; }},
    {"l3", true, [](settings&, option_record& r, const char* a) { r.logins[2] = a; }},
    {"l4", true, [](settings&, option_record& r, const char* a) { r.logins[3] = a; }},
    {"p1", true, [](settings&, option_record& r, const char* a) { r.passwords[0] = a; }, true},
    {"p2", true, [](settings&, option_record& r, const char* a) { r.passwords[1] = a; }, true},
    {"p3", true, [](settings&, option_record& r, const char* a) { r.passwords[2] = a; }, true},
    {"p4", true, [](settings&, option_record& r, const char* a) { r.passwords[3] = a; }, true},
    {"n1", true, [](settings&, option_record& r, const char* a) { r.names[0] = a; }},
    {"n2", true, [](settings&, option_record& r, const char* a) { r.names[1] = a; }},
    {"n3", true, [](settings&, option_record& r, const char* a) { r.names[2] = a; }},
    {"n4", true, [](settings&, option_record& r, const char* a) { r.names[3] = a; }},
    {"mul-num", false, [](settings& s, option_record&, const char*) { s.mul_num = true; }},
    {"alias-codec", false, [](settings& s, option_record&, const char*) { s.alias_codec = true; }},
    {"pending-lbc", false, [](settings& s, option_record&, const char*) { s.pending_lbc = true; }},
    {"df-line", true,
     [](settings& s, option_record&, const char* a) { s.default_line = number(a); }},
    {"user-type", true, [](settings& s, option_record&, const char* a) { s.user_type = number(a); }},
    {"login-logout", false,
     [](settings& s, option_record&, const char*) { s.login_logout = true; }},
    {"reg-mode", true, [](settings& s, option_record&, const char* a) { s.reg_mode = number(a); }},
    {"exp-mode", true, [](settings& s, option_record&, const char* a) { s.exp_mode = number(a); }},
    {"link-test", false, [](settings& s, option_record&, const char*) { s.link_test = true; }},
    {"et263-crypt", false, [](settings& s, option_record&, const char*) { s.et263_crypt = true; }},
    {"et263-crypt-type", true,
     [](settings& s, option_record&, const char* a) { s.et263_crypt_t = number(a); }},
    {"et263-crypt-dep", true,
     [](settings& s, option_record&, const char* a) { s.et263_crypt_l = number(a); }},
    {"vos-crypt", false, [](settings& s, option_record&, const char*) { s.vos_crypt = true; }},
    {"avs-crypt", false, [](settings& s, option_record&, const char*) { s.avs_crypt = true; }},
    {"dial-on-hold", true,
     [](settings& s, option_record&, const char* a) { s.dial_on_hold = number(a); }},
    {"early-media", false, [](settings& s, option_record&, const char*) { s.early_media = true; }},
    {"n2c-crypt", false, [](settings& s, option_record&, const char*) { s.n2c_crypt = true; }},
    {"auto-idle", true, [](settings& s, option_record&, const char* a) { s.auto_idle = number(a); }},
    {"cid-fw-mode", true,
     [](settings& s, option_record&, const char* a) { s.cid_fw_mode = number(a); }},
    {"gateway", true,
     [](settings& s, option_record&, const char* a) {
       s.gateway = number(a);
       if (s.gateway == 1) s.p2p = 1;
     }},
    {"auth-mode", true, [](settings& s, option_record&, const char* a) { s.auth_mode = number(a); }},
    {"ecm-crypt", false, [](settings& s, option_record&, const char*) { s.ecm_crypt = true; }},
    {"non-domain", false, [](settings& s, option_record&, const char*) { s.non_domain = true; }},
    {"relay-bind-ext1", false,
     [](settings&, option_record& r, const char*) { r.relay_bind_ext1 = true; }},
    {"relay-udp-ext1", false,
     [](settings&, option_record& r, const char*) { r.relay_udp_ext1 = true; }},
    {"max-pending-call", true,
     [](settings& s, option_record&, const char* a) { s.max_pending_call = number(a); }},
    {"console-phone", false, [](settings& s, option_record&, const char*) { s.cs_phone = true; }},
    {"gw-prefix", true, [](settings&, option_record& r, const char* a) { r.gw_prefixes[0] = a; }},
    {"gw-prefix2", true, [](settings&, option_record& r, const char* a) { r.gw_prefixes[1] = a; }},
    {"gw-prefix3", true, [](settings&, option_record& r, const char* a) { r.gw_prefixes[2] = a; }},
    {"gw-prefix4", true, [](settings&, option_record& r, const char* a) { r.gw_prefixes[3] = a; }},
    {"trunk-gw", true, [](settings&, option_record& r, const char* a) { r.trunk_gw = a; }},
    {"roip", false, [](settings& s, option_record&, const char*) { s.roip = true; }},
    {"nat-fw", false, [](settings& s, option_record&, const char*) { s.nat_fw = true; }},
    {"xor-crypt", false, [](settings& s, option_record&, const char*) { s.xor_crypt = true; }},
    // Past the end of the indexed options: it prints the options and ends the parse.
    {"help", false, [](settings&, option_record&, const char*) {}},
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

void short_option(int c, const char* a, settings& s, option_record& r) {
  switch (c) {
    case 's':
      r.server = a;
      break;
    case 'x':
      r.stun_server = a;
      break;
    case 'u':
      r.dial_digits[0] = a;
      break;
    case 'n':
      r.names[0] = a;
      break;
    case 'l':
      r.logins[0] = a;
      break;
    case 'p':
      r.passwords[0] = a;
      break;
    case 'f':
      r.forward_number = a;
      break;
    case 't':
      r.forward_type = a;
      break;
    case 'e':
      r.expiry = a;
      break;
    case 'r':
      s.disable_route_field = any_base(a);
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
      long_options[index].act(out, record, optarg);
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
