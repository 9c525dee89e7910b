#include "sipua/transport.h"

#include <arpa/inet.h>
#include <regex.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "common/stun.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/callback.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/relay.h"
#include "sipua/retransmit.h"
#include "sipua/runtime/log.h"
#include "sipua/settings.h"
#include "sipua/transport_crypt.h"

namespace sipua {

namespace {

using namespace std::chrono_literals;

constexpr int default_stun_port = 3478;
constexpr int default_sip_port = 5060;
constexpr auto stun_refresh = 30000ms;

// Some softphones answer a rejected call with a 486 or CANCEL that we must not take as ours.
constexpr const char* gs_spam_pattern =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] *[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn]"
    "[Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu]"
    "[Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|"
    "[Bb][Yy][Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2";

bool g_stun_ok = false;
unsigned long refused_datagrams = 0;  // by the signalling cipher, since start

// Without REG_NEWLINE a dot also matches the line ends, so one pattern spans the headers.
class spam_expression {
 public:
  explicit spam_expression(const char* pattern) {
    ok_ = regcomp(&expression_, pattern, REG_EXTENDED | REG_NOSUB) == 0;
  }
  ~spam_expression() {
    if (ok_) regfree(&expression_);
  }
  spam_expression(const spam_expression&) = delete;
  spam_expression& operator=(const spam_expression&) = delete;
  bool ok() const { return ok_; }
  bool matches(const std::string& text) const {
    return ok_ && regexec(&expression_, text.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t expression_{};
  bool ok_ = false;
};

std::unique_ptr<spam_expression> g_spam_expression;

std::string dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// The STUN server's address, when it is known: dotted, or a name the resolver has seen.
std::optional<sockaddr_in> stun_server_address(app& a) {
  const std::string& text = a.phone.stun_server;
  const auto colon = text.find(':');
  const std::string host = text.substr(0, colon);
  const int port = address_port(text, default_stun_port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_aton(host.c_str(), &address.sin_addr) == 0) {
    const auto found = a.resolver.lookup(host);
    if (!found) return std::nullopt;
    address.sin_addr = *found;
  }
  return address;
}

bool complete(const osip_message_t& m) {
  return m.from != nullptr && m.to != nullptr && m.call_id != nullptr && m.cseq != nullptr &&
         m.cseq->method != nullptr && m.cseq->number != nullptr && osip_list_size(&m.vias) > 0 &&
         (m.status_code != 0 || m.sip_method != nullptr);
}

void nat_rewrite(osip_message_t& m, const sockaddr_in& source) {
  const std::string host = dotted(source.sin_addr);
  const std::string port = std::to_string(ntohs(source.sin_port));
  if (m.status_code == 0) {
    osip_via_t* via = nullptr;
    if (osip_message_get_via(&m, 0, &via) >= 0 && via != nullptr) {
      osip_free(via->host);
      via->host = stack_copy(host);
      osip_free(via->port);
      via->port = stack_copy(port);
    }
  }
  osip_contact_t* contact = nullptr;
  if (osip_message_get_contact(&m, 0, &contact) >= 0 && contact != nullptr &&
      contact->url != nullptr) {
    osip_free(contact->url->host);
    contact->url->host = stack_copy(host);
    osip_free(contact->url->port);
    contact->url->port = stack_copy(port);
  }
  osip_message_force_update(&m);
}

// The stack makes events for what it sends; a received message gets the matching incoming type.
osip_event_t* incoming_event(osip_message_t* m) {
  osip_event_t* event = osip_new_outgoing_sipmessage(m);
  if (event == nullptr) return nullptr;
  const std::string_view method = m->sip_method != nullptr ? m->sip_method : "";
  if (m->status_code == 0)
    event->type = method == "INVITE" ? RCV_REQINVITE : method == "ACK" ? RCV_REQACK : RCV_REQUEST;
  else if (m->status_code < 200)
    event->type = RCV_STATUS_1XX;
  else if (m->status_code < 300)
    event->type = RCV_STATUS_2XX;
  else
    event->type = RCV_STATUS_3456XX;
  event->transactionid = 0;
  return event;
}

// Through a relay every datagram goes with the relay's header; its failures come back as errno.
ssize_t send_datagram(app* a, int fd, std::span<const std::uint8_t> bytes, const sockaddr* to,
                      socklen_t to_length) {
  if (a == nullptr || a->phone.relay == nullptr)
    return ::sendto(fd, bytes.data(), bytes.size(), 0, to, to_length);
  relay_client& relay = *a->phone.relay;
  const int sent =
      relay_sendto(relay, bytes, 0, reinterpret_cast<const sockaddr_in*>(to), to_length);
  if (sent < 0) errno = relay_get_last_error(relay);
  return sent;
}

// MSG_TRUNC reports the datagram's real size, so one that outgrows the buffer is seen. A relay
// keepalive, or a datagram from anyone but the relay, reads as EAGAIN: nothing to do.
ssize_t recv_datagram(app& a, int fd, sockaddr_in& source, socklen_t& source_length) {
  const std::span buffer(reinterpret_cast<std::uint8_t*>(a.buffer.data()), a.buffer.size() - 1);
  if (a.phone.relay == nullptr)
    return ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                      reinterpret_cast<sockaddr*>(&source), &source_length);
  relay_client& relay = *a.phone.relay;
  const int got = relay_recvfrom(relay, buffer, MSG_TRUNC, &source, &source_length);
  if (got < 0) errno = relay_get_last_error(relay) == EDOM ? EAGAIN : relay_get_last_error(relay);
  return got;
}

int live_server_transactions(osip_t& stack) {
  return osip_list_size(&stack.osip_ist_transactions) +
         osip_list_size(&stack.osip_nist_transactions);
}

// The GSM port's link, which portd binds at a fixed path.

refusal_log g_paid_line_refusals;

std::string_view host_part(std::string_view source) { return source.substr(0, source.find(':')); }

bool has_trunk_list(const phone& p) {
  for (const auto& g : p.groups)
    for (const auto& account : g->accounts)
      if (!account->trunk_gws.empty()) return true;
  return false;
}

bool has_gsm_line(const phone& p) {
  for (const auto& g : p.groups)
    for (const auto& l : g->lines)
      if (is_gsm_port_line(*l)) return true;
  return false;
}

}  // namespace

// Our servers are never turned away by the transaction cap, and only they may ask for the paid
// line unless the operator lists trunk gateways.
bool from_configured_server(app& a, const in_addr& source) {
  const auto names_source = [&](const std::string& text) {
    if (text.empty()) return false;
    const std::string host = text.substr(0, text.find(':'));
    in_addr address{};
    if (inet_aton(host.c_str(), &address) == 0) {
      const auto found = a.resolver.lookup(host);
      if (!found) return false;
      address = *found;
    }
    return address.s_addr == source.s_addr;
  };
  // Peer-to-peer without a server names our own address as server and proxy: no one vouches.
  const bool servers = config().p2p != 2;
  const phone& p = a.phone;
  if ((servers && (names_source(p.server) || names_source(p.proxy))) ||
      names_source(p.outbound_proxy))
    return true;
  for (const auto& g : p.groups)
    for (const auto& account : g->accounts)
      if ((servers && (names_source(account->server) || names_source(account->proxy))) ||
          names_source(account->outbound_proxy))
        return true;
  return false;
}

bool paid_line_admits(app& a, const alias* account, std::string_view source) {
  if (account != nullptr && !account->trunk_gws.empty()) {
    if (account->admits(source)) return true;
  } else {
    in_addr address{};
    const std::string host(host_part(source));
    if (inet_aton(host.c_str(), &address) != 0 && from_configured_server(a, address)) return true;
  }
  if (g_paid_line_refusals.first_in_a_while(host_part(source), std::chrono::steady_clock::now()))
    SIPUA_DEBUG("refused %s: only the SIP servers and the trunk gateways may use the GSM line",
                std::string(source).c_str());
  return false;
}

void log_paid_line_access(app& a) {
  if (config().p2p != 2 || !has_gsm_line(a.phone)) return;
  if (has_trunk_list(a.phone))
    SIPUA_DEBUG(
        "no SIP server: the GSM line takes calls and messages from the trunk gateways only");
  else
    SIPUA_DEBUG(
        "no SIP server and no trunk gateway (--trunk-gw): the GSM line takes no call or message "
        "from the network");
}

bool refusal_log::first_in_a_while(std::string_view address, time_point now) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const entry& e) { return e.address == address; });
  if (found != entries_.end()) {
    if (now - found->logged < refusal_log_interval) return false;
    found->logged = now;
    return true;
  }
  if (entries_.size() >= refusal_log_size)
    entries_.erase(
        std::min_element(entries_.begin(), entries_.end(),
                         [](const entry& x, const entry& y) { return x.logged < y.logged; }));
  entries_.push_back({std::string(address), now});
  return true;
}

