#include "portd/core/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/store.h"
#include "platform/system.h"
#include "portd/core/channel.h"

namespace portd {

namespace {

bool timezone_applied = false;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) ==
                  std::toupper(static_cast<unsigned char>(b));
         });
}

std::optional<std::string> get_syscfg(const char* format, ...) {
  char key[syscfg_key_max + 2];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(key, sizeof key, format, args);
  va_end(args);
  // A cut name would be another key.
  if (n < 0 || static_cast<std::size_t>(n) > syscfg_key_max) return std::nullopt;
  return platform::getsyscfg(std::string_view(key, static_cast<std::size_t>(n)));
}

bool setting_is(const std::optional<std::string>& setting, std::string_view value) {
  return setting && *setting == value;
}

bool syscfg_is(std::string_view key, std::string_view value) {
  return setting_is(platform::getsyscfg(key), value);
}

long to_number(std::string_view text, int base) {
  const std::string copy(text);
  errno = 0;
  return std::strtol(copy.c_str(), nullptr, base);
}

long setting_number(std::string_view key, std::string_view value, long fallback, int base) {
  if (value.empty()) return 0;
  const auto form = base == 10 ? common::number_form::decimal : common::number_form::any_base;
  if (const auto number = common::read_number(value, form)) return *number;
  name_bad_number(key, value, "using " + std::to_string(fallback));
  return fallback;
}

void name_bad_number(std::string_view key, std::string_view value, std::string_view instead,
                     std::string_view expected) {
  if (!common::first_sight(key, value)) return;
  const std::string line = common::bad_number(key, value, expected, instead);
  DEBUG_LOG(framework::log_message, "%s", line.c_str());
}

long key_number(std::string_view key, long fallback, int base) {
  const auto value = platform::getsyscfg(key);
  if (!value || value->empty()) return fallback;
  return setting_number(key, *value, fallback, base);
}

int pound_key_as_digit() { return syscfg_is("POUND_KEY_AS_DIGIT", "1"); }

int is_sip_p2p() { return syscfg_is("SIP_P2P_ENABLE", "1") && syscfg_is("ENDPOINT_TYPE", "SIP"); }

int is_h323_group_mode() {
  return syscfg_is("ENDPOINT_TYPE", "H323") && syscfg_is("H323_CONFIG_MODE", "GROUP_MODE");
}

int ivr_enable() { return syscfg_is("IVR_ENABLE", "1"); }

int inband_dtmf() {
  if (syscfg_is("ENDPOINT_TYPE", "SIP")) return syscfg_is("INBAND_DTMF", "1");
  return syscfg_is("H323_INBAND_DTMF", "1");
}

int df_pstn(const portd_channel& channel) {
  return !syscfg_is("FXO_MODE", "FXO") && setting_is(get_syscfg("L%d_DFC", channel.id + 1), "PSTN");
}

int func_disable(std::string_view key) { return syscfg_is(key, "0"); }

std::string get_fxs_dial_plan(int line, std::size_t size) {
  const auto map = get_syscfg("S%d_DIGIT_MAP", line + 1);
  if (!map) return {};
  return map->substr(0, size);
}

void get_predial(int, std::string&) {}

int is_ipaddr(std::string_view text) {
  return std::ranges::count_if(text, [](char c) { return c == '.' || c == '*'; }) == 3;
}

caller_id parse_cid(std::string_view text) {
  caller_id cid;
  const std::string_view fields = text.substr(0, text.find(')'));
  const std::size_t comma = fields.find(',');
  cid.number = fields.substr(0, std::min(comma, cid_field_max));
  // sipua does not escape commas in a display name, so the name is all after the first comma.
  if (comma != std::string_view::npos) cid.name = fields.substr(comma + 1, cid_field_max);
  return cid;
}

std::string_view chop(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

void reset_timezone() { timezone_applied = false; }

void set_timezone() {
  if (timezone_applied) return;
  auto tz = platform::getsyscfg("TZ");
  if (!tz) return;
  if (const auto plus = tz->find('+'); plus != std::string::npos)
    (*tz)[plus] = '-';
  else if (const auto minus = tz->find('-'); minus != std::string::npos)
    (*tz)[minus] = '+';
  platform::set_time_zone(*tz);
  timezone_applied = true;
}

std::string gettime(std::time_t time) {
  set_timezone();
  const std::time_t when = time == 0 ? std::time(nullptr) : time;
  std::tm local{};
  localtime_r(&when, &local);
  char text[32];
  const std::size_t n =
      std::strftime(text, sizeof text, time == 0 ? "%m%d%H%M" : "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

void killall(std::string_view name, int sig) {
  if (platform::signal_by_name(name, sig) < 0)
    DEBUG_LOG(framework::log_message, "cannot open /proc");
}

void get_ip_addr(portd_channel& channel, std::string_view interface, const char* language) {
  std::optional<std::string> address;
  if (starts_with_nocase(interface, "eth0") && interface.size() == 4) {
    address = platform::getsyscfg("@ppp0_ip");
    if (!address) {
      if (const auto lan = platform::getsyscfg("LAN_PORT_DEV"))
        address = get_syscfg("@%s_ip", lan->c_str());
    }
  } else {
    address = platform::getsyscfg("@eth1_ip");
  }
  std::string text = address ? address->substr(0, 31) : "0";
  if (language)
    channel.dsp_audio.language = std::string(language).substr(0, language_size - 1);
  else
    channel.dsp_audio.language =
        platform::getsyscfg("LANG").value_or("").substr(0, language_size - 1);
  channel.dsp_audio.dsp_play_digit(text);
}

long reload_dsp(int hw) {
  const long count = key_number("AUTO_RELOAD_COUNT", 0);
  if (count < 1) return count;
  const std::string argv[] = {"reload_dsp", std::to_string(hw)};
  return platform::start_program(platform::system_path("/usr/bin/reload_dsp"), argv);
}

namespace {

// Commands whose arguments are secrets: a SIM PIN (and a new one), and a key sent in a call,
// which may be a PIN asked for by the far end.
struct masked_command {
  std::string_view command;
  std::string_view shown;
};
constexpr masked_command masked_commands[] = {{"AT+CPIN", "****"}, {"AT+VTS", "<key>"}};
constexpr std::string_view key_text = "DTMF";

std::string mask_arguments(std::string out, const masked_command& masked) {
  for (std::size_t at = 0; at + masked.command.size() <= out.size(); ++at) {
    if (!starts_with_nocase(std::string_view(out).substr(at), masked.command)) continue;
    const std::size_t args = at + masked.command.size();
    if (args < out.size() && out[args] == '=') {
      // The arguments run to the end of the command.
      const std::size_t end = out.find(';', args);
      out.replace(args + 1, (end == std::string::npos ? out.size() : end) - args - 1, masked.shown);
    }
    at = args;
  }
  return out;
}

}  // namespace

std::string log_masked(std::string_view text) {
  // "DTMF 5": a key of the call, from sipua or voxd.
  if (text.starts_with(key_text)) return std::string(key_text) + " <key>";
  std::string out(text);
  for (const auto& masked : masked_commands) out = mask_arguments(std::move(out), masked);
  return out;
}

}  // namespace portd
