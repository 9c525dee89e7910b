#include "sipua/osip-additions/stack.h"

#include <osip2/osip_fifo.h>
#include <osip2/osip_time.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sipua/settings.h"

namespace sipua {

namespace {

using std::chrono::milliseconds;

osip_timer_values timer_values;
bool pound_as_alphanum = false;

// Lengths the stack uses that are not ours to configure.
constexpr int timer_d_unreliable = 32000;
constexpr int timer_h_length = 32000;
constexpr int timer_i_unreliable = 5000;
constexpr int timer_k_unreliable = 5000;
constexpr milliseconds timer_e_proceeding{4000};

int to_int(milliseconds ms) { return static_cast<int>(ms.count()); }

// Reliable transports have no retransmission timers. The transaction keeps its top Via from
// the start, before its request is even sent.
bool reliable(const osip_transaction_t& t) {
  return t.topvia != nullptr && t.topvia->protocol != nullptr &&
         strncasecmp(t.topvia->protocol, "TCP", 3) == 0;
}

timeval due_in(int ms) {
  timeval at{};
  osip_gettimeofday(&at, nullptr);  // the stack's own clock, which is not the wall clock
  add_gettimeofday(&at, ms);
  return at;
}

// Our count of timer E lives in the transaction, so it goes with it.
void store_timer_e(osip_transaction_t& t, int ms) {
  t.reserved6 = reinterpret_cast<void*>(static_cast<std::intptr_t>(ms));
}
int stored_timer_e(const osip_transaction_t& t) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(t.reserved6));
}

// The order in which headers go out; those not named keep their order between the two groups.
constexpr std::string_view leading_headers[] = {"via",
                                                "record-route",
                                                "route",
                                                "from",
                                                "to",
                                                "call-id",
                                                "cseq",
                                                "contact",
                                                "authorization",
                                                "www-authenticate",
                                                "proxy-authenticate",
                                                "proxy-authorization"};
constexpr std::string_view trailing_headers[] = {
    "allow",      "content-type", "content-encoding", "mime-version",    "call-info",
    "alert-info", "error-info",   "accept",           "accept-encoding", "accept-language"};
constexpr int other_rank = 100, trailing_rank = 200, length_rank = 300;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int header_rank(std::string_view line) {
  std::string_view name = line.substr(0, line.find(':'));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (std::size_t i = 0; i < std::size(leading_headers); ++i)
    if (same_name(name, leading_headers[i])) return static_cast<int>(i);
  for (std::size_t i = 0; i < std::size(trailing_headers); ++i)
    if (same_name(name, trailing_headers[i])) return trailing_rank + static_cast<int>(i);
  if (same_name(name, "content-length")) return length_rank;
  return other_rank;
}

// Puts the header lines of a serialised message in our order and, when "#" is literal, writes
// it unescaped in the start line and headers. The body is left alone.
void finish_text(std::string& text) {
  const std::size_t block_end = text.find("\r\n\r\n");
  const std::size_t start_end = text.find("\r\n");
  if (block_end == std::string::npos) return;
  std::vector<std::string_view> lines;
  for (std::size_t at = start_end + 2; at < block_end + 2;) {
    const std::size_t end = text.find("\r\n", at);
    lines.push_back(std::string_view(text).substr(at, end - at));
    at = end + 2;
  }
  std::stable_sort(lines.begin(), lines.end(), [](std::string_view a, std::string_view b) {
    return header_rank(a) < header_rank(b);
  });
  std::string head = text.substr(0, start_end + 2);
  for (std::string_view line : lines) head.append(line).append("\r\n");
  if (pound_as_alphanum) {
    for (std::size_t at = head.find("%23"); at != std::string::npos; at = head.find("%23", at))
      head.replace(at, 3, "#");
  }
  text = head + text.substr(block_end + 2);
}

