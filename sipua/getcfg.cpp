// Where configuration keys come from, and the SIP timer keys that are always read from the store.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/store.h"
#include "sipua/osip-additions/stack.h"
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

namespace {

// A key as an unsigned number in decimal, "0x" hexadecimal or leading-0 octal; none when the key
// is unset or empty. Text that is no number reads as 0, as the range checks then expect.
std::optional<std::uint64_t> store_number(const char* key) {
  const auto value = platform::getsyscfg(key);
  if (!value || value->empty()) return std::nullopt;
  return std::strtoull(value->c_str(), nullptr, 0);
}

// A key in seconds, as milliseconds when in [low, high] seconds, else the fallback; in 64 bits
// so that a huge value cannot wrap into the range.
std::optional<std::int64_t> seconds_key(const char* key, std::uint64_t low, std::uint64_t high,
                                        std::int64_t fallback_ms) {
  const auto seconds = store_number(key);
  if (!seconds) return std::nullopt;
  if (*seconds < low || *seconds > high) return fallback_ms;
  return static_cast<std::int64_t>(*seconds * 1000);
}

constexpr std::uint64_t no_limit = INT64_MAX / 1000;

}  // namespace

void set_osip_default_value(settings& out) {
  using ms = std::chrono::milliseconds;
  const ms unset{-1};  // leaves the stack's own value

  ms t1 = unset, t2 = unset, non_invite = unset, invite = unset;
  if (const auto v = store_number("RETRANSMIT_T1")) t1 = ms(*v >= 200 && *v <= 2000 ? *v : 500);
  if (const auto v = store_number("RETRANSMIT_T2")) t2 = ms(*v >= 2000 && *v <= 8000 ? *v : 4000);
  if (const auto v = seconds_key("NON_INVITE_TS_EXP", 2, 180, 32000)) non_invite = ms(*v);
  if (const auto v = seconds_key("INVITE_TS_EXP", 5, 360, 180000)) invite = ms(*v);
  if (const auto v = seconds_key("UNANSWER_EXP", 32, 600, 32000)) out.unanswer_exp = ms(*v);
  if (const auto v = seconds_key("UNANSWER_FW_EXP", 5, 600, 30000)) out.unanswer_fw_exp = ms(*v);
  if (const auto v = seconds_key("CALLEE_UNANSWER_EXP", 16, no_limit, 0))
    out.caller_drop_call_exp = ms(*v);
  if (platform::getsyscfg("SIP_MSG_POUND_AS_POUND") == "1") set_osip_pound_as_alphanum(true);
  if (const auto v = seconds_key("SIP_KEEPALIVE_INTERVAL", 1, 600, 10000))
    out.keepalive_exp = std::chrono::duration_cast<std::chrono::seconds>(ms(*v));

  set_osip_timer_value(t1, t2, non_invite, invite);
}

}  // namespace sipua
