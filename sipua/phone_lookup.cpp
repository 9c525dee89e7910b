// The phone's lookups, by which the stack's callbacks find what a transaction or a message
// belongs to, and the phone's periodic work: keepalives, STUN requests, finished transactions.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "common/stun.h"
#include "sipua/app.h"
#include "sipua/callback.h"
#include "sipua/phone.h"
#include "sipua/relay.h"
#include "sipua/runtime/log.h"
#include "sipua/transfer.h"

namespace sipua {

namespace {

constexpr int default_sip_port = 5060;
constexpr int default_stun_port = 3478;
constexpr std::size_t stun_buffer_size = 1024;
constexpr std::uint8_t keepalive_bytes[] = {0x0D, 0x0A, 0x00};

// Calls fn(line) for every line, group by group; stops at the first non-null result.
template <typename Fn>
auto first_of_lines(const klist<group>& groups, Fn&& fn) -> decltype(fn(std::declval<line&>())) {
  for (const auto& g : groups)
    for (const auto& l : g->lines)
      if (auto* found = fn(*l)) return found;
  return nullptr;
}

template <typename Match>
alias* first_account(const klist<group>& groups, Match&& match) {
  for (const auto& g : groups)
    if (alias* a = g->accounts.search(match)) return a;
  SIPUA_DEBUG("alias not found!");
  return nullptr;
}

// Sends a few bytes from the SIP socket to "host[:port]", resolving a name through the resolver.
void send_to_host(app& a, std::span<const std::uint8_t> bytes, std::string_view target,
                  int default_port) {
  const auto colon = target.find(':');
  const std::string host(target.substr(0, colon));
  const int port = address_port(target, default_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_aton(host.c_str(), &to.sin_addr) != 0)
    a.sockets.sendto(a.phone.sip_socket, bytes, to);
  else
    a.sockets.dns_sendto(a.phone.sip_socket, bytes, host, static_cast<std::uint16_t>(port),
                         a.resolver);
}

}  // namespace

line* phone::search_line_by_transaction(osip_transaction_t* t) const {
  return first_of_lines(groups, [t](line& l) -> line* {
    return l.active && l.active->invite_transaction == t ? &l : nullptr;
  });
}

alias* phone::search_alias_by_transaction(osip_transaction_t* t) const {
  return first_account(groups, [t](const alias& a) {
    return a.contacts.search([t](const contact& c) { return c.register_transaction == t; }) !=
           nullptr;
  });
}

alias* phone::search_alias_by_inv_transaction(osip_transaction_t* t) const {
  return first_account(groups, [t](const alias& a) { return a.invite_transaction == t; });
}

alias* phone::search_alias_by_sub_trans(osip_transaction_t* t) const {
  return first_account(groups, [t](const alias& a) { return a.subscribe_transaction == t; });
}

alias* phone::search_alias_by_bye_transaction(osip_transaction_t* t) const {
  return first_account(groups, [t](const alias& a) { return a.bye_transaction == t; });
}

call* phone::search_call_by_reinv_trans(osip_transaction_t* t) const {
  return first_of_lines(groups, [t](line& l) -> call* {
    if (l.active && l.active->reinvite_transaction == t) return l.active.get();
    return l.pending.search([t](const call& c) { return c.reinvite_transaction == t; });
  });
}

call* phone::search_call_by_inv_trans(osip_transaction_t* t) const {
  return first_of_lines(groups, [t](line& l) -> call* {
    if (l.active && l.active->invite_transaction == t) return l.active.get();
    return l.pending.search([t](const call& c) { return c.invite_transaction == t; });
  });
}

call* phone::search_call_by_dialog_uas(osip_message_t& request) const {
  return first_of_lines(groups, [&](line& l) -> call* {
    if (l.active && l.active->matches_dialog_as_uas(request)) return l.active.get();
    return l.pending.search([&](const call& c) { return c.matches_dialog_as_uas(request); });
  });
}

call* phone::search_call_by_dialog_uac(osip_message_t& response) const {
  return first_of_lines(groups, [&](line& l) -> call* {
    if (l.active && l.active->matches_dialog_as_uac(response)) return l.active.get();
    return l.pending.search([&](const call& c) { return c.matches_dialog_as_uac(response); });
  });
}

int phone::trans_remove() {
  if (finished.empty()) return 0;
  osip_transaction_t* t = finished.front();
  finished.pop_front();
  // Nothing may point at a freed transaction: a REGISTER or SUBSCRIBE that ended this way is
  // forgotten by its owner too.
  for (const auto& g : groups)
    for (const auto& a : g->accounts) {
      for (const auto& c : a->contacts)
        if (c->register_transaction == t) c->register_transaction = nullptr;
      if (a->subscribe_transaction == t) a->subscribe_transaction = nullptr;
      if (a->bye_transaction == t) a->bye_transaction = nullptr;
      if (a->invite_transaction == t) a->invite_transaction = nullptr;
    }
  // Nor a call's INVITE or re-INVITE: some end without passing through ended_invite (a
  // time-out that kills them, an answer that finishes them), and a call that kept one would
  // read it after it is freed.
  const auto forget = [t](call& c) {
    if (c.invite_transaction == t) c.invite_transaction = nullptr;
    if (c.reinvite_transaction == t) c.reinvite_transaction = nullptr;
  };
  for (const auto& g : groups)
    for (const auto& l : g->lines) {
      if (l->active) forget(*l->active);
      for (const auto& c : l->pending) forget(*c);
    }
  transfer_forget_transaction(*this, t);
  ktimer_reset<&cancelled_invite_timeout>(owner().timers, t);
  ktimer_reset<&provisional_invite_timeout>(owner().timers, t);
  if (stack) osip_remove_transaction(stack.get(), t);
  osip_transaction_free2(t);
  return 0;
}

int phone_check_keepalive(phone* p) {
  if (config().no_keepalive) {
    SIPUA_DEBUG("no keepalive!");
    return 1;
  }
  if (monotonic_clock::now() - p->last_activity < config().keepalive_exp) {
    SIPUA_DEBUG("no need to keepalive!");
    return 1;
  }
  SIPUA_DEBUG("UDP keepalive!");
  for (const auto& g : p->groups)
    for (const auto& a : g->accounts)
      if (!a->server.empty())
        send_to_host(p->owner(), keepalive_bytes, a->server, default_sip_port);
  p->keepalive();
  return 1;
}

int phone_stun(phone* p) {
  if (p->stun_server.empty()) return 1;
  // A Binding Request with a change-request of no flags; its random transaction id is kept, so
  // that only the answer to it is believed.
  common::StunMessage request;
  common::stunBuildReqSimple(request, common::StunAtrString{}, false, false);
  p->stun_transaction = request.msgHdr.id;
  std::array<std::uint8_t, stun_buffer_size> bytes{};
  const std::size_t length =
      common::stunEncodeMessage(request, bytes, common::StunAtrString{}, true);
  p->stun_sent = true;
  send_to_host(p->owner(), std::span(bytes).first(length), p->stun_server, default_stun_port);
  return 1;
}

int phone_relay(phone* p) {
  if (p->relay == nullptr) return 1;
  // Without the relay nothing of ours reaches the network: a lost relay ends the program.
  if (relay_keepalive(*p->relay) != 0) {
    SIPUA_DEBUG("relay keepalive error: %s", std::strerror(relay_get_last_error(*p->relay)));
    std::exit(exit_fatal);
  }
  return 1;
}

}  // namespace sipua
