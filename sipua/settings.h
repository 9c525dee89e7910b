// The program's settings: the integer and text switches that the command line, the store and
// the environment set once at start-up and the modules read by name, and the option record that
// carries the command line's phone configuration to the phone.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/setting_number.h"

namespace sipua {

// Where configuration keys come from.
enum class syscfg_type { none = 0, environment = 1, store = 2 };

// Port-link dialects.
enum class ui_dialect { plain = 0, old = 1, ccp = 2 };

inline constexpr int max_numbers = 4;  // -u/-l/-p/-n and --u1..--n4

struct settings {
  ui_dialect old_ui = ui_dialect::plain;
  syscfg_type syscfg = syscfg_type::none;
  int dtmf_pt = 101;
  int is_waiting = 1;
  bool spam_filter = false;
  int omode = 0;  // operating mode, 1 to 5 choose the line tables
  int outband_dtmf_type = 0;
  bool pound_key_as_digit = false;
  bool no_keepalive = false;
  int ptime = -1;
  int pmode = 0;
  bool reg_send_star = false;
  bool user_agent = false;
  int tos = 0;
  bool update_system_time = false;
  int register_retry_interval = 10;  // seconds
  int p2p = 0;                       // 2: peer-to-peer without a server
  bool virtual_rb_tone = false;
  bool rc4_crypt = false;
  std::string rc4_key;
  bool no_ui = false;
  bool backup_svr = false;
  bool ignore_contact = false;
  bool fast_crypt = false;
  bool mul_svr = false;
  bool t38 = false;
  bool srv = false;
  int lc_music_on_hold = 1;
  bool dispatch = false;
  bool ignore_reg_409 = false;
  bool mul_num = false;
  bool alias_codec = false;
  bool pending_lbc = false;
  int default_line = 0;
  int user_type = 0;
  bool login_logout = false;
  int reg_mode = 0;
  int exp_mode = 0;
  bool link_test = false;
  bool et263_crypt = false;
  int et263_crypt_t = 1;
  int et263_crypt_l = 40;
  bool vos_crypt = false;
  bool avs_crypt = false;
  int dial_on_hold = 1;
  bool early_media = false;
  bool n2c_crypt = false;
  int auto_idle = 0;  // ms
  int cid_fw_mode = 0;
  int gateway = 0;
  // Set once the local registrar accepted a client in gateway mode: calls then name us by our
  // own address.
  bool proxy = false;
  int auth_mode = 1;
  bool ecm_crypt = false;
  bool non_domain = false;
  int max_pending_call = 2;
  bool cs_phone = false;
  bool roip = false;
  bool nat_fw = false;
  bool xor_crypt = false;
  unsigned disable_route_field = 0;  // -r: leave Route out
  bool is_stun = false;
  bool debug = true;  // the port text "SIP_DEBUG" switches it
  bool invite_non_sdp = false;

  // Start-up values that the store's SIP timer keys may change.
  std::chrono::milliseconds unanswer_exp{180000};
  std::chrono::milliseconds unanswer_fw_exp{30000};
  std::chrono::milliseconds caller_drop_call_exp{0};
  std::chrono::seconds keepalive_exp{10};
};

// The one instance; written only during start-up.
settings& config();

// The command line's phone configuration (short options and record fields of the long ones).
struct option_record {
  std::optional<std::string> ui_path, voxd, local_port, proxy, domain, outbound_proxy, mwi, portfwd,
      agent, subscribe_expiry, trunk_gw, server;
  std::optional<std::string> forward_number, forward_type, expiry;
  std::optional<std::string> stun_server;  // -x
  std::array<std::optional<std::string>, max_numbers> dial_digits, logins, passwords, names,
      gw_prefixes;
  std::optional<std::string> relay_servers, relay_user, relay_passwd;
  int relay_port = 0;
  bool relay_encrypt = false, relay_bind_ext1 = false, relay_udp_ext1 = false;
};

// Parses argv into the settings and the record; 0, -1 for a rejected command line, or
// parse_help once "--help" has printed the options.
inline constexpr int parse_help = 1;
int parse_command_line(int argc, char** argv, settings& out, option_record& record);

// A configuration key's value: the environment with --envcfg, the store with --syscfg, else
// none. An absent key differs from an empty one.
std::optional<std::string> getcfg(const std::string& key);

// A number setting (an option or a key) read from its text in its form; when the text holds no
// such number, one notice names the setting, the text and the fallback, which is then the value.
int setting_number(std::string_view name, std::string_view text, int fallback,
                   common::number_form form = common::number_form::decimal);
// The same for a port, which must also lie between 1 and 65535.
int setting_port(std::string_view name, std::string_view text, int fallback);
// The notice itself: the setting, what it holds, what it should hold (common::a_number or
// common::a_port) and what is done instead.
void bad_setting(std::string_view name, std::string_view text, std::string_view expected,
                 std::string_view instead);
// An address setting, "host" or "host:port", as it is used: one whose port is no port is named
// (once for each setting and text) and becomes its host on the default port.
std::string setting_address(std::string_view name, std::string_view text, int default_port);
// The port of an address as setting_address leaves it: the fallback when it names none.
int address_port(std::string_view address, int fallback);

// Reads the SIP timer keys from the store into the stack's timers and the settings.
void set_osip_default_value(settings& out);

}  // namespace sipua
