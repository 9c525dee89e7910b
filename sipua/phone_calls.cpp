// The phone's call requests: placing, answering, acknowledging, cancelling and ending calls, and
// the requests inside a call (re-INVITE, the transfer target's INVITE, REFER, INFO, keys).
#include <osipparser2/osip_port.h>

#include <array>
#include <cstring>
#include <string>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/call_media.h"
#include "sipua/callback.h"
#include "sipua/contact.h"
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

constexpr std::string_view sdp_type = "application/sdp";
constexpr std::string_view telephone_event_type = "audio/telephone-event";
constexpr std::string_view flashhook_type = "application/broadsoft";
constexpr std::string_view flashhook_body = "event flashhook\r\n";
constexpr int dtmf_duration = 160, roip_dtmf_duration = 80;
constexpr int ok_status = 200;

// An INVITE of ours that has no final answer yet.
bool invite_in_progress(const osip_transaction_t* t) {
  return t != nullptr && t->ctx_type == ICT &&
         (t->state == ICT_PRE_CALLING || t->state == ICT_CALLING || t->state == ICT_PROCEEDING);
}

from_ptr parse_to(const std::string& text) {
  osip_to_t* parsed = nullptr;
  if (osip_to_init(&parsed) != 0) return nullptr;
  from_ptr to(parsed);
  if (osip_to_parse(parsed, text.c_str()) != 0 || parsed->url == nullptr) return nullptr;
  return to;
}

// The dial text as an address: as written, else as "sip:TEXT".
from_ptr parse_target(const std::string& text) {
  if (from_ptr to = parse_to(text)) return to;
  return parse_to("sip:" + text);
}

// Replaces the length that a builder may have set already ("0" on every response).
void set_content_length(osip_message_t& m, std::size_t length) {
  if (m.content_length != nullptr) {
    osip_content_length_free(m.content_length);
    m.content_length = nullptr;
  }
  osip_message_set_content_length(&m, std::to_string(length).c_str());
}

int set_sdp_body(osip_message_t& m, sdp_message_t& sdp) {
  char* raw = nullptr;
  if (sdp_message_to_str(&sdp, &raw) != 0 || raw == nullptr) return -1;
  osip_text text(raw);
  if (osip_message_set_body(&m, text.get(), std::strlen(text.get())) != 0) return -1;
  osip_message_set_content_type(&m, std::string(sdp_type).c_str());
  set_content_length(m, std::strlen(text.get()));
  return 0;
}

void set_text_body(osip_message_t& m, const std::string& body) {
  osip_message_set_body(&m, body.c_str(), body.size());
  set_content_length(m, body.size());
}

// Hands a response to the INVITE's server transaction.
int send_on_ist(osip_transaction_t& ist, message_ptr response) {
  osip_event_t* event = osip_new_outgoing_sipmessage(response.get());
  if (event == nullptr) return -1;
  response.release();  // the event carries it into the transaction
  event->transactionid = ist.transactionid;
  osip_transaction_add_event(&ist, event);
  return 0;
}

// A final or provisional answer to the line's incoming call, with our tag and Contact.
message_ptr answer_for(phone& p, line& l, call& c, int status) {
  osip_transaction_t* ist = c.invite_transaction;
  if (ist == nullptr || ist->orig_request == nullptr) return nullptr;
  message_ptr response;
  if (build_response_msg(response, *ist->orig_request, p, status) != 0 || !response) return nullptr;
  // An answer names the dialog once: the builder may have tagged To already.
  if (c.dialog && c.dialog->local_tag && response->to != nullptr) {
    osip_generic_param_t* tag = nullptr;
    if (osip_to_get_tag(response->to, &tag) != 0 || tag == nullptr)
      osip_to_set_tag(response->to, stack_copy(c.dialog->local_tag));
  }
  osip_list_special_free(&response->contacts,
                         reinterpret_cast<void (*)(void*)>(&osip_contact_free));
  if (l.account != nullptr)
    set_contact_by_alias(*response, *l.account);
  else
    set_contact(*response, l.owner());
  return response;
}

// A call that no one else holds yet (a transfer target being set up) is dropped with its media.
void drop(std::unique_ptr<call> c) {
  if (c) c->detach();
}

}  // namespace

void phone_copy_auth(const call* c, osip_message_t* request) {
  if (config().auth_mode == 0 || c == nullptr || request == nullptr) return;
  osip_authorization_t* copy = nullptr;
  if (c->proxy_authorization) {
    if (osip_authorization_clone(c->proxy_authorization.get(), &copy) == 0)
      osip_list_add(&request->proxy_authorizations, copy, -1);
  } else if (c->authorization) {
    if (osip_authorization_clone(c->authorization.get(), &copy) == 0)
      osip_list_add(&request->authorizations, copy, -1);
  }
}

