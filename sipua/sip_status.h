#pragma once

// The SIP answers that this agent tells apart by their number.
namespace sipua::sip_status {

inline constexpr int trying = 100;
inline constexpr int ringing = 180;
inline constexpr int session_progress = 183;
inline constexpr int ok = 200;
inline constexpr int moved_temporarily = 302;
inline constexpr int bad_request = 400;
inline constexpr int unauthorized = 401;
inline constexpr int forbidden = 403;
inline constexpr int not_found = 404;
inline constexpr int method_not_allowed = 405;
inline constexpr int proxy_authentication_required = 407;
inline constexpr int conflict = 409;
inline constexpr int interval_too_brief = 423;
inline constexpr int call_does_not_exist = 481;
inline constexpr int busy_here = 486;
inline constexpr int service_unavailable = 503;
inline constexpr int not_acceptable = 606;

// A server and a proxy ask for credentials alike, and are answered alike.
constexpr bool is_challenge(int status) {
  return status == unauthorized || status == proxy_authentication_required;
}

}  // namespace sipua::sip_status
