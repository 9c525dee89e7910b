#include "sipua/transfer.h"

#include <cstdlib>
#include <vector>

#include "sipua/app.h"
#include "sipua/callback.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/runtime/log.h"
#include "sipua/sipmsg.h"
#include "sipua/uitrans.h"

namespace sipua {
namespace {

using op = state_op<ct_session>;
using entry = state_entry<ct_session>;
using namespace ct_event;
namespace cs = ct_state;

constexpr std::string_view sipfrag_ok = "SIP/2.0 200 OK\r\n";
constexpr std::string_view sipfrag_busy = "SIP/2.0 480 Remote Busy\r\n";
constexpr std::string_view sipfrag_version = "SIP/2.0 ";
constexpr int status_ok = 200, first_error = 300, last_error = 699, challenge_www = 401,
              challenge_proxy = 407;

phone& phone_of(const ct_session& s) { return s.owner().owner().owner(); }

void release_after(ct_session& s, std::chrono::milliseconds delay) {
  ktimer& timers = s.owner().application().timers;
  ktimer_reset<&ct_session_release_timer>(timers, &s);
  ktimer_set<&ct_session_release_timer>(timers, delay, &s);
}

// The NOTIFY that tells the party who sent the REFER how its transfer went.
int notify_outcome(ct_session& s, std::string_view sipfrag) {
  if (s.first == nullptr) return -1;
  phone& p = phone_of(s);
  message_ptr m;
  if (build_notify_msg(m, p, *s.first, "refer", "terminated", sipfrag) != 0 || !m) return -1;
  return p.start_nict(std::move(m)) != nullptr ? 0 : -1;
}

// A call that comes back to its line after a failed transfer. Only a line at rest rings the
// user back for it; one that is busy (another call, or the user dialling) finds it on hold among
// its pending calls.
bool give_back(line& l, std::unique_ptr<call> c) {
  if (!c) return false;
  const bool at_rest = l.state == line_state::idle || l.state == line_state::idle_in_held;
  if (l.active || !at_rest) {
    c->pending = pending_kind::held;
    l.pending.push(std::move(c));
    l.show_pending_calls();
    return false;
  }
  c->pending = pending_kind::none;
  l.active = std::move(c);
  return true;
}

// Role 1: the peer's INVITE to the target.

int on_ct_connecting_remote_ringing(ct_session&) { return 0; }

// The target refused: the call with the party that asked goes on, and sounds again (the
// transfer's INVITE switched its channel off).
int target_failed(ct_session& s) {
  if (s.first == nullptr) {
    // The party who asked has gone already: there is nobody to tell.
    release_after(s, ct_release_delay);
    return 0;
  }
  if (notify_outcome(s, sipfrag_busy) != 0) return -1;
  call* back = s.first;
  s.first = nullptr;
  phone_of(s).enable_media(*back);
  release_after(s, ct_release_delay);
  return 0;
}

int on_ct_connecting_remote_busy(ct_session& s) { return target_failed(s); }

int on_ct_remote_ringing_remote_answer(ct_session& s) {
  if (!s.second) return -1;
  line& l = s.owner();
  phone& p = phone_of(s);
  if (s.first == nullptr) {
    // The party who asked has gone: the target's answer is taken and the call ended at once.
    p.ack(*s.second);
    p.bye(*s.second);
    release_after(s, ct_release_delay);
    return 0;
  }
  if (notify_outcome(s, sipfrag_ok) != 0) return -1;
  if (p.ack(*s.second) != 0) return -1;
  // The target's call takes the old call's place; the old one stays with the session, whose
  // release ends it with BYE.
  call* old = s.first;
  const bool was_active = l.active.get() == old;
  if (was_active) {
    s.kept = std::move(l.active);
  } else if (std::unique_ptr<call> listed = s.take_first()) {
    s.kept = std::move(listed);
  }
  s.first = s.kept ? old : nullptr;
  std::unique_ptr<call> target = s.take_second();
  target->pending = pending_kind::none;
  if (!was_active || l.active) {
    // The user had put the old call aside (held for a consultation of their own, say) or is in
    // another call meanwhile: the line goes on as it is, and the new call waits, silent.
    p.init_media(*target, false, true);
    target->mark_connected();
    target->pending = pending_kind::held;
    l.pending.push_back(std::move(target));
    l.show_pending_calls();
    release_after(s, ct_release_delay);
    return 0;
  }
  l.active = std::move(target);
  call& now = *l.active;
  p.init_media(now, false, l.state == line_state::held);
  l.raise(line_event::lne_retrieve);
  now.mark_connected();
  l.raise(line_event::lne_refresh);
  release_after(s, ct_release_delay);
  return 0;
}

int on_ct_connecting_remote_answer(ct_session& s) {
  on_ct_remote_ringing_remote_answer(s);
  return 0;
}

int on_ct_connecting_first_call_end(ct_session& s) {
  if (!s.second) return -1;
  call& target = *s.second;
  phone_of(s).cancel(target);  // ends the call, which clears it here
  release_after(s, ct_release_delay);
  return 0;
}

int on_ct_remote_ringing_first_call_end(ct_session& s) {
  on_ct_connecting_first_call_end(s);
  return 0;
}

int on_ct_remote_ringing_remote_busy(ct_session& s) {
  if (s.first != nullptr && s.second && s.second->dialog)
    s.owner().ui_cmd(ui_text("REPLACE ").field(remote_user(*s.second)));
  return target_failed(s);
}

// Role 0: our REFER.

int on_ct_waiting_refer_response_success(ct_session&) { return 0; }

int on_ct_waiting_notify_success(ct_session& s) {
  if (s.first == nullptr) return -1;
  call& transferred = *s.first;
  if (phone_of(s).bye(transferred) != 0) return -1;  // the call is gone either way
  release_after(s, ct_release_delay);
  return 0;
}

// The transfer failed: the call comes back, the consultation call ends, the user is rung back.
int on_ct_waiting_notify_failed(ct_session& s) {
  if (s.first == nullptr) return -1;
  line& l = s.owner();
  std::unique_ptr<call> back = s.take_first();
  if (s.second) phone_of(s).bye(*s.second);
  const bool rings = give_back(l, std::move(back));
  if (rings) l.raise(line_event::lne_local_ring);
  release_after(s, ct_release_delay);
  return 0;
}

int on_ct_waiting_refer_response_failed(ct_session& s) {
  on_ct_waiting_notify_failed(s);
  return 0;
}

int on_ct_waiting_refer_response_notify_success(ct_session& s) {
  on_ct_waiting_notify_success(s);
  return 0;
}

int on_ct_waiting_notify_first_call_end(ct_session& s) {
  release_after(s, ct_release_delay);
  return 0;
}

int on_ct_waiting_notify_second_call_end(ct_session& s) {
  if (s.second) {
    call& gone = *s.second;
    call_end(gone);
  }
  return 0;
}

// The raiser of a failed second call ends that call itself, after the event.
int on_ct_waiting_notify_second_failed(ct_session&) { return 0; }

constexpr op ct_connecting_state_op_array[] = {
    {second_ringing, on_ct_connecting_remote_ringing, cs::remote_ringing},
    {second_failed, on_ct_connecting_remote_busy, cs::finished},
    {second_answered, on_ct_connecting_remote_answer, cs::finished},
    {first_ended, on_ct_connecting_first_call_end, cs::finished},
};

constexpr op ct_remote_ringing_state_op_array[] = {
    {second_answered, on_ct_remote_ringing_remote_answer, cs::finished},
    {first_ended, on_ct_remote_ringing_first_call_end, cs::finished},
    {second_failed, on_ct_remote_ringing_remote_busy, cs::finished},
};

// The peer that hangs up before it says how the transfer went ends the session as well.
constexpr op ct_waiting_refer_response_op_array[] = {
    {refer_accepted, on_ct_waiting_refer_response_success, cs::waiting_notify},
    {refer_failed, on_ct_waiting_refer_response_failed, cs::finished},
    {notify_success, on_ct_waiting_refer_response_notify_success, cs::finished},
    {notify_failed, on_ct_waiting_refer_response_failed, cs::finished},
    {first_ended, on_ct_waiting_notify_first_call_end, cs::finished},
};

constexpr op ct_waiting_notify_op_array[] = {
    {notify_success, on_ct_waiting_notify_success, cs::finished},
    {notify_failed, on_ct_waiting_notify_failed, cs::finished},
    {first_ended, on_ct_waiting_notify_first_call_end, cs::finished},
    {second_ended, on_ct_waiting_notify_second_call_end, cs::waiting_notify},
    {second_failed, on_ct_waiting_notify_second_failed, cs::finished},
};

constexpr entry ct_session_state_entry[] = {
    {cs::connecting, ct_connecting_state_op_array},
    {cs::remote_ringing, ct_remote_ringing_state_op_array},
    {cs::waiting_refer_response, ct_waiting_refer_response_op_array},
    {cs::waiting_notify, ct_waiting_notify_op_array},
};

constexpr state_handle<ct_session> handle{ct_session_state_entry, nullptr};

template <typename Fn>
ct_session* first_session(const phone& p, Fn&& match) {
  for (const auto& g : p.groups)
    for (const auto& l : g->lines)
      for (const auto& s : l->transfers)
        if (match(*s)) return s.get();
  return nullptr;
}

bool is_refer(const osip_message_t& m) {
  return m.cseq != nullptr && m.cseq->method != nullptr &&
         std::string_view(m.cseq->method) == "REFER";
}

// The role-0 session whose first call's dialog a message of ours (or its answer) belongs to:
// the same Call-ID and our tag as the From tag.
ct_session* session_of_our_request(const phone& p, const osip_message_t& m) {
  if (m.call_id == nullptr || m.call_id->number == nullptr) return nullptr;
  osip_generic_param_t* tag = nullptr;
  if (m.from == nullptr || osip_from_get_tag(m.from, &tag) != 0 || tag == nullptr ||
      tag->gvalue == nullptr)
    return nullptr;
  std::string id = m.call_id->number;
  if (m.call_id->host != nullptr) id += "@" + std::string(m.call_id->host);
  const std::string_view ours = tag->gvalue;
  return first_session(p, [&](const ct_session& s) {
    if (s.role != ct_role::sent_refer || s.first == nullptr || !s.first->dialog) return false;
    const osip_dialog_t& d = *s.first->dialog;
    return d.call_id != nullptr && id == d.call_id && d.local_tag != nullptr && ours == d.local_tag;
  });
}

bool answered(const osip_transaction_t& t) {
  const int status = t.last_response != nullptr ? t.last_response->status_code : 0;
  return status >= status_ok && status < first_error;
}

void forget_invite(call& c, const osip_transaction_t* t) {
  if (c.invite_transaction == t) {
    c.invite_transaction = nullptr;
    c.invite = nullptr;  // the transaction owned it
  }
  if (c.reinvite_transaction == t) c.reinvite_transaction = nullptr;
}

}  // namespace

std::unique_ptr<call> ct_session::release(const call& c) {
  std::unique_ptr<call> owned;
  if (first == &c) {
    first = nullptr;
    if (kept.get() == &c) owned = std::move(kept);
  }
  if (second.get() == &c) owned = std::move(second);
  return owned;
}

std::unique_ptr<call> ct_session::take_first() {
  call* c = first;
  first = nullptr;
  if (c == nullptr) return nullptr;
  if (kept.get() == c) return std::move(kept);
  return owner().pending.remove_get([c](const call& listed) { return &listed == c; });
}

ct_session& ct_session_start_refer(line& l, std::unique_ptr<call> first,
                                   std::unique_ptr<call> second) {
  auto made = std::make_unique<ct_session>(l);
  made->role = ct_role::sent_refer;
  made->state = ct_state::waiting_refer_response;
  made->first = first.get();
  made->kept = std::move(first);
  made->second = std::move(second);
  return l.transfers.push_back(std::move(made));
}

ct_session& ct_session_start_invite(line& l, std::unique_ptr<call> second) {
  auto made = std::make_unique<ct_session>(l);
  made->role = ct_role::received_refer;
  made->state = ct_state::connecting;
  made->first = l.active.get();
  made->second = std::move(second);
  return l.transfers.push(std::move(made));
}

const state_handle<ct_session>& ct_session_state_handle() { return handle; }

int ct_session_raise(ct_session& s, int event) {
  return state_proc_event(handle, event, s.state, s);
}

int ct_session_release_timer(ct_session* s) {
  phone& p = phone_of(*s);
  if (call* c = s->first) {
    if (p.bye(*c) != 0) s->first = nullptr;  // the call is ended either way
  }
  if (s->second) p.bye(*s->second);
  // A call that a BYE could not end is dropped with the session.
  s->owner().transfers.remove([s](const ct_session& listed) { return &listed == s; });
  return 0;
}

std::string replaces_text(const call& c) {
  if (!c.dialog) return {};
  const osip_dialog_t& d = *c.dialog;
  return std::string(d.call_id ? d.call_id : "") + ";to-tag=" + (d.remote_tag ? d.remote_tag : "") +
         ";from-tag=" + (d.local_tag ? d.local_tag : "");
}

ct_session* search_ct_session_by_transaction(const phone& p, const osip_transaction_t* t,
                                             call** which) {
  return first_session(p, [&](const ct_session& s) {
    call* found = nullptr;
    if (s.first != nullptr && s.first->invite_transaction == t) found = s.first;
    if (found == nullptr && s.second && s.second->invite_transaction == t) found = s.second.get();
    if (found != nullptr && which != nullptr) *which = found;
    return found != nullptr;
  });
}

call* search_ct_call_by_reinv_trans(const phone& p, const osip_transaction_t* t) {
  call* found = nullptr;
  first_session(p, [&](const ct_session& s) {
    if (s.first != nullptr && s.first->reinvite_transaction == t) found = s.first;
    if (found == nullptr && s.second && s.second->reinvite_transaction == t) found = s.second.get();
    return found != nullptr;
  });
  return found;
}

ct_session* search_ct_session_by_dialog_uas(const phone& p, osip_message_t& request, call** which) {
  return first_session(p, [&](const ct_session& s) {
    call* found = nullptr;
    if (s.first != nullptr && s.first->matches_dialog_as_uas(request)) found = s.first;
    if (found == nullptr && s.second && s.second->matches_dialog_as_uas(request))
      found = s.second.get();
    if (found != nullptr && which != nullptr) *which = found;
    return found != nullptr;
  });
}

ct_session* search_ct_session_by_call(const phone& p, const call& c) {
  return first_session(p, [&](const ct_session& s) { return s.holds(&c); });
}

ct_session* search_ct_session_by_dialog_uac(const phone& p, osip_message_t& response) {
  return first_session(p, [&](const ct_session& s) {
    if (s.first != nullptr && s.first->matches_dialog_as_uac(response)) return true;
    return s.second && s.second->matches_dialog_as_uac(response);
  });
}

bool transfer_refer_answered(phone& p, osip_message_t& response) {
  const int status = response.status_code;
  if (!is_refer(response) || status < status_ok || status == challenge_www ||
      status == challenge_proxy)
    return false;
  ct_session* s = session_of_our_request(p, response);
  if (s == nullptr) return false;
  ct_session_raise(*s, status < first_error ? refer_accepted : refer_failed);
  return true;
}

bool transfer_refer_lost(phone& p, const osip_transaction_t& t) {
  if (t.orig_request == nullptr || !is_refer(*t.orig_request)) return false;
  if (t.last_response != nullptr && t.last_response->status_code >= status_ok) return false;
  ct_session* s = session_of_our_request(p, *t.orig_request);
  if (s == nullptr) return false;
  ct_session_raise(*s, refer_failed);
  return true;
}

bool transfer_refer_challenged(phone& p, const osip_message_t* request, osip_message_t& response) {
  if (!is_refer(response)) return false;
  ct_session* s = session_of_our_request(p, response);
  if (s == nullptr) return false;
  // The REFER went in the first call's dialog, so its copy takes that dialog's sequence.
  call& referred = *s->first;
  contact* number = referred.number;
  if (number == nullptr && referred.account != nullptr)
    number = get_contact_from_msg(response, *referred.account);
  if (!s->refer_challenged && request != nullptr && number != nullptr &&
      build_refer_msg_with_auth(*request, response, response, *number, referred) == 0) {
    s->refer_challenged = true;
    return true;
  }
  ct_session_raise(*s, refer_failed);
  return true;
}

bool transfer_invite_ended(phone& p, osip_transaction_t& t) {
  call* which = nullptr;
  ct_session* s = search_ct_session_by_transaction(p, &t, &which);
  if (s == nullptr) return false;
  forget_invite(*which, &t);
  if (which == s->second.get() && !answered(t)) {
    ct_session_raise(*s, second_failed);
    if (s->holds(which)) call_end(*which);
  }
  return true;
}

void transfer_forget_transaction(const phone& p, const osip_transaction_t* t) {
  for (const auto& g : p.groups)
    for (const auto& l : g->lines)
      for (const auto& s : l->transfers) {
        if (s->first != nullptr) forget_invite(*s->first, t);
        if (s->second) forget_invite(*s->second, t);
      }
}

int sipfrag_status(std::string_view body) {
  if (!body.starts_with(sipfrag_version)) return 0;
  body.remove_prefix(sipfrag_version.size());
  int status = 0;
  std::size_t digits = 0;
  for (; digits < body.size() && digits < 3 && body[digits] >= '0' && body[digits] <= '9'; ++digits)
    status = status * 10 + (body[digits] - '0');
  if (digits != 3 || (digits < body.size() && body[digits] != ' ' && body[digits] != '\r'))
    return 0;
  return status;
}

bool transfer_notify_received(phone& p, osip_message_t& request) {
  call* which = nullptr;
  ct_session* s = search_ct_session_by_dialog_uas(p, request, &which);
  if (s == nullptr || s->role != ct_role::sent_refer || which != s->first) return false;
  osip_body_t* body = nullptr;
  if (osip_message_get_body(&request, 0, &body) != 0 || body == nullptr || body->body == nullptr)
    return true;
  const int status = sipfrag_status(std::string_view(body->body, body->length));
  // Any final failure ends the transfer, not only a 4xx: a 3xx, 5xx or 6xx says the same.
  if (status == status_ok)
    ct_session_raise(*s, notify_success);
  else if (status >= first_error && status <= last_error)
    ct_session_raise(*s, notify_failed);
  return true;
}

bool transfer_bye_received(phone& p, osip_message_t& request) {
  call* which = nullptr;
  ct_session* s = search_ct_session_by_dialog_uas(p, request, &which);
  if (s == nullptr) return false;
  line& l = s->owner();
  const bool lines_call = l.active.get() == which;
  // A call may be in two sessions at once (its party asked us for a transfer, and the user
  // REFERred it on meanwhile): each hears that it ended.
  std::vector<ct_session*> holding;
  for (const auto& listed : l.transfers)
    if (listed->holds(which)) holding.push_back(listed.get());
  for (ct_session* session : holding)
    if (session->holds(which))
      ct_session_raise(*session, which == session->first ? first_ended : second_ended);
  // The events may have ended the call already; a call that a session kept ends here. The
  // line's own call is left to the line, which hears of it from the caller.
  const bool kept = l.transfers.search([which](const ct_session& listed) {
    return listed.holds(which);
  }) != nullptr;
  if (!lines_call && kept) call_end(*which);
  return !lines_call;
}

}  // namespace sipua