bool is_dtmf_digits(std::string_view text) {
  return text.find_first_not_of("1234567890*# ") == std::string_view::npos;
}

int phone::invite(line& l, std::string dial) {
  gi_set_ptime = config().ptime;
  bool anonymous = false;
  if (dial.starts_with('_')) {
    // A blank in its place would leave no valid address: the mark simply goes.
    anonymous = true;
    dial.erase(0, 1);
  }

  group& g = l.owner();
  alias* account = nullptr;
  contact* number = nullptr;
  const bool chooses = config().p2p != 2 && (config().mul_svr || config().mul_num);
  int choice = 0;
  if (chooses && dial.size() >= 2 && dial[0] == '#') {
    choice = dial[1] - '1';
    dial.erase(0, 2);
  }
  if (config().p2p != 2 && config().mul_svr) {
    account = get_alias_by_id(g, choice);
    if (account == nullptr || account->state != alias_state::registered) return -2;
    number = account->contacts.first();
  } else if (config().p2p != 2 && config().mul_num) {
    account = get_registered_alias(g);
    if (account == nullptr) return -2;
    number = account->get_contact_by_id(choice);
    if (number == nullptr) return -1;
  } else {
    account = get_registered_alias(g);
    if (account == nullptr) return -2;
    number = account->contacts.first();
  }
  account->current = number;
  l.account = account;

  from_ptr parsed = parse_target(dial);
  if (!parsed) return -1;
  std::string target = dial;
  if (parsed->url->username == nullptr) {
    // A bare number became the host.
    const char* bare = parsed->url->host != nullptr ? parsed->url->host : "";
    const std::string* local = config().proxy ? get_cli_addr(*this, bare) : nullptr;
    target = "sip:" + std::string(bare) + "@" + (local != nullptr ? *local : account->proxy);
  } else if (!parse_to(dial)) {
    target = "sip:" + dial;
  }

  // A line places one call at a time; one still kept here goes first, with its media.
  if (l.active) call_end(*l.active);
  l.active = call_create(l);
  call& c = *l.active;
  c.account = account;
  c.number = number;
  if (number != nullptr) ++number->active_calls;
  const auto fail = [&c] {
    call_end(c);
    return -1;
  };

  message_ptr m;
  if (build_invite_msg(m, *this, l, target, nullptr, nullptr, anonymous) != 0 || !m) return fail();
  get_vos_key(*m, c);
  if (open_media(c) != 0) return fail();
  c.local_sdp = line_create_sdp(l);
  if (!c.local_sdp || set_sdp_body(*m, *c.local_sdp) != 0) return fail();
  phone_copy_auth(&c, m.get());
  osip_message_t* sent = m.get();
  osip_transaction_t* t = start_ict(std::move(m));
  account->invite_transaction = t;
  if (t == nullptr) return fail();
  c.invite_transaction = t;
  c.invite = sent;
  return 0;
}

int phone::connect(line& l) {
  if (!l.active) return -1;
  call& c = *l.active;
  if (c.invite_transaction == nullptr) return -1;
  if (c.invite_had_sdp && stun_server.empty()) {
    if (c.t38)
      init_t38_media(c, true, 0);
    else
      init_media(c, true, false);
  }
  message_ptr response = answer_for(*this, l, c, ok_status);
  if (!response) return -1;
  if (c.local_sdp) {
    sdp_set_acrypt_key(*c.local_sdp, c.remote_sdp.get());
    if (set_sdp_body(*response, *c.local_sdp) != 0) return -1;
  } else {
    set_content_length(*response, 0);
  }
  const osip_message_t& request = *c.invite_transaction->orig_request;
  if (send_on_ist(*c.invite_transaction, std::move(response)) != 0) return -1;
  // A repeated INVITE must not ring a second time.
  rerecv_add_copy(owner(), request);
  return 0;
}

int phone::unanswer(line& l, int status) {
  if (!l.active) return -1;
  message_ptr response = answer_for(*this, l, *l.active, status);
  if (!response) return -1;
  return send_on_ist(*l.active->invite_transaction, std::move(response));
}

int phone::ack(call& c) {
  message_ptr m;
  if (build_ack_msg(m, *this, c) != 0 || !m) return -1;
  std::string host;
  int port = 0;
  if (sipmsg_get_destination(*m, host, port) != 0 || host.empty()) return 0;
  rerecv_add_ack(owner(), m.release(), host, port);
  return 0;
}

