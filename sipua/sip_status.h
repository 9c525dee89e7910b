#pragma once

// The SIP answers that this agent tells apart by their number.
namespace sipua::sip_status {

inline constexpr int ok = 200;
inline constexpr int unauthorized = 401;
inline constexpr int forbidden = 403;
inline constexpr int method_not_allowed = 405;
inline constexpr int proxy_authentication_required = 407;
inline constexpr int conflict = 409;
inline constexpr int interval_too_brief = 423;
inline constexpr int call_does_not_exist = 481;

// A server and a proxy ask for credentials alike, and are answered alike.
constexpr bool is_challenge(int status) {
  return status == unauthorized || status == proxy_authentication_required;
}

}  // namespace sipua::sip_status
