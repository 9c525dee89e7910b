#include "portd/starcodes/star_codes.h"

#include <array>
#include <vector>

#include "framework/log.h"
#include "platform/dsp_requests.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "platform/system.h"
#include "portd/bypass/audio_loop.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/dsp/prompt.h"
#include "portd/fxs/fxs_channel.h"
#include "portd/fxs/fxs_states.h"

namespace portd {

using framework::log_message;
namespace tone = platform::tone;

namespace {

constexpr std::chrono::milliseconds readout_delay{200};
constexpr std::chrono::milliseconds prompt_delay{500};
constexpr std::size_t ipv4_field_max = 255;

struct setting {
  const char* key;
  std::string_view value;
};

// What a network reset restores, in the order it is written.
constexpr setting network_defaults[] = {
    {"ETH0_MODE", "AUTO"},
    {"ETH1_MODE", "FIXED"},
    {"ETH1_IPADDR", pc_port_default_address},
    {"DHCP_ENABLE", "1"},
    {"DHCP_START", "192.168.8.100"},
    {"DHCP_END", "192.168.8.120"},
    {"VLAN_ENABLE", "0"},
    {"VLAN_ID", ""},
};

void channel_get_ip_addr(fxs_channel& channel, std::string_view interface, const char* language) {
  DEBUG_LOG(log_message, "!!!!!!!!! get ip addr: %.*s !!!!!!!!!!!!!",
            static_cast<int>(interface.size()), interface.data());
  if (channel.loop) {
    if (channel.loop->other) channel.loop->other->emit_event("LoopStop");
    stop_loop(channel);
  }
  pause_for(readout_delay);
  get_ip_addr(channel, interface, language);
  enter(channel, fxs_state::dial, fxs_dial_state);
}

void start_address_entry(fxs_channel& channel, const char* prompt, const char* name,
                         portd_state_table table) {
  play_tone(channel, tone::off);
  if (prompt) {
    pause_for(prompt_delay);
    std::vector<std::uint8_t> sound;
    if (load_file(prompt, sound, {}) >= 0 && !sound.empty())
      channel.dsp_audio.dsp_play_music(std::move(sound), 1);
  }
  enter(channel, name, table);
}

// ---- keypad-entry handlers

using args = std::string_view;

int keypad_character(fxs_channel& channel, args arg, const char* handler) {
  if (arg.empty()) return 0;
  const char c = arg.front() == '*' ? '.' : arg.front();
  if (channel.input.size() < dial_text_max) channel.input.push_back(c);
  play_tone(channel, tone::off);
  channel.dsp_audio.dsp_stop_music();
  framework::debug_log(log_message, handler, __FILE__, __LINE__, "%c", c);
  return 0;
}

int ip_address_setting(fxs_channel& channel, args, args arg) {
  return keypad_character(channel, arg, "ip_address_setting");
}
int cmd_args_setting(fxs_channel& channel, args, args arg) {
  return keypad_character(channel, arg, "cmd_args_setting");
}

// Stores an address typed on the keypad. A text that is no address is refused before anything
// is written, so a mistyped entry never reaches the network settings.
int store_address(fxs_channel& channel, const char* what, std::span<const setting> keys,
                  bool apply) {
  DEBUG_LOG(log_message, "input %s: %s", what, channel.input.c_str());
  if (!is_ipv4_text(channel.input)) return -1;
  for (const auto& s : keys)
    platform::setsyscfg(s.key, s.value.empty() ? std::string_view(channel.input) : s.value);
  if (apply) platform::syscfg_apply();
  platform::syscfg_save();
  confirmation_beep(channel);
  return 0;
}

// An empty value in these lists stands for the address typed.
int set_pc_port_ip_addr(fxs_channel& channel, args, args) {
  constexpr setting keys[] = {{"ETH1_IPADDR", ""}, {"ETH1_MODE", "FIXED"}};
  return store_address(channel, "pc port address", keys, true);
}
int set_nw_port_ip_addr(fxs_channel& channel, args, args) {
  constexpr setting keys[] = {{"ETH0_IPADDR", ""}, {"ETH0_MODE", "FIXED"}};
  return store_address(channel, "network port address", keys, true);
}
int set_nw_netmask(fxs_channel& channel, args, args) {
  constexpr setting keys[] = {{"ETH0_NETMASK", ""}};
  return store_address(channel, "network netmask", keys, false);
}
int set_default_gw(fxs_channel& channel, args, args) {
  constexpr setting keys[] = {{"DEFAULT_ROUTE", ""}};
  return store_address(channel, "default gw", keys, false);
}

// The program's address: the keypad's fourth '.' separates the port.
std::string admin_address(std::string_view typed) {
  std::string address(typed);
  std::size_t dot = std::string::npos;
  for (int seen = 0; seen < 4; ++seen) {
    dot = address.find('.', dot == std::string::npos ? 0 : dot + 1);
    if (dot == std::string::npos) return address;
  }
  address[dot] = ':';
  return address;
}

int cmd_exec(fxs_channel& channel, args, args) {
  const char* program = channel.star.admin_kind == admin::web      ? "ovra-web"
                        : channel.star.admin_kind == admin::telnet ? "ovra-telnet"
                                                                   : nullptr;
  if (program) {
    const auto configured = platform::getsyscfg("OVRA_SVR_ADDR");
    if (configured && !configured->empty() && channel.input.empty()) channel.input = *configured;
    const std::string argv[] = {program, admin_address(channel.input)};
    platform::start_program(platform::system_path(std::string("/usr/bin/") + program), argv);
  } else {
    // The program was started already: a second pound key starts nothing.
    DEBUG_LOG(log_message, "no program chosen");
  }
  channel.star.admin_kind = admin::none;
  confirmation_beep(channel);
  enter(channel, star_state::exec_cmd, exec_cmd_state);
  return 0;
}

int star_cmd_hook_down(fxs_channel& channel, args, args) {
  channel.star.admin_kind = admin::none;
  if (channel.hook_down_handler) channel.hook_down_handler(channel);
  return 0;
}

int start_to_set_pc_ip_addr(fxs_channel& channel, args, args) {
  enter(channel, star_state::set_nw_ip, set_pc_port_ip_state);
  return 0;
}
int start_to_set_nw_ip_addr(fxs_channel& channel, args, args) {
  enter(channel, star_state::set_nw_ip, set_nw_port_ip_state);
  return 0;
}
int start_to_set_nw_netmask(fxs_channel& channel, args, args) {
  enter(channel, "SET NW NETMASK", set_nw_netmask_state);
  return 0;
}
int start_to_set_default_gw(fxs_channel& channel, args, args) {
  enter(channel, star_state::set_gw, set_gw_state);
  return 0;
}

constexpr portd_state_entry set_pc_ip_rows[] = {
    {"DTMFKeyPress", fxs<ip_address_setting>},    {"StarKeyPress", fxs<ip_address_setting>},
    {"PoundKeyPress", fxs<set_pc_port_ip_addr>},  {"HookDown", fxs<star_cmd_hook_down>},
    {"OnTimedOut", fxs<start_to_set_pc_ip_addr>},
};
constexpr portd_state_entry set_nw_ip_rows[] = {
    {"DTMFKeyPress", fxs<ip_address_setting>},    {"StarKeyPress", fxs<ip_address_setting>},
    {"PoundKeyPress", fxs<set_nw_port_ip_addr>},  {"HookDown", fxs<star_cmd_hook_down>},
    {"OnTimedOut", fxs<start_to_set_nw_ip_addr>},
};
constexpr portd_state_entry set_nw_netmask_rows[] = {
    {"DTMFKeyPress", fxs<ip_address_setting>},    {"StarKeyPress", fxs<ip_address_setting>},
    {"PoundKeyPress", fxs<set_nw_netmask>},       {"HookDown", fxs<star_cmd_hook_down>},
    {"OnTimedOut", fxs<start_to_set_nw_netmask>},
};
constexpr portd_state_entry set_gw_rows[] = {
    {"DTMFKeyPress", fxs<ip_address_setting>},    {"StarKeyPress", fxs<ip_address_setting>},
    {"PoundKeyPress", fxs<set_default_gw>},       {"HookDown", fxs<star_cmd_hook_down>},
    {"OnTimedOut", fxs<start_to_set_default_gw>},
};
constexpr portd_state_entry exec_cmd_rows[] = {
    {"DTMFKeyPress", fxs<cmd_args_setting>},
    {"StarKeyPress", fxs<cmd_args_setting>},
    {"PoundKeyPress", fxs<cmd_exec>},
    {"HookDown", fxs<star_cmd_hook_down>},
};

}  // namespace

const portd_state_table set_pc_port_ip_state = set_pc_ip_rows;
const portd_state_table set_nw_port_ip_state = set_nw_ip_rows;
const portd_state_table set_nw_netmask_state = set_nw_netmask_rows;
const portd_state_table set_gw_state = set_gw_rows;
const portd_state_table exec_cmd_state = exec_cmd_rows;

// ---- the input

void star_cmd_init(portd_channel& channel) {
  auto timeout = default_star_input_timeout;
  if (const auto seconds = platform::getsyscfg("STAR_CMD_INPUT_TIMEOUT"))
    timeout = std::chrono::seconds(setting_number(
        "STAR_CMD_INPUT_TIMEOUT", *seconds,
        std::chrono::duration_cast<std::chrono::seconds>(default_star_input_timeout).count()));
  timeout = std::max(timeout, min_star_input_timeout);
  channel.star.timer = framework::create_timer(timeout, &channel, star_cmd_input_timeout);
  channel.star.owner = &channel;
}

int star_cmd_key_press(portd_channel& channel, char key) {
  star_input& input = channel.star;
  if (key == '*') {
    input.code.clear();
    if (input.timer) framework::start_timer(*input.timer, 1);
  }
  if (input.code.size() < dial_text_max) input.code.push_back(key);
  // The keys of a call may be a PIN: the log tells how many were collected, never which.
  DEBUG_LOG(log_message, "start command input=<%zu keys>", input.code.size());
  if (input.code.empty() || !input.matcher) return -1;
  return input.matcher(channel, input.code);
}

void star_cmd_input_timeout(void* object) {
  auto& channel = *static_cast<portd_channel*>(object);
  DEBUG_LOG(log_message, "star cmd input timeout!");
  if (channel.star.timer) framework::stop_timer(*channel.star.timer);
  channel.star.enabled = false;
  channel.star.code.clear();
}

void star_cmd_input_enable(star_input& input) {
  input.enabled = true;
  input.code.clear();
}

bool is_ipv4_text(std::string_view text) {
  int fields = 0;
  while (true) {
    const std::size_t dot = text.find('.');
    const std::string_view field = text.substr(0, dot);
    if (field.empty() || field.size() > 3) return false;
    std::size_t value = 0;
    for (const char c : field) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    if (value > ipv4_field_max) return false;
    ++fields;
    if (dot == std::string_view::npos) return fields == 4;
    text.remove_prefix(dot + 1);
  }
}

// ---- actions

int fxs_get_nw_ip_addr_cn(fxs_channel& channel, args, args) {
  channel_get_ip_addr(channel, "eth0", "zh_CN");
  return 0;
}
int fxs_get_nw_ip_addr_en(fxs_channel& channel, args, args) {
  channel_get_ip_addr(channel, "eth0", "en_US");
  return 0;
}
int fxs_get_pc_ip_addr_en(fxs_channel& channel, args, args) {
  channel_get_ip_addr(channel, "eth1", "en_US");
  return 0;
}
int fxs_get_nw_ip_addr(fxs_channel& channel, args, args) {
  channel_get_ip_addr(channel, "eth0", nullptr);
  return 0;
}
int fxs_get_pc_ip_addr(fxs_channel& channel, args, args) {
  channel_get_ip_addr(channel, "eth1", nullptr);
  return 0;
}

int fxs_set_nw_ip_addr(fxs_channel& channel, args, args) {
  start_address_entry(channel, "/usr/au/network", star_state::set_nw_ip, set_nw_port_ip_state);
  return 0;
}
int fxs_set_pc_ip_addr(fxs_channel& channel, args, args) {
  start_address_entry(channel, "/usr/au/pcport", star_state::set_pc_ip, set_pc_port_ip_state);
  return 0;
}
int fxs_set_nw_netmask(fxs_channel& channel, args, args) {
  start_address_entry(channel, nullptr, star_state::set_nw_netmask, set_nw_netmask_state);
  return 0;
}
int fxs_set_gw(fxs_channel& channel, args, args) {
  start_address_entry(channel, nullptr, star_state::set_gw, set_gw_state);
  return 0;
}

int fxs_set_nw_dhcp_mode(fxs_channel& channel, args, args) {
  play_tone(channel, tone::off);
  platform::setsyscfg("ETH0_MODE", "AUTO");
  platform::syscfg_apply();
  platform::syscfg_save();
  confirmation_beep(channel);
  return 0;
}

int reset_netcfg(fxs_channel& channel, args, args) {
  DEBUG_LOG(log_message, "!!!!!!  reset network config !!!!!!!!!!!");
  for (const auto& s : network_defaults) platform::setsyscfg(s.key, s.value);
  platform::syscfg_apply();
  platform::syscfg_save();
  confirmation_beep(channel);
  return 0;
}

int reset_syscfg(fxs_channel& channel, args, args) {
  DEBUG_LOG(log_message, "!!!!!!  reset system config !!!!!!!!!!!");
  platform::syscfg_reset();
  confirmation_beep(channel);
  return 0;
}

int exec_cmd_web(fxs_channel& channel, args, args) {
  channel.star.admin_kind = admin::web;
  enter(channel, star_state::exec_cmd, exec_cmd_state);
  return 0;
}
int exec_cmd_telnet(fxs_channel& channel, args, args) {
  channel.star.admin_kind = admin::telnet;
  enter(channel, star_state::exec_cmd, exec_cmd_state);
  return 0;
}

int switch_to_voip(fxs_channel& channel, args, args) {
  if (channel.loop && channel.loop->other) channel.loop->other->emit_event("LoopStop");
  pstn_hook_opt(channel, "PSTNOffHook");
  stop_loop(channel);
  unix_write(channel, "hu");
  if (channel.login) {
    unix_write(channel, "hd");
    enter(channel, fxs_state::dial, fxs_dial_state);
  } else {
    play_tone(channel, tone::no_service);
    enter(channel, fxs_state::error, fxs_voip_err_state);
  }
  return 0;
}

std::optional<std::string> get_phone_number_by_id(int line, bool pound) {
  std::optional<std::string> key;
  if (syscfg_is("ENDPOINT_TYPE", "SIP")) {
    if (syscfg_is("SIP_CONFIG_MODE", "SINGLE_MODE"))
      key = "SIP_PHONE_NUMBER";
    else if (syscfg_is("SIP_CONFIG_MODE", "LINE_MODE"))
      key = "SIP_CONTACT" + std::to_string(line) + "_DIAL_DIGITS";
  } else if (syscfg_is("H323_CONFIG_MODE", "SINGLE_MODE")) {
    key = "H323_PHONE_NUM";
  } else if (syscfg_is("H323_CONFIG_MODE", "LINE_MODE")) {
    key = "H323_LINE" + std::to_string(line + 1) + "_NUMBER";
  } else {
    constexpr int groups = 8;
    for (int g = 1; g <= groups && !key; ++g)
      if (setting_is(get_syscfg("H323_L%d_IN_G%d", line + 1, g), "1"))
        key = "H323_GROUP" + std::to_string(g) + "_NUMBER";
  }
  if (!key) return std::nullopt;
  DEBUG_LOG(log_message, "getsyscfg %s", key->c_str());
  auto number = platform::getsyscfg(*key);
  if (!number) return std::nullopt;
  number->resize(std::min(number->size(), dial_number_max));
  if (pound) number->push_back('#');
  DEBUG_LOG(log_message, "channel id=%d %s", line, number->c_str());
  return number;
}

}  // namespace portd