int transport_send(ksock& entry) {
  if (entry.send_queue.empty()) return 0;
  send_buf item = std::move(entry.send_queue.front());
  entry.send_queue.pop_front();
  auto* a = static_cast<app*>(entry.data);
  // The signalling ciphers and the relay plug in here; without them the text goes as it is.
  const sockaddr* to =
      item.destination ? reinterpret_cast<const sockaddr*>(&*item.destination) : nullptr;
  const socklen_t to_length = item.destination ? sizeof(sockaddr_in) : 0;
  // Scrambled once: an interrupted send repeats the same bytes. What the cipher refused would
  // go in the clear to a server that expects it scrambled: it stays here.
  if (a != nullptr && a->phone.relay == nullptr && !transport_encrypt(a->phone, item.data)) {
    SIPUA_DEBUG("the cipher refused a datagram: dropped (%lu so far)", ++refused_datagrams);
    return 0;
  }
  for (;;) {
    const ssize_t sent = send_datagram(a, entry.descriptor, item.data, to, to_length);
    if (sent >= 0) {
      if (a != nullptr && !config().is_stun) a->phone.keepalive();
      return 0;
    }
    if (errno == EINTR) continue;  // the same bytes again
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    SIPUA_DEBUG("send error:%s", std::strerror(errno));
    return -1;
  }
}