int phone::cancel(call& c) {
  ktimer& timers = owner().timers;
  // An INVITE that waited too long for its final answer was cancelled already, and one that
  // has ended has nothing left to cancel.
  const osip_transaction_t* invite = c.invite_transaction;
  const bool cancelled =
      invite != nullptr && (ktimer_armed<&cancelled_invite_timeout>(timers, invite) ||
                            (invite->ctx_type == ICT && !invite_in_progress(invite)));
  message_ptr m;
  const bool sent =
      cancelled || (build_cancel_msg(m, *this, c) == 0 && start_nict(std::move(m)) != nullptr);
  // The stack keeps an INVITE that got a provisional answer until its final answer; a far end
  // that never sends one (its 487 lost, or the CANCEL with it) must not keep it for ever.
  if (c.invite_transaction != nullptr && !cancelled) {
    ktimer_reset<&provisional_invite_timeout>(timers, c.invite_transaction);
    ktimer_set<&cancelled_invite_timeout>(timers, osip_timer_value().invite_timeout,
                                          c.invite_transaction);
  }
  // The call ends either way: a CANCEL that could not leave must not keep a dead call.
  call_end(c);
  return sent ? 0 : -1;
}

int phone::bye(call& c) {
  message_ptr m;
  osip_transaction_t* t = nullptr;
  if (build_bye_msg(m, *this, c) == 0 && m) {
    phone_copy_auth(&c, m.get());
    t = start_nict(std::move(m));
  }
  if (t != nullptr && c.account != nullptr) c.account->bye_transaction = t;
  // The call ends either way: a BYE that could not leave must not keep a dead call.
  call_end(c);
  return t != nullptr ? 0 : -1;
}

int phone::reinvite(line& l, int kind) {
  if (kind < hold || kind > fax || !l.active) return -1;
  call& c = *l.active;
  // One INVITE at a time in a dialog: the far end refuses a second while the first is open.
  if (invite_in_progress(c.invite_transaction) || invite_in_progress(c.reinvite_transaction))
    return -1;
  alias* account = l.account != nullptr ? l.account : get_registered_alias(l.owner());
  if (account == nullptr || !c.local_sdp) return -1;
  message_ptr m;
  if (build_reinvite_msg(m, *this, l, *account) != 0 || !m) return -1;
  c.hold = false;
  c.reinvite_sent = true;
  c.auth_attempts = 0;  // each request may be challenged as often as the first INVITE

  sdp_ptr body;
  switch (kind) {
    case hold:
      if (disable_media(c) != 0) return -1;
      body = line_create_hold_sdp(*c.local_sdp);
      c.hold = true;
      break;
    case retrieve: {
      if (enable_media(c) != 0) return -1;
      sdp_message_t* copy = nullptr;
      if (sdp_message_clone(c.local_sdp.get(), &copy) == 0) {
        body.reset(copy);
        sdp_message_a_attribute_add(copy, 0, stack_copy("sendrecv"), nullptr);
      }
      break;
    }
    case conference: {
      if (enable_media_conf(c) != 0) return -1;
      sdp_message_t* copy = nullptr;
      if (sdp_message_clone(c.local_sdp.get(), &copy) == 0) body.reset(copy);
      break;
    }
    case fax:
      if (disable_media(c) != 0) return -1;
      if (sdp_ptr offer = line_create_t38_sdp(l)) {
        sdp_message_t* copy = nullptr;
        if (sdp_message_clone(offer.get(), &copy) == 0) body.reset(copy);
        c.audio_sdp = std::move(c.local_sdp);
        c.local_sdp = std::move(offer);
      }
      break;
  }
  osip_transaction_t* t = nullptr;
  if (body && set_sdp_body(*m, *body) == 0) {
    phone_copy_auth(&c, m.get());
    t = start_ict(std::move(m));
  }
  if (t == nullptr) {
    // The far end never heard of it: the call goes on as before.
    reinvite_refused(c);
    return -1;
  }
  account->invite_transaction = t;
  c.reinvite_transaction = t;
  return 0;
}

int phone::reinvite_refused(call& c) {
  if (c.audio_sdp) {
    c.local_sdp = std::move(c.audio_sdp);
    c.t38 = false;
  }
  c.hold = false;
  return enable_media(c);
}

int phone::transfer_invite(line& l, std::string_view given) {
  const std::string text(given);
  from_ptr parsed = parse_to(text);
  if (!parsed) return -1;
  std::string target = text;
  if (parsed->url->username == nullptr)
    target =
        "sip:" + std::string(parsed->url->host != nullptr ? parsed->url->host : "") + "@" + server;
  alias* account = l.account != nullptr ? l.account : get_registered_alias(l.owner());
  if (account == nullptr) return -1;

  std::unique_ptr<call> second = call_create(l);
  second->account = account;
  second->number = account->current != nullptr ? account->current : account->contacts.first();
  if (second->number != nullptr) ++second->number->active_calls;

  message_ptr m;
  if (build_invite_msg(m, *this, l, target, nullptr, nullptr, false) != 0 || !m) {
    drop(std::move(second));
    return -1;
  }
  get_vos_key(*m, *second);
  if (l.active) disable_media(*l.active);
  if (open_media(*second) != 0) {
    drop(std::move(second));
    return -1;
  }
  second->local_sdp = line_create_sdp_with_call(l, *second);
  if (!second->local_sdp || set_sdp_body(*m, *second->local_sdp) != 0) {
    drop(std::move(second));
    return -1;
  }
  phone_copy_auth(second.get(), m.get());
  osip_message_t* sent = m.get();
  osip_transaction_t* t = start_ict(std::move(m));
  if (t == nullptr) {
    drop(std::move(second));
    return -1;
  }
  account->invite_transaction = t;
  second->invite_transaction = t;
  second->invite = sent;

  ct_session_start_invite(l, std::move(second));
  return 0;
}

