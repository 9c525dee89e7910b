/*
 * Selects the kind of RTP transport at start-up and offers two helpers that use the program's
 * options. rtp_transport_init looks the type up in the table from kinds(), runs that kind's
 * preparation and, if it succeeds, publishes the constructor in rtp_transport_factory.
 * rtp_port_next walks a port list one candidate per call, with its place kept in the caller's
 * cursor. rtp_set_sock_priority applies the configured priority and type of service to a socket.
 */
#include "voxd/transports/rtp_transport.h"

#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/options.h"
#include "voxd/transports/portfwd_transport.h"
#include "voxd/transports/relay_transport.h"
#include "voxd/transports/stun_transport.h"
#include "voxd/transports/udp_transport.h"

namespace voxd {

rtp_transport_constructor rtp_transport_factory = nullptr;

namespace {

constexpr int default_sock_priority = 6;

// The kinds other than UDP are added by their own modules before start-up selects one.
std::array<rtp_transport_kind, 4>& kinds() {
  static std::array<rtp_transport_kind, 4> table{
      rtp_transport_kind{nullptr, create_rtpudp_transport},
      rtp_transport_kind{[](int) { return rtppfw_init(); }, create_rtppfw_transport},
      rtp_transport_kind{[](int count) {
                           // The server list has to exist before the sessions, because each
                           // session starts binding its relays as soon as it is created.
                           return relay_socket_init() == 0 ? rtprelay_session_manager_init(count)
                                                           : -1;
                         },
                         create_rtprelay_transport},
      rtp_transport_kind{[](int count) {
                           return rtpstun_init_server() == 0 ? rtpstun_session_manager_init(count)
                                                             : -1;
                         },
                         create_rtpstun_transport}};
  return table;
}

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ',' ||
         c == ';' || c == ':';
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base used here, so the digit loop stops at this character.
  return 99;
}

// A number in C notation (decimal, 0x hexadecimal, leading-0 octal) at position; nullopt when
// no digit is there. Values beyond any port are clamped, so they fail to bind rather than wrap.
std::optional<long> parse_number(std::string_view text, std::size_t& position) {
  constexpr long clamp = 1L << 20;
  std::size_t at = position;
  int base = 10;
  if (at < text.size() && text[at] == '0') {
    base = 8;  // the 0 itself is read as an octal digit
    // The prefix counts only with a hexadecimal digit behind it: "0x1F90" gives 8080, while "0x"
    // alone gives 0 and stops at the x.
    if (at + 2 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
        digit_value(text[at + 2]) < 16) {
      base = 16;
      at += 2;
    }
  }
  const std::size_t first = at;
  long value = 0;
  while (at < text.size() && digit_value(text[at]) < base) {
    // Clamping at every digit keeps the value at or below 1048576, so the next multiplication
    // cannot overflow however long the number is.
    value = std::min(clamp, value * base + digit_value(text[at]));
    ++at;
  }
  // position is written only on success, so a failed parse leaves the caller at the same
  // character.
  if (at == first) return std::nullopt;
  position = at;
  return value;
}

}  // namespace

void rtp_transport_add_kind(transport_type type, rtp_transport_kind kind) {
  const auto index = static_cast<std::size_t>(type);
  if (index < kinds().size()) kinds()[index] = kind;
}

int rtp_transport_init(int type, int count) {
  if (type < 0 || static_cast<std::size_t>(type) >= kinds().size()) {
    std::fprintf(stderr, "unknown arg: %d\n", type);
    return -1;
  }
  const rtp_transport_kind& kind = kinds()[static_cast<std::size_t>(type)];
  if (kind.construct == nullptr) return -1;
  // Preparation comes before the assignment, so a failure leaves the factory as it was.
  if (kind.prepare != nullptr && kind.prepare(count) < 0) return -1;
  rtp_transport_factory = kind.construct;
  return 0;
}

void rtp_transport_set_constructor(rtp_transport_constructor constructor) {
  rtp_transport_factory = constructor;
}

// previous matters only inside a range. For "5000-5005,6000" the calls give 5000, 5002 and 5004;
// then 5006 passes the end, the range is dropped, and 6000 and -1 follow. Pass the same text on
// each call, as the cursor holds a position in it.
long rtp_port_next(long previous, rtp_port_cursor& cursor, std::string_view text) {
  if (cursor.range_end) {
    if (previous + 2 <= *cursor.range_end) return previous + 2;
    cursor.range_end.reset();
  }
  while (cursor.position < text.size() && is_separator(text[cursor.position])) ++cursor.position;
  const auto first = parse_number(text, cursor.position);
  if (!first) return -1;
  if (cursor.position < text.size() && text[cursor.position] == '-') {
    std::size_t after_dash = cursor.position + 1;
    const auto last = parse_number(text, after_dash);
    if (!last) return -1;
    cursor.position = after_dash;
    // The first port is returned without comparing it to the end, so "6000-5000" yields 6000 once.
    cursor.range_end = *last;
  }
  return *first;
}

long rtp_port_next(long previous, rtp_port_cursor& cursor) {
  if (!cursor.text) {
    const auto option = framework::app_getopt("rtp-port");
    // The cursor's text stays unset here, so a later call looks the option up again.
    if (!option) return 0;
    std::string_view value = *option;
    while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
    // The cursor keeps its own copy, so the walk continues over the same text whatever happens to
    // the option.
    cursor.text.emplace(value);
    cursor.position = 0;
  }
  return rtp_port_next(previous, cursor, *cursor.text);
}

void rtp_set_sock_priority(int fd) {
  // Numbers as strtol reads them, in any base; one that is none leaves the setting unset.
  constexpr auto form = common::number_form::any_base;
  const int priority =
      framework::app_getopt_int("rtp-priority", form).value_or(default_sock_priority);
  (void)::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
  if (const auto tos = framework::app_getopt_int("rtp-tos", form)) {
    const int value = *tos;
    (void)::setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
  }
}

}  // namespace voxd
