// Where configuration keys come from, and the SIP timer keys that are always read from the store.
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/store.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/runtime/log.h"
#include "sipua/settings.h"

namespace sipua {

std::optional<std::string> getcfg(const std::string& key) {
  switch (config().syscfg) {
    case syscfg_type::environment:
      if (const char* value = std::getenv(key.c_str())) return std::string(value);
      return std::nullopt;
    case syscfg_type::store:
      return platform::getsyscfg(key);
    case syscfg_type::none:
      break;
  }
  return std::nullopt;
}

void bad_setting(std::string_view name, std::string_view text, std::string_view expected,
                 std::string_view instead) {
  notice("%s", common::bad_number(name, text, expected, instead).c_str());
}

namespace {

std::string using_value(int value) { return "using " + std::to_string(value); }

}  // namespace

int setting_number(std::string_view name, std::string_view text, int fallback,
                   common::number_form form) {
  if (const auto value = common::read_number(text, form)) return *value;
  bad_setting(name, text, common::a_number, using_value(fallback));
  return fallback;
}

int setting_port(std::string_view name, std::string_view text, int fallback) {
  if (const auto port = common::read_port(text, common::number_form::decimal)) return *port;
  bad_setting(name, text, common::a_port, using_value(fallback));
  return fallback;
}

std::string setting_address(std::string_view name, std::string_view text, int default_port) {
  if (common::read_address_port(text, default_port)) return std::string(text);
  // Trunk lists are read for each account: the same text is named once.
  if (common::first_sight(name, text))
    bad_setting(name, text, common::a_host_port, "using port " + std::to_string(default_port));
  return std::string(text.substr(0, text.find(':'))) + ':' + std::to_string(default_port);
}

int address_port(std::string_view address, int fallback) {
  return common::read_address_port(address, fallback).value_or(fallback);
}

namespace {

// A timer key and the range it must lie in, in its own unit; a value outside it, or one that is
// no number, gives `otherwise`.
struct timer_key {
  const char* name;
  int low, high, otherwise;
};

// The key's value, in its unit, as an unsigned number in decimal, "0x" hexadecimal or leading-0
// octal; none when the key is unset or empty, which leaves the setting as it was.
std::optional<int> timer_value(const timer_key& key) {
  const auto text = platform::getsyscfg(key.name);
  if (!text || text->empty()) return std::nullopt;
  const int value = setting_number(key.name, *text, key.otherwise, common::number_form::any_base);
  if (value < key.low || value > key.high) return key.otherwise;
  return value;
}

// "16 and more": every int of seconds still fits the milliseconds of the settings.
constexpr int no_limit = INT_MAX;

}  // namespace

void set_osip_default_value(settings& out) {
  using ms = std::chrono::milliseconds;
  using seconds = std::chrono::seconds;
  const ms unset{-1};  // leaves the stack's own value

  ms t1 = unset, t2 = unset, non_invite = unset, invite = unset;
  if (const auto v = timer_value({"RETRANSMIT_T1", 200, 2000, 500})) t1 = ms(*v);
  if (const auto v = timer_value({"RETRANSMIT_T2", 2000, 8000, 4000})) t2 = ms(*v);
  if (const auto v = timer_value({"NON_INVITE_TS_EXP", 2, 180, 32})) non_invite = seconds(*v);
  if (const auto v = timer_value({"INVITE_TS_EXP", 5, 360, 180})) invite = seconds(*v);
  if (const auto v = timer_value({"UNANSWER_EXP", 32, 600, 32})) out.unanswer_exp = seconds(*v);
  if (const auto v = timer_value({"UNANSWER_FW_EXP", 5, 600, 30}))
    out.unanswer_fw_exp = seconds(*v);
  if (const auto v = timer_value({"CALLEE_UNANSWER_EXP", 16, no_limit, 0}))
    out.caller_drop_call_exp = seconds(*v);
  if (platform::getsyscfg("SIP_MSG_POUND_AS_POUND") == "1") set_osip_pound_as_alphanum(true);
  if (const auto v = timer_value({"SIP_KEEPALIVE_INTERVAL", 1, 600, 10}))
    out.keepalive_exp = seconds(*v);

  set_osip_timer_value(t1, t2, non_invite, invite);
}

}  // namespace sipua
