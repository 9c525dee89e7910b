// The stack's behaviour that we set or add around it: timer lengths, literal "#", serialising
// without Route and in our header order, binary-safe bodies, checked parsing, and the wait until
// the stack has work.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <chrono>
#include <span>
#include <string>
#include <string_view>

namespace sipua {

struct osip_timer_values {
  std::chrono::milliseconds t1{500}, t2{4000}, non_invite_timeout{32000}, invite_timeout{32000};
};
// Each value above 0 replaces its setting.
void set_osip_timer_value(std::chrono::milliseconds t1, std::chrono::milliseconds t2,
                          std::chrono::milliseconds non_invite_timeout,
                          std::chrono::milliseconds invite_timeout);
// Prints the settings in force on standard output. Apart from setting them, so that a program
// asked only for its usage prints nothing else.
void print_osip_timer_value();
const osip_timer_values& osip_timer_value();
// Sets timers A, B, D, E, F, G, H, I and K of a transaction just created from the settings.
// Over UDP it also starts our own count of timer E in the transaction's reserved6 slot, which
// belongs to these additions.
void apply_osip_timers(osip_transaction_t& transaction);
// Timer E's next length while trying: doubled, at most T2.
std::chrono::milliseconds osip_nict_timeout_e_event(std::chrono::milliseconds previous);
// For the send callback: the stack doubles timer E up to a fixed 4 s before it retransmits;
// this puts our T1/T2 doubling in its place (and 4 s once a provisional answer came).
void osip_nict_adjust_timer_e(osip_transaction_t& transaction);

// With the flag, "#" is written unescaped in URIs; it is never cleared.
bool set_osip_pound_as_alphanum(bool literal);
bool osip_is_alphanum(char c);

// Serialises the message: -1 without From or To. Route headers are left out when asked.
// Headers come in the order Via, Record-Route, Route, From, To, Call-ID, CSeq, Contact, the
// authentication headers, the others as they are, Allow, Content-Type ... Accept-Language,
// Content-Length. The text may hold a binary body: its length is out.size().
int osip_message_to_str_route(osip_message_t& message, std::string& out, bool omit_route);
inline int osip_message_to_str(osip_message_t& message, std::string& out) {
  return osip_message_to_str_route(message, out, false);
}
// For a message whose body is one 4-byte telephone event (whose first byte may be zero): always
// serialised anew; -1 without body or Content-Length, or when the body is not 4 bytes.
inline constexpr std::size_t telephone_event_size = 4;
int osip_message_to_str2_route(osip_message_t& message, std::string& out, bool omit_route);
inline int osip_message_to_str2(osip_message_t& message, std::string& out) {
  return osip_message_to_str2_route(message, out, false);
}
// A body of any bytes, copied exactly; 0, or -1.
int osip_message_set_body2(osip_message_t& message, std::span<const char> bytes);
// Parses a received datagram into a new message that the caller then owns (message is set to
// it; a message passed in is freed first). -1, with message null, for text the parser rejects
// and for a message that lacks Via, From, To, Call-ID or CSeq, or its start line's parts.
int osip_message_parse2(osip_message_t*& message, std::span<const char> text);
// Parses an SDP body into a message set up by the caller: 0, or -1. The stack's SDP parser may
// step past the end of its text (an "m=" line of three fields ended by a bare line feed is
// enough), so it reads a copy with zero bytes behind it; a body holding a zero byte ends there
// for it, as it always has.
int sdp_message_parse2(sdp_message_t& sdp, std::string_view body);
// 1 when both texts contain the pattern, else 0.
int str_n_cmp(std::string_view a, std::string_view b, std::string_view pattern);

// Milliseconds until the stack has work: 0 while any transaction holds a queued event, the
// stack's next timer otherwise, and never more than the cap.
int osip_next_timeout(osip_t& stack, int cap_ms);

}  // namespace sipua