bool complete(const osip_message_t& m) {
  osip_via_t* via = nullptr;
  if (osip_message_get_via(&m, 0, &via) < 0 || via == nullptr || via->host == nullptr ||
      via->protocol == nullptr || via->version == nullptr)
    return false;
  if (m.from == nullptr || m.from->url == nullptr || m.to == nullptr || m.to->url == nullptr)
    return false;
  if (m.call_id == nullptr || m.call_id->number == nullptr) return false;
  if (m.cseq == nullptr || m.cseq->number == nullptr || m.cseq->method == nullptr) return false;
  if (m.sip_method != nullptr) return m.req_uri != nullptr && m.sip_version != nullptr;
  return m.status_code >= 100 && m.status_code <= 699;
}

}  // namespace

void set_osip_timer_value(milliseconds t1, milliseconds t2, milliseconds non_invite_timeout,
                          milliseconds invite_timeout) {
  if (t1.count() > 0) timer_values.t1 = t1;
  if (t2.count() > 0) timer_values.t2 = t2;
  if (non_invite_timeout.count() > 0) timer_values.non_invite_timeout = non_invite_timeout;
  if (invite_timeout.count() > 0) timer_values.invite_timeout = invite_timeout;
}

void print_osip_timer_value() {
  std::printf("t1=%d t2=%d iv_ts=%d non_iv_ts=%d\n", to_int(timer_values.t1),
              to_int(timer_values.t2), to_int(timer_values.invite_timeout),
              to_int(timer_values.non_invite_timeout));
  std::fflush(stdout);
}

const osip_timer_values& osip_timer_value() { return timer_values; }

void apply_osip_timers(osip_transaction_t& t) {
  const int t1 = to_int(timer_values.t1);
  const bool unreliable = !reliable(t);
  if (t.ctx_type == ICT && t.ict_context != nullptr) {
    osip_ict_t& ict = *t.ict_context;
    if (unreliable) {
      ict.timer_a_length = t1;
      ict.timer_a_start = due_in(t1);
      ict.timer_d_length = timer_d_unreliable;
    }
    ict.timer_b_length = to_int(timer_values.invite_timeout);
    ict.timer_b_start = due_in(ict.timer_b_length);
  } else if (t.ctx_type == NICT && t.nict_context != nullptr) {
    osip_nict_t& nict = *t.nict_context;
    if (unreliable) {
      // The stack starts timer E from this length when it first sends.
      nict.timer_e_length = t1;
      nict.timer_k_length = timer_k_unreliable;
      store_timer_e(t, t1);
    }
    nict.timer_f_length = to_int(timer_values.non_invite_timeout);
    nict.timer_f_start = due_in(nict.timer_f_length);
  } else if (t.ctx_type == IST && t.ist_context != nullptr) {
    osip_ist_t& ist = *t.ist_context;
    if (unreliable) {
      ist.timer_g_length = t1;
      ist.timer_i_length = timer_i_unreliable;
    }
    ist.timer_h_length = timer_h_length;
  }
}

milliseconds osip_nict_timeout_e_event(milliseconds previous) {
  return std::min(previous * 2, timer_values.t2);
}

void osip_nict_adjust_timer_e(osip_transaction_t& t) {
  if (t.ctx_type != NICT || t.nict_context == nullptr) return;
  const int ours = stored_timer_e(t);
  if (ours <= 0) return;  // reliable, or made without our timers
  int next;
  if (t.state == NICT_TRYING) {
    next = to_int(osip_nict_timeout_e_event(milliseconds(ours)));
  } else if (t.state == NICT_PROCEEDING) {
    next = to_int(timer_e_proceeding);
  } else {
    return;  // the first send, which starts timer E from the length we set
  }
  store_timer_e(t, next);
  t.nict_context->timer_e_length = next;
  t.nict_context->timer_e_start = due_in(next);
}

bool set_osip_pound_as_alphanum(bool literal) {
  if (literal) pound_as_alphanum = true;
  return literal;
}

bool osip_is_alphanum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || (c == '#' && pound_as_alphanum);
}