int transport_error(ksock&) { return 0; }

bool transport_spam_compile(const char* pattern) {
  // Only --spam turns the filter on, and only at start: an expression compiled for a filter
  // that is off would hold some 20 KiB of automaton that no datagram ever runs.
  if (!config().spam_filter) {
    g_spam_expression.reset();
    return true;
  }
  g_spam_expression =
      std::make_unique<spam_expression>(pattern != nullptr ? pattern : gs_spam_pattern);
  if (g_spam_expression->ok()) return true;
  g_spam_expression.reset();
  SIPUA_DEBUG("compile spam pattern error");
  config().spam_filter = false;
  return false;
}

bool transport_spam_filter(std::string_view text) {
  if (!config().spam_filter || !g_spam_expression) return false;
  return g_spam_expression->matches(std::string(text));
}

int transport_stun_filter(app& a, std::span<const std::uint8_t> bytes, const sockaddr_in& source) {
  phone& p = a.phone;
  if (!config().is_stun || !p.stun_sent || p.stun_server.empty()) return -1;
  const auto mapped = common::stun_binding_answer(bytes, p.stun_transaction);
  if (!mapped) return -1;
  const auto server = stun_server_address(a);
  if (!server || server->sin_addr.s_addr != source.sin_addr.s_addr ||
      server->sin_port != source.sin_port)
    return -1;

  const int port = ntohs(mapped->sin_port);
  const std::string host = dotted(mapped->sin_addr);
  p.local_port = port;
  p.contact_address = port == default_sip_port ? host : host + ":" + std::to_string(port);
  if (g_stun_ok) return 0;
  if (ktimer_reset<&phone_stun>(a.timers, &p) != 0 ||
      ktimer_set<&phone_stun>(a.timers, stun_refresh, &p) != 0) {
    SIPUA_DEBUG("set timer error!");
    return -1;
  }
  if (p.message_waiting != 0)
    for (const auto& g : p.groups) g->subscriber(a.timers);
  for (const auto& g : p.groups) g->connect_voxd(a.timers);
  for (const auto& g : p.groups) g->register_all(a.timers);
  g_stun_ok = true;
  return 0;
}