int phone::refer(call& c, std::string_view given, std::optional<std::string_view> replaces,
                 std::optional<std::string_view> request_host) {
  std::string text(given);
  from_ptr parsed = parse_to(text);
  if (!parsed) {
    if ((config().mul_svr || config().mul_num) && text.starts_with('#'))
      text.erase(0, std::min<std::size_t>(2, text.size()));
    text = "sip:" + text;
    parsed = parse_to(text);
    if (!parsed) return -1;
  }
  if (parsed->url->username == nullptr) {
    const std::string proxy = c.account != nullptr ? c.account->proxy : server;
    text =
        "sip:" + std::string(parsed->url->host != nullptr ? parsed->url->host : "") + "@" + proxy;
    parsed = parse_to(text);
    if (!parsed) return -1;
  }
  if (replaces) {
    // A URI header, so that the target's INVITE carries it as its Replaces header.
    osip_uri_uheader_add(parsed->url, stack_copy("Replaces"), stack_copy(*replaces));
    char* written = nullptr;
    if (osip_uri_to_str(parsed->url, &written) != 0 || written == nullptr) return -1;
    osip_text uri(written);
    text = "<" + std::string(uri.get()) + ">";
  }
  message_ptr m;
  if (build_refer_msg(m, *this, c, text, replaces, request_host) != 0 || !m) return -1;
  phone_copy_auth(&c, m.get());
  return start_nict(std::move(m)) != nullptr ? 0 : -1;
}

int phone::dtmf(line& l) {
  const std::string& text = l.number;
  if (text.empty() || !is_dtmf_digits(text)) return -1;
  const int method =
      l.active && l.active->dtmf_type != 0 ? l.active->dtmf_type : config().outband_dtmf_type;
  const char key = text.front();
  switch (method) {
    case 1:
      if (l.active) {
        call& c = *l.active;
        media_event event;
        event.session = c.media_session;
        event.channel = c.channel_id;
        event.data = {static_cast<std::uint8_t>(c.dtmf_pt), static_cast<std::uint8_t>(key)};
        voxd_send_event(c.media_client(), event);
      }
      return 0;
    case 2:
      return dtmf_with_sip_info(l, std::nullopt);
    case 3:
      return dtmf_with_sip_info(l, telephone_event_type);
    default:
      return 0;
  }
}

int phone::dtmf_with_sip_info(line& l, std::optional<std::string_view> content_type) {
  if (l.number.empty()) return -1;
  const char key = l.number.front();
  message_ptr m;
  if (build_info_msg(m, l, content_type) != 0 || !m) return -1;
  if (content_type == telephone_event_type) {
    auto event = rfc2833_create_event(key);
    if (!event) return -1;
    std::array<std::uint8_t, rfc2833_payload_size> payload{};
    std::size_t length = 0;
    rfc2833_fill_buffer(*event, payload, length);
    if (osip_message_set_body2(
            *m, std::span(reinterpret_cast<const char*>(payload.data()), length)) != 0)
      return -1;
    set_content_length(*m, length);
  } else {
    const int duration = config().roip ? roip_dtmf_duration : dtmf_duration;
    set_text_body(
        *m, "Signal=" + std::string(1, key) + "\r\nDuration=" + std::to_string(duration) + "\r\n");
  }
  return start_nict(std::move(m)) != nullptr ? 0 : -1;
}

int phone::flashhook(line& l) {
  message_ptr m;
  if (build_info_msg(m, l, flashhook_type) != 0 || !m) return -1;
  set_text_body(*m, std::string(flashhook_body));
  return start_nict(std::move(m)) != nullptr ? 0 : -1;
}

int phonectl_with_info(line& l, std::string_view text) {
  message_ptr m;
  if (build_info_msg(m, l, std::nullopt) != 0 || !m) return -1;
  set_text_body(*m, std::string(text) + "\r\n");
  return l.application().phone.start_nict(std::move(m)) != nullptr ? 0 : -1;
}

}  // namespace sipua