int osip_message_to_str_route(osip_message_t& message, std::string& out, bool omit_route) {
  if (message.to == nullptr || message.from == nullptr) return -1;
  // The stored Route list is detached, not changed, so a later send still carries it.
  osip_list_t routes = message.routes;
  if (omit_route) {
    osip_list_init(&message.routes);
    osip_message_force_update(&message);
  }
  char* text = nullptr;
  size_t length = 0;
  const int result = ::osip_message_to_str(&message, &text, &length);
  if (omit_route) {
    message.routes = routes;
    osip_message_force_update(&message);  // the cached text lacks the routes
  }
  if (result != 0 || text == nullptr) {
    if (text != nullptr) osip_free(text);
    return -1;
  }
  out.assign(text, length);
  osip_free(text);
  finish_text(out);
  return 0;
}

int osip_message_to_str2_route(osip_message_t& message, std::string& out, bool omit_route) {
  if (osip_list_size(&message.bodies) == 0 || message.content_length == nullptr) return -1;
  // The stack keeps its last text as a C string, which a zero byte of the event would cut.
  osip_message_force_update(&message);
  if (osip_message_to_str_route(message, out, omit_route) != 0) return -1;
  const std::size_t head = out.find("\r\n\r\n");
  if (head == std::string::npos || out.size() != head + 4 + telephone_event_size) return -1;
  return 0;
}

int osip_message_set_body2(osip_message_t& message, std::span<const char> bytes) {
  if (::osip_message_set_body(&message, bytes.data(), bytes.size()) != 0) return -1;
  osip_message_force_update(&message);
  return 0;
}

int osip_message_parse2(osip_message_t*& message, std::span<const char> text) {
  static const bool parser_ready = (parser_init(), true);
  (void)parser_ready;
  if (message != nullptr) osip_message_free(message);
  message = nullptr;
  osip_message_t* parsed = nullptr;
  if (text.empty() || osip_message_init(&parsed) != 0) return -1;
  if (osip_message_parse(parsed, text.data(), text.size()) != 0 || !complete(*parsed)) {
    osip_message_free(parsed);
    return -1;
  }
  if (parsed->content_length == nullptr) {
    const int bodies = osip_list_size(&parsed->bodies);
    const auto* body =
        bodies == 1 ? static_cast<osip_body_t*>(osip_list_get(&parsed->bodies, 0)) : nullptr;
    if (bodies == 0 || body != nullptr) {
      const std::string length = std::to_string(body != nullptr ? body->length : 0);
      osip_message_set_content_length(parsed, length.c_str());
    }
  }
  message = parsed;
  return 0;
}

int sdp_message_parse2(sdp_message_t& sdp, std::string_view body) {
  constexpr std::size_t overrun_room = 8;
  std::string text(body);
  text.append(overrun_room, '\0');
  return sdp_message_parse(&sdp, text.c_str()) == 0 ? 0 : -1;
}

int str_n_cmp(std::string_view a, std::string_view b, std::string_view pattern) {
  if (a.data() == nullptr || b.data() == nullptr || pattern.empty()) return 0;
  return a.find(pattern) != std::string_view::npos && b.find(pattern) != std::string_view::npos;
}

int osip_next_timeout(osip_t& stack, int cap_ms) {
  // The stack's own estimate ignores events already queued on a transaction.
  for (osip_list_t* list : {&stack.osip_ict_transactions, &stack.osip_nict_transactions,
                            &stack.osip_ist_transactions, &stack.osip_nist_transactions}) {
    osip_list_iterator_t it;
    for (auto* t = static_cast<osip_transaction_t*>(osip_list_get_first(list, &it)); t != nullptr;
         t = static_cast<osip_transaction_t*>(osip_list_get_next(&it)))
      if (t->transactionff != nullptr && osip_fifo_size(t->transactionff) > 0) return 0;
  }
  timeval left{};
  osip_timers_gettimeout(&stack, &left);
  const std::int64_t ms = static_cast<std::int64_t>(left.tv_sec) * 1000 +
                          static_cast<std::int64_t>(left.tv_usec) / 1000;
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, std::max(cap_ms, 0)));
}

}  // namespace sipua