int transport_recv(ksock& entry) {
  auto* a = static_cast<app*>(entry.data);
  if (a == nullptr) return -1;
  sockaddr_in source{};
  ssize_t received = 0;
  for (;;) {
    socklen_t source_length = sizeof source;
    received = recv_datagram(*a, entry.descriptor, source, source_length);
    if (received >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    SIPUA_DEBUG("recv error:%s", std::strerror(errno));
    return -1;
  }
  a->last_source = dotted(source.sin_addr) + ":" + std::to_string(ntohs(source.sin_port));
  if (static_cast<std::size_t>(received) > a->buffer.size() - 1) return 0;  // cut: dropped
  auto n = static_cast<std::size_t>(received);
  a->buffer[n] = '\0';
  // Only our own datagrams skip the cipher on the way into the relay; the far end scrambles.
  const auto clear = transport_decrypt(a->phone, a->buffer, n);
  if (!clear) return -1;
  n = *clear;
  const std::string_view text(a->buffer.data(), n);

  if (transport_spam_filter(text)) {
    SIPUA_DEBUG("message filtered by spam filter!");
    return 0;
  }
  a->phone.keepalive();
  if (transport_stun_filter(*a, {reinterpret_cast<const std::uint8_t*>(a->buffer.data()), n},
                            source) == 0) {
    SIPUA_DEBUG("recv stun msg filtered!");
    return 0;
  }

  osip_message_t* parsed = nullptr;
  if (n == 0 || osip_message_parse2(parsed, {a->buffer.data(), n}) != 0 || parsed == nullptr)
    return 0;
  if (!complete(*parsed)) {
    osip_message_free(parsed);
    return 0;
  }
  if (config().nat_fw) nat_rewrite(*parsed, source);
  // Our own repetitions and their acknowledgements are settled here, before the stack.
  if (transport_resend_filter(*a, *parsed) != 0 || transport_rerecv_filter(*a, *parsed) != 0) {
    osip_message_free(parsed);
    return 0;
  }

  osip_event_t* event = incoming_event(parsed);
  if (event == nullptr) {
    osip_message_free(parsed);
    return 0;
  }
  osip_t* stack = a->phone.stack.get();
  if (stack == nullptr) {
    osip_event_free(event);
    return 0;
  }
  if (osip_find_transaction_and_add_event(stack, event) == 0) return 0;
  // An answer to an INVITE that we gave up is a call to end, not one to ignore.
  if (event->type == RCV_STATUS_2XX) end_late_answer(a->phone, *parsed);
  if (event->type == RCV_REQINVITE || event->type == RCV_REQUEST) {
    // A request that keeps no state gets none here, and a flood cannot pile transactions up:
    // each holds its records for half a minute after it ended.
    if (answer_without_transaction(*a, *parsed)) {
      osip_event_free(event);
      return 0;
    }
    if (live_server_transactions(*stack) >= max_server_transactions &&
        !from_configured_server(*a, source.sin_addr)) {
      answer_come_back_later(*a, *parsed);
      osip_event_free(event);
      return 0;
    }
    osip_transaction_t* t = osip_create_transaction(stack, event);
    if (t != nullptr) {
      apply_osip_timers(*t);
      osip_transaction_set_your_instance(t, a);
      osip_transaction_add_event(t, event);
      return 0;
    }
  }
  osip_event_free(event);
  return 0;
}

}  // namespace sipua
