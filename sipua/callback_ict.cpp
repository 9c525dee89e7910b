// Answers to our own INVITEs and re-INVITEs: they keep the call's dialog and remote SDP up to
// date, follow a redirection, answer challenges, and tell the line by its events.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/callback.h"
#include "sipua/contact.h"
#include "sipua/digest.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/retransmit.h"
#include "sipua/runtime/log.h"
#include "sipua/settings.h"
#include "sipua/sipmsg.h"
#include "sipua/transfer.h"

namespace sipua {

namespace {

// A redirected call follows at most this many 302s, so two servers that point at each other
// cannot keep it ringing for ever.
constexpr int max_redirects = 5;
constexpr int max_challenges = 4;  // a count above this is a failure
constexpr std::string_view hold_address = "0.0.0.0";
constexpr int status_request_timeout = 408;
constexpr int status_no_dialog = 481;  // Call/Transaction Does Not Exist
constexpr int status_not_acceptable_here = 488;
// Enough for every line's latest INVITEs; a far end answers long after, or never.
constexpr std::size_t unanswered_invites_kept = 32;
// A far end repeats its 2xx until our ACK reaches it, for 64 times T1.
constexpr int answer_repeats_t1s = 64;

// The transfer session one of whose calls this INVITE belongs to.
ct_session* session_of(phone& p, osip_transaction_t* t, call** which = nullptr) {
  return search_ct_session_by_transaction(p, t, which);
}

line* line_of_dialog(phone& p, osip_message_t& response) {
  for (const auto& g : p.groups)
    for (const auto& l : g->lines)
      if (line_search_dialog_uac(*l, response)) return l.get();
  return nullptr;
}

// The dialog of a call that we placed, from the first answer that names the peer's tag.
bool create_dialog(call& c, osip_message_t& response) {
  if (c.dialog) return true;
  osip_dialog_t* d = nullptr;
  if (osip_dialog_init_as_uac(&d, &response) != 0 || d == nullptr) return false;
  c.dialog.reset(d);
  return true;
}

void set_missing_target(osip_dialog_t& d, const osip_message_t& response) {
  if (d.remote_contact_uri != nullptr) return;
  osip_contact_t* first = nullptr;
  if (osip_message_get_contact(&response, 0, &first) < 0 || first == nullptr) return;
  osip_contact_t* copy = nullptr;
  if (osip_contact_clone(first, &copy) == 0) d.remote_contact_uri = copy;
}

void bring_up_to_date(call& c, osip_message_t& response, bool take_tag) {
  if (!c.dialog) return;
  osip_dialog_update_route_set_as_uac(c.dialog.get(), &response);
  if (take_tag) sipmsg_dialog_update_tag_as_uac(*c.dialog, response);
  set_missing_target(*c.dialog, response);
}

// The SDP body of a message; null without one, of another type, or when it does not parse.
sdp_ptr sdp_of(const osip_message_t& m) {
  sdp_ptr sdp;
  return get_sdp(m, sdp) == 0 ? std::move(sdp) : nullptr;
}

bool is_hold(sdp_message_t& sdp) {
  const char* address = sdp_message_c_addr_get(&sdp, -1, 0);
  return address != nullptr && std::string_view(address) == hold_address;
}

void forget_invite(phone& p, osip_transaction_t* t) {
  if (alias* account = p.search_alias_by_inv_transaction(t)) account->invite_transaction = nullptr;
}

// The call and line that a final failure is for.
struct failed_call {
  call* c = nullptr;
  line* l = nullptr;
  ct_session* session = nullptr;
};

failed_call find_failed(phone& p, osip_transaction_t* t) {
  failed_call found;
  if (ct_session* s = session_of(p, t, &found.c)) {
    found.session = s;
    found.l = &found.c->owner();
  } else if (line* l = p.search_line_by_transaction(t)) {
    found.c = l->active.get();
    found.l = l;
  } else if (call* c = p.search_call_by_reinv_trans(t)) {
    found.c = c;
    found.l = &c->owner();
  }
  return found;
}

// Every final failure names its own reason: a status kept from an earlier call would show
// that call's reason for this one.
void end_failed(phone& p, failed_call& f, osip_transaction_t* t, int status) {
  line& l = *f.l;
  l.last_final_status = status;
  if (f.session != nullptr) {
    // The target refused: the call that asked for the transfer goes on.
    if (f.session->second.get() == f.c) {
      ct_session_raise(*f.session, ct_event::second_failed);
      if (f.session->holds(f.c)) call_end(*f.c);
    }
    return;
  }
  if (l.active.get() != f.c) return;  // a pending call fails quietly
  const bool reinvite = f.c->reinvite_transaction == t;
  f.c->close_media();
  // A state that cannot take a lost call's re-INVITE still knows a call that its peer ended.
  if (l.raise(reinvite ? line_event::lne_reinvite_fail : line_event::lne_remote_busy) != 0 &&
      reinvite && l.active.get() == f.c)
    l.raise(line_event::lne_call_end);
  // The handler may have ended the call already; whatever is left of it goes now.
  if (l.active) call_end(*l.active);
  (void)p;
}

// A re-INVITE that the far end refuses leaves the session as it was: the call goes on. Only a
// dialog that the far end no longer knows, or one it no longer answers in, ends with it.
bool refused_reinvite(const failed_call& f, const osip_transaction_t* t, int status) {
  return f.c->reinvite_transaction == t && status != status_no_dialog &&
         status != status_request_timeout;
}

// A final failure, after any challenge was answered: a refused re-INVITE keeps its call, any
// other failure ends it.
void fail_invite(phone& p, failed_call& f, osip_transaction_t* t, int status) {
  if (refused_reinvite(f, t, status)) {
    f.c->reinvite_transaction = nullptr;
    f.c->reinvite_sent = false;
    if (status != status_not_acceptable_here) f.l->last_final_status = status;
    f.l->raise(line_event::lne_invite_fail);
  } else {
    end_failed(p, f, t, status);
  }
  forget_invite(p, t);
}

// A request inside a dialog already: its To has the far end's tag.
bool in_dialog(const osip_message_t& request) {
  osip_generic_param_t* tag = nullptr;
  return request.to == nullptr || osip_to_get_tag(request.to, &tag) == 0;
}

// The dialog of a message as we are its caller: the Call-ID and our (From) tag.
unanswered_invite caller_side(const osip_message_t& m) {
  unanswered_invite id;
  if (m.call_id != nullptr && m.call_id->number != nullptr) {
    id.call_id = m.call_id->number;
    if (m.call_id->host != nullptr) id.call_id += std::string("@") + m.call_id->host;
  }
  osip_generic_param_t* tag = nullptr;
  if (m.from != nullptr && osip_from_get_tag(m.from, &tag) == 0 && tag != nullptr &&
      tag->gvalue != nullptr)
    id.local_tag = tag->gvalue;
  return id;
}

// The far end answered a call that is gone (its 200 crossed our CANCEL, or came after we gave
// the INVITE up): the answer is acknowledged and the call ended at once, or the far end would
// hold a silent call until its answer timed out. A call of the moment carries the dialog for
// the two requests. sender: the account that sent the INVITE, when it is known.
void end_unwanted_answer(phone& p, alias* sender, osip_message_t& response) {
  // The account that sent it may have sent another INVITE since, or lost its registration:
  // any account can end it.
  alias* account = sender;
  for (const auto& g : p.groups)
    if (account == nullptr) account = get_registered_alias(*g);
  for (const auto& g : p.groups)
    if (account == nullptr) account = g->accounts.first();
  if (account == nullptr || account->owner().lines.first() == nullptr) return;
  call gone(*account->owner().lines.first());
  gone.account = account;
  if (!create_dialog(gone, response)) return;
  bring_up_to_date(gone, response, true);
  p.ack(gone);
  // Each repetition of the answer gets the same ACK, for as long as the far end repeats it,
  // and none is taken for a new answer that wants another BYE.
  if (rerecv_msg* kept = p.rerecvs.search(
          [&](const rerecv_msg& item) { return rerecv_msg_inv_resp_cmp(item, response); }))
    kept->deadline = monotonic_clock::now() + answer_repeats_t1s * osip_timer_value().t1;
  message_ptr bye;
  if (build_bye_msg(bye, p, gone) == 0 && bye) p.start_nict(std::move(bye));
}

// The challenged request again, with credentials; false when it could not go.
bool answer_challenge(phone& p, osip_transaction_t* t, osip_message_t& response, call& c, line& l) {
  alias* holder = p.search_alias_by_inv_transaction(t);
  from_ptr to;
  if (holder != nullptr) {
    const char* user = response.to != nullptr && response.to->url != nullptr
                           ? response.to->url->username
                           : nullptr;
    osip_to_t* parsed = nullptr;
    if (osip_to_init(&parsed) != 0) return false;
    to.reset(parsed);
    const std::string text =
        "<sip:" + std::string(user != nullptr ? user : "") + "@" + holder->proxy + ">";
    if (osip_to_parse(parsed, text.c_str()) != 0) return true;  // nothing at all is done
  } else if (response.to != nullptr) {
    osip_to_t* copy = nullptr;
    if (osip_to_clone(response.to, &copy) != 0) return false;
    to.reset(copy);
  }
  alias* account = holder != nullptr ? holder : get_registered_alias(l.owner());
  if (account == nullptr || !to || response.call_id == nullptr || response.from == nullptr)
    return false;

  message_ptr m;
  const bool reinvite = c.reinvite_sent;
  if (reinvite) {
    if (build_reinvite_msg2(m, p, c, *account) != 0 || !m) return false;
  } else {
    char* call_id = nullptr;
    if (osip_call_id_to_str(response.call_id, &call_id) != 0 || call_id == nullptr) return false;
    osip_text id_text(call_id);
    const std::string id(id_text.get());
    osip_from_t* from = nullptr;
    if (osip_from_clone(response.from, &from) != 0) return false;
    char* target = nullptr;
    if (osip_to_to_str(to.get(), &target) != 0 || target == nullptr) {
      osip_from_free(from);
      return false;
    }
    osip_text target_text(target);
    if (build_invite_msg(m, p, l, target_text.get(), &id, from_ptr(from), false) != 0 || !m)
      return false;
    if (t->orig_request != nullptr) set_replaces_header(*t->orig_request, *m);
  }

  sdp_ptr hold_body;
  sdp_message_t* body = c.local_sdp.get();
  if (c.hold && body != nullptr) {
    hold_body = line_create_hold_sdp(*body);
    body = hold_body.get();
    c.hold = false;
  }
  if (body == nullptr) return false;
  char* raw = nullptr;
  if (sdp_message_to_str(body, &raw) != 0 || raw == nullptr) return false;
  osip_text text(raw);
  const std::size_t length = std::strlen(text.get());
  osip_message_set_body(m.get(), text.get(), length);
  osip_message_set_content_type(m.get(), "application/sdp");
  osip_message_set_content_length(m.get(), std::to_string(length).c_str());

  contact* number = get_contact_from_msg(response, *account);
  if (number == nullptr) return false;
  osip_proxy_authenticate_t* proxy_challenge = nullptr;
  osip_www_authenticate_t* www_challenge = nullptr;
  osip_message_get_proxy_authenticate(&response, 0, &proxy_challenge);
  osip_message_get_www_authenticate(&response, 0, &www_challenge);
  if (proxy_challenge != nullptr) {
    if (add_proxy_auth(*m, *account, &c, *number, *proxy_challenge) != 0) return false;
  } else if (www_challenge != nullptr) {
    if (add_www_auth(*m, *account, &c, *number, *www_challenge) != 0) return false;
  }

  osip_message_t* sent = m.get();
  osip_transaction_t* next = p.start_ict(std::move(m));
  if (next == nullptr) return false;
  if (holder != nullptr) holder->invite_transaction = next;
  // A further challenge to a re-INVITE is still one to a re-INVITE: it is rebuilt as one. The
  // tries are counted for either, or a server that challenges every answer would be sent
  // re-INVITEs without end.
  if (reinvite) {
    c.reinvite_transaction = next;
  } else {
    c.invite_transaction = next;
    c.invite = sent;
  }
  ++c.auth_attempts;
  return true;
}

}  // namespace

int get_sdp(const osip_message_t& m, sdp_ptr& out) {
  out.reset();
  osip_body_t* body = nullptr;
  const osip_content_type_t* type = m.content_type;
  if (osip_message_get_body(&m, 0, &body) != 0 || body == nullptr || body->body == nullptr ||
      type == nullptr || type->type == nullptr || type->subtype == nullptr ||
      osip_strcasecmp(type->type, "application") != 0 || osip_strcasecmp(type->subtype, "sdp") != 0)
    return 1;
  sdp_message_t* parsed = nullptr;
  if (sdp_message_init(&parsed) != 0) return -1;
  sdp_ptr sdp(parsed);
  if (sdp_message_parse2(*parsed, {body->body, body->length}) != 0) return -1;
  out = std::move(sdp);
  return 0;
}

int set_replaces_header(const osip_message_t& request, osip_message_t& m) {
  osip_header_t* replaces = nullptr;
  if (osip_message_header_get_byname(&request, "Replaces", 0, &replaces) < 0 ||
      replaces == nullptr || replaces->hvalue == nullptr)
    return -1;
  osip_message_set_header(&m, "Replaces", replaces->hvalue);
  return 0;
}

void ict_status_1xx_received(int, osip_transaction_t* t, osip_message_t* response) {
  app* a = app_of(t);
  if (a == nullptr || response == nullptr) return;
  phone& p = a->phone;
  const int status = response->status_code;
  // Each provisional answer starts the wait for the final one again.
  ktimer_reset<&provisional_invite_timeout>(a->timers, t);
  ktimer_set<&provisional_invite_timeout>(a->timers, final_answer_wait, t);
  if (status == 180 || status == 183) {
    call* which = nullptr;
    if (ct_session* s = session_of(p, t, &which); s != nullptr && s->second) {
      // Transfer progress: only the target's call keeps its dialog.
      if (create_dialog(*s->second, *response)) bring_up_to_date(*s->second, *response, false);
      ct_session_raise(*s, ct_event::second_ringing);
      return;
    }
  }
  line* l = line_of_dialog(p, *response);
  bool by_transaction = false;
  if (l == nullptr) {
    l = p.search_line_by_transaction(t);
    by_transaction = true;
  }
  if (l == nullptr || !l->active) return;
  call& c = *l->active;
  osip_body_t* body = nullptr;
  const bool has_body = osip_message_get_body(response, 0, &body) == 0 && body != nullptr;
  if (status == 180 && !has_body) {
    if (by_transaction && !create_dialog(c, *response)) return;
    bring_up_to_date(c, *response, false);
    l->raise(line_event::lne_remote_ringing);
    return;
  }
  if (status != 183 && status != 180) return;
  sdp_ptr sdp = sdp_of(*response);
  if (!sdp) return;
  if (!create_dialog(c, *response)) return;
  c.ack_cseq = c.dialog->local_cseq;
  bring_up_to_date(c, *response, false);
  c.remote_sdp = std::move(sdp);
  l->raise(line_event::lne_remote_in_prog);
}

void ict_status_2xx_received(int, osip_transaction_t* t, osip_message_t* response) {
  app* a = app_of(t);
  if (a == nullptr || response == nullptr) return;
  phone& p = a->phone;
  if (response->status_code != 200) {
    forget_invite(p, t);
    return;
  }
  call* which = nullptr;
  if (ct_session* s = session_of(p, t, &which)) {
    if (s->second.get() == which && create_dialog(*which, *response)) {
      bring_up_to_date(*which, *response, true);
      if (sdp_ptr sdp = sdp_of(*response)) which->remote_sdp = std::move(sdp);
      // The session acknowledges the answer it takes; a repeated 200 finds it finished.
      if (ct_session_raise(*s, ct_event::second_answered) == 0) return;
    }
    p.ack(*which);
    return;
  }
  // A call that a transfer session took still owes its re-INVITE's answer an ACK: without one
  // the far end would end the call.
  call* reinvited = p.search_call_by_reinv_trans(t);
  if (reinvited == nullptr) reinvited = search_ct_call_by_reinv_trans(p, t);
  if (call* c = reinvited) {
    p.ack(*c);
    c->reinvite_transaction = nullptr;
    c->reinvite_sent = false;
    if (c->t38) {
      sdp_ptr sdp = sdp_of(*response);
      if (sdp) {
        c->remote_sdp = std::move(sdp);
        // Our offer named this session's port: the fax channel takes the voice channel's
        // place on the same RTP session, so the port that the peer now sends to stays ours.
        if (c->reopen_channel() == 0) {
          if (p.set_t38_channel_info(*c, 0) != 0) {
            p.close_channel(*c);
            p.close_media(*c);
          } else {
            p.enable_media(*c);
          }
        }
      }
    }
    forget_invite(p, t);
    return;
  }
  if (line* l = p.search_line_by_transaction(t); l != nullptr && l->active) {
    call& c = *l->active;
    if (!create_dialog(c, *response)) return;
    bring_up_to_date(c, *response, true);
    sdp_ptr sdp = sdp_of(*response);
    if (sdp) {
      c.remote_sdp = std::move(sdp);
      get_remote_party_outband_dtmf_type(*response, c);
      // The line's answer handler sends the ACK.
      l->raise(is_hold(*c.remote_sdp) ? line_event::lne_held : line_event::lne_remote_answer);
      if (l->active.get() == &c) c.invite_transaction = nullptr;
    }
  } else if (t->orig_request != nullptr && !in_dialog(*t->orig_request) &&
             p.search_call_by_inv_trans(t) == nullptr) {
    // A re-INVITE's call has gone with its dialog; a pending call is still wanted.
    end_unwanted_answer(p, p.search_alias_by_inv_transaction(t), *response);
  }
  forget_invite(p, t);
}

void ict_status_3xx_received(int, osip_transaction_t* t, osip_message_t* response) {
  app* a = app_of(t);
  if (a == nullptr || response == nullptr || response->status_code != 302 ||
      method_of(*response) != "INVITE")
    return;
  phone& p = a->phone;
  call* c = p.search_call_by_inv_trans(t);
  if (c == nullptr) return;
  line& l = c->owner();
  p.ack(*c);
  osip_contact_t* first = nullptr;
  std::string target;
  if (osip_message_get_contact(response, 0, &first) >= 0 && first != nullptr &&
      first->url != nullptr && first->url->scheme != nullptr &&
      osip_strcasecmp(first->url->scheme, "sip") == 0 && first->url->host != nullptr) {
    char* text = nullptr;
    if (osip_contact_to_str(first, &text) == 0 && text != nullptr) {
      osip_text owned(text);
      target = owned.get();
    }
  }
  const int redirects = c->redirects + 1;
  const bool active = l.active.get() == c;
  call_end(*c);
  forget_invite(p, t);
  // No usable Contact, or one redirect too many: the call fails as if refused.
  if (target.empty() || redirects > max_redirects || p.invite(l, target) != 0) {
    l.last_final_status = 302;
    if (active) l.raise(line_event::lne_remote_busy);
    return;
  }
  if (l.active) l.active->redirects = redirects;
}

void ict_status_4xx_received(int, osip_transaction_t* t, osip_message_t* response) {
  app* a = app_of(t);
  if (a == nullptr || response == nullptr) return;
  phone& p = a->phone;
  failed_call f = find_failed(p, t);
  if (f.l == nullptr || f.c == nullptr || method_of(*response) != "INVITE") return;
  const int status = response->status_code;
  if ((status == 401 || status == 407) && f.c->auth_attempts <= max_challenges &&
      answer_challenge(p, t, *response, *f.c, *f.l))
    return;
  fail_invite(p, f, t, status);
}

void ict_status_err_received(int, osip_transaction_t* t, osip_message_t* response) {
  app* a = app_of(t);
  if (a == nullptr || response == nullptr) return;
  phone& p = a->phone;
  failed_call f = find_failed(p, t);
  if (f.l == nullptr || f.c == nullptr) return;
  fail_invite(p, f, t, response->status_code);
}

void remember_unanswered_invite(phone& p, const osip_transaction_t& t) {
  const osip_message_t* invite = t.orig_request;
  if (t.ctx_type != ICT || invite == nullptr || in_dialog(*invite) ||
      (t.last_response != nullptr && t.last_response->status_code >= 200))
    return;
  unanswered_invite id = caller_side(*invite);
  auto& kept = p.unanswered_invites;
  if (id.call_id.empty() || id.local_tag.empty() ||
      std::find(kept.begin(), kept.end(), id) != kept.end())
    return;
  if (kept.size() >= unanswered_invites_kept) kept.pop_front();
  kept.push_back(std::move(id));
}

bool end_late_answer(phone& p, osip_message_t& response) {
  const int status = response.status_code;
  if (status < 200 || status >= 300 || method_of(response) != "INVITE") return false;
  // A live call's answer, repeated, leaves its call as it is.
  if (p.search_call_by_dialog_uac(response) != nullptr ||
      search_ct_session_by_dialog_uac(p, response) != nullptr)
    return false;
  auto& kept = p.unanswered_invites;
  const auto found = std::find(kept.begin(), kept.end(), caller_side(response));
  if (found == kept.end()) return false;  // not an INVITE of ours
  kept.erase(found);                      // ended once; its repetitions get the kept ACK
  end_unwanted_answer(p, nullptr, response);
  return true;
}

int provisional_invite_timeout(osip_transaction_t* t) {
  app* a = app_of(t);
  if (a == nullptr || t->state != ICT_PROCEEDING || t->orig_request == nullptr ||
      ktimer_armed<&cancelled_invite_timeout>(a->timers, t))
    return 0;
  // The far end answers the CANCEL's INVITE with 487, which ends the call or the re-INVITE
  // as any refusal does.
  message_ptr cancel;
  if (build_cancel_msg(cancel, a->phone, *t->orig_request) == 0)
    a->phone.start_nict(std::move(cancel));
  ktimer_set<&cancelled_invite_timeout>(a->timers, osip_timer_value().invite_timeout, t);
  return 0;
}

int cancelled_invite_timeout(osip_transaction_t* t) {
  if (t->state == ICT_CALLING || t->state == ICT_PROCEEDING) {
    // Terminated first: the stack then neither resends it nor takes a late answer into it.
    t->state = ICT_TERMINATED;
    kill_transaction(OSIP_ICT_KILL_TRANSACTION, t);
  }
  return 0;
}

}  // namespace sipua
