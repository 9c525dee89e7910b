// Incoming INVITEs: a new call is given a line and an account, refused, forwarded or rung; an
// INVITE inside a call is a re-INVITE (hold, retrieve, refresh, switch to fax).
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/callback.h"
#include "sipua/contact.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/line/report.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/retransmit.h"
#include "sipua/settings.h"
#include "sipua/sip_status.h"
#include "sipua/sipmsg.h"
#include "sipua/transport.h"

namespace sipua {

namespace {

namespace status = sip_status;

// The mark of a busy answer in mode 5: 180 first, then 486.
constexpr int ring_then_busy = 32948;
constexpr int internal_failure = -1, no_answer = -2;
constexpr std::size_t max_header_text = 127;
constexpr std::string_view hold_address = "0.0.0.0";
constexpr std::string_view dtmf_relay = "application/dtmf-relay";

std::string header_text(const osip_message_t& m, const char* name) {
  osip_header_t* header = nullptr;
  if (osip_message_header_get_byname(&m, name, 0, &header) < 0 || header == nullptr ||
      header->hvalue == nullptr)
    return {};
  return std::string(header->hvalue).substr(0, max_header_text);
}

bool has_header(const osip_message_t& m, const char* name) {
  osip_header_t* header = nullptr;
  return osip_message_header_get_byname(&m, name, 0, &header) >= 0 && header != nullptr;
}

std::string_view session_address(sdp_message_t* sdp) {
  const char* address = sdp != nullptr ? sdp_message_c_addr_get(sdp, -1, 0) : nullptr;
  return address != nullptr ? std::string_view(address) : std::string_view{};
}

void set_contact_for(osip_message_t& m, const call& c, const line& l) {
  if (c.account != nullptr)
    set_contact_by_alias(m, *c.account);
  else
    set_contact(m, l.owner());
}

// The local SDP as the body, or Content-Length 0 when there is none to write.
void set_sdp_body(osip_message_t& m, sdp_message_t* sdp) {
  char* raw = nullptr;
  if (sdp == nullptr || sdp_message_to_str(sdp, &raw) != 0 || raw == nullptr) {
    osip_message_set_content_length(&m, "0");
    return;
  }
  osip_text text(raw);
  const std::size_t length = std::strlen(text.get());
  osip_message_set_body(&m, text.get(), length);
  osip_message_set_content_type(&m, "application/sdp");
  osip_message_set_content_length(&m, std::to_string(length).c_str());
}

// A provisional or final answer in the call's dialog: our tag and our Contact.
message_ptr dialog_answer(phone& p, const osip_message_t& request, const call& c, int status) {
  message_ptr m;
  if (build_response_msg(m, request, p, status) != 0 || !m) return nullptr;
  if (c.dialog && c.dialog->local_tag != nullptr) add_to_tag_once(*m, c.dialog->local_tag);
  osip_list_special_free(&m->contacts, reinterpret_cast<void (*)(void*)>(&osip_contact_free));
  set_contact_for(*m, c, c.owner());
  return m;
}

group* group_of_user(phone& p, std::string_view user) {
  for (const auto& g : p.groups)
    if (g->search_by_alias(user) != nullptr) return g.get();
  if (config().gateway != 0) {
    for (const auto& g : p.groups)
      if (g->gw_prefix_match(user, true) != nullptr) return g.get();
    for (const auto& g : p.groups)
      if (g->gw_prefix_match(user, false) != nullptr) return g.get();
    if (config().gateway == 1) return p.groups.first();
    return nullptr;
  }
  return config().p2p != 0 ? p.groups.first() : nullptr;
}

line* line_for(group& g, const osip_message_t& request) {
  osip_uri_param_t* port = nullptr;
  if (osip_uri_uparam_get_byname(request.req_uri, const_cast<char*>("port"), &port) == 0 &&
      port != nullptr && port->gvalue != nullptr) {
    const int number = static_cast<int>(std::strtol(port->gvalue, nullptr, 0));
    return g.lines.search([number](const line& l) { return match_idle_line_by_id(l, number); });
  }
  if (config().default_line != 0)
    return g.lines.search(
        [](const line& l) { return line_search_default_and_idle(l, config().default_line); });
  if (config().gateway != 0) {
    line* best = nullptr;
    for (const auto& l : g.lines) line_search_idle2(*l, best);
    return best;
  }
  return g.lines.search([](const line& l) { return line_search_idle(l); });
}

// The peer's address: the dotted host of the request's source, or nothing.
bool from_own_address(phone& p, sdp_message_t& sdp) {
  const std::string_view address = session_address(&sdp);
  return !address.empty() && p.contact_address.starts_with(address);
}

void drop_call(call& c) { call_end(c); }

}  // namespace

void get_remote_party_id(const osip_message_t& m, call& c) {
  c.rpid_number.clear();
  const std::string value = header_text(m, "Remote-Party-ID");
  const auto open = value.find('"');
  if (open == std::string::npos) return;
  std::string_view rest = std::string_view(value).substr(open + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  c.rpid_number = std::string(rest.substr(0, rest.find('"')));
}

void get_p_asserted_identity(const osip_message_t& m, call& c) {
  if (!has_header(m, "P-Asserted-Identity")) return;
  c.pai_user.clear();
  c.pai_display.clear();
  const std::string value = header_text(m, "P-Asserted-Identity");
  if (const auto sip = value.find("<sip:"); sip != std::string::npos) {
    std::string_view rest = std::string_view(value).substr(sip + 5);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    c.pai_user = std::string(rest.substr(0, rest.find('@')));
  }
  if (const auto first = value.find('"'); first != std::string::npos)
    if (const auto second = value.find('"', first + 1); second != std::string::npos)
      c.pai_display = value.substr(first + 1, second - first - 1);
}

void get_remote_party_outband_dtmf_type(const osip_message_t& m, call& c) {
  // The preference stands in the second Accept: the first names the usual bodies.
  osip_accept_t* accept = nullptr;
  if (osip_message_get_accept(&m, 1, &accept) < 0 || accept == nullptr) return;
  if (accept->type != nullptr && accept->subtype != nullptr) {
    const std::string type = std::string(accept->type) + "/" + accept->subtype;
    if (osip_strcasecmp(type.c_str(), std::string(dtmf_relay).c_str()) == 0) c.dtmf_type = 2;
  }
  c.owner().ui_cmd("T_OB_DTMF 1");
}

void get_vos_key(const osip_message_t& m, call& c) {
  if (!config().vos_crypt || m.call_id == nullptr || m.call_id->number == nullptr ||
      m.call_id->number[0] == '\0')
    return;
  c.vos_key = std::string(1, m.call_id->number[0]);
}

int forward_process(osip_transaction_t* t, alias& account, const osip_message_t& request) {
  message_ptr m;
  if (build_3xx_msg(m, request, account, status::moved_temporarily) != 0 || !m) return -1;
  add_to_tag_once(*m, osip_call_id_new_random());
  return hand_to_transaction(t, std::move(m));
}

namespace {

// Where a new INVITE goes, decided before anything is made for it, so that a refusal can be
// answered without a transaction.
struct invite_place {
  int refusal = 0;  // a status to answer with, or 0
  std::string user;
  group* g = nullptr;
  line* idle = nullptr;  // the line found for it; it takes the called account
  line* l = nullptr;     // where the call goes
  alias* account = nullptr;
  alias* forwarding = nullptr;
  call* replaced = nullptr;
  bool waiting = false;
};

invite_place refuse(invite_place& at, int status) {
  at.refusal = status;
  return at;
}

invite_place place_invite(app& a, const osip_message_t& request) {
  invite_place at;
  osip_generic_param_t* to_tag = nullptr;
  if (request.to == nullptr || (osip_to_get_tag(request.to, &to_tag) == 0 && to_tag != nullptr))
    return refuse(at, status::bad_request);
  if (request.req_uri == nullptr || request.req_uri->username == nullptr)
    return refuse(at, status::bad_request);
  at.user = request.req_uri->username;
  const std::string& user = at.user;

  at.g = group_of_user(a.phone, user);
  if (at.g == nullptr) return refuse(at, status::not_found);
  group& g = *at.g;
  const bool addressed = [&] {
    osip_uri_param_t* port = nullptr;
    return osip_uri_uparam_get_byname(request.req_uri, const_cast<char*>("port"), &port) == 0 &&
           port != nullptr && port->gvalue != nullptr;
  }();
  at.l = line_for(g, request);
  if (addressed && at.l == nullptr) return refuse(at, status::forbidden);
  at.idle = at.l;

  at.account = g.search_by_alias(user);
  if (at.account == nullptr && config().gateway != 0) at.account = g.gw_prefix_match(user, true);

  // A source that is not among the trunks is refused before anything, forwarding included; a
  // call that no account names is judged by the account that would carry it.
  const alias* judge = at.account != nullptr ? at.account : g.accounts.first();
  if (judge != nullptr && !judge->admits(a.last_source)) return refuse(at, status::forbidden);

  if (alias* forwarding = g.accounts.search([&](const alias& x) { return x.forwards(user); })) {
    if (forwarding->forward_type == 1 ||
        ((forwarding->forward_type == 2 || forwarding->forward_type == 4) && at.l == nullptr)) {
      at.forwarding = forwarding;
      return at;
    }
  }

  osip_header_t* replaces = nullptr;
  if (osip_message_header_get_byname(&request, "replaces", 0, &replaces) >= 0 &&
      replaces != nullptr && replaces->hvalue != nullptr) {
    at.replaced = g.search_call_by_replaces(replaces->hvalue);
    if (at.replaced != nullptr) {
      // Only the call in progress can be replaced: a new call for a waiting one would have no
      // place on the line.
      if (at.replaced->owner().active.get() != at.replaced) return refuse(at, status::busy_here);
      at.l = &at.replaced->owner();
    }
  }

  if (at.l == nullptr && at.replaced == nullptr) {
    if (config().p2p != 0)
      at.l = g.lines.search([](const line& x) { return line_search_error_idle(x); });
    if (at.l == nullptr) {
      if (config().omode == 5) return refuse(at, ring_then_busy);
      if ((at.account != nullptr && at.account->call_waiting == 0) ||
          (at.account == nullptr && config().is_waiting == 0))
        return refuse(at, config().gateway != 0 ? status::service_unavailable : status::busy_here);
      for (const auto& x : g.lines) line_search_min_pending(*x, at.l);
      if (at.l == nullptr) return refuse(at, status::busy_here);
      at.waiting = true;
    }
  }
  // The GSM line spends the owner's money on every call it places.
  if (at.l != nullptr && is_gsm_port_line(*at.l) && !paid_line_admits(a, judge, a.last_source))
    return refuse(at, status::forbidden);
  return at;
}

}  // namespace

int invite_refusal(app& a, osip_message_t& request) {
  if (a.phone.search_call_by_dialog_uas(request) != nullptr) return 0;  // a re-INVITE
  return place_invite(a, request).refusal;
}

void answer_invite_refusal(osip_transaction_t* t, phone& p, const osip_message_t& request,
                           int result) {
  const bool busy_after_ring = result == ring_then_busy;
  if (answer_request(t, request, p, busy_after_ring ? status::ringing : result, true) != 0) return;
  if (busy_after_ring && config().omode == 5)
    answer_request(t, request, p, status::busy_here, true);
}

namespace {

// The call answers for the account that was called; without one, a peer-to-peer line answers
// for its group's first account.
void take_account(call& c, const invite_place& at) {
  line& l = c.owner();
  if (at.account != nullptr) {
    c.account = at.account;
    c.number = get_contact_by_dial_digits(*at.account, at.user);
  } else if (config().p2p != 0 && at.g->accounts.first() != nullptr) {
    c.account = at.g->accounts.first();
    c.number = c.account->contacts.first();
    l.account = c.account;
  }
  if (c.number != nullptr) ++c.number->active_calls;
  if (config().gateway != 0 && c.number != nullptr && at.user != c.number->dial_digits)
    c.called_number = at.user;
}

// Opens the call's media and makes the local SDP: an answer to the caller's offer, or our offer
// when the INVITE came without one. 0, or the status that refuses the call.
int set_up_media(phone& p, call& c, const osip_message_t& request) {
  sdp_ptr offer;
  const int parsed = get_sdp(request, offer);
  int opened = 0;
  if (parsed == 0 && from_own_address(p, *offer) && p.server_address) {
    // An offer that names our own address must not be taken for the server's media.
    const in_addr saved = p.server_address->sin_addr;
    p.server_address->sin_addr.s_addr = 0;
    opened = p.open_media(c);
    p.server_address->sin_addr = saved;
  } else {
    opened = p.open_media(c);
  }
  if (opened != 0) return status::not_acceptable;
  if (parsed < 0) return status::bad_request;
  c.invite_had_sdp = parsed == 0;
  if (c.invite_had_sdp) {
    const int payload = get_sdp_payload_type(*offer, "audio", "telephone-event");
    if (payload >= 0) c.dtmf_pt = payload;
    c.remote_sdp = std::move(offer);
    c.local_sdp = c.create_local_sdp(*c.remote_sdp);
  } else {
    c.local_sdp = line_create_sdp_with_call(c.owner(), c);
    if (c.local_sdp) {
      const int payload = get_sdp_payload_type(*c.local_sdp, "audio", "telephone-event");
      if (payload >= 0) c.dtmf_pt = payload;
    }
  }
  return c.local_sdp ? 0 : status::not_acceptable;
}

// The 100 gives the dialog its local tag, which every later answer carries.
int answer_trying(phone& p, osip_transaction_t* t, osip_message_t& request, call& c) {
  message_ptr trying;
  if (build_response_msg(trying, request, p, status::trying) != 0 || !trying)
    return internal_failure;
  add_to_tag_once(*trying, osip_call_id_new_random());
  osip_list_special_free(&trying->contacts, reinterpret_cast<void (*)(void*)>(&osip_contact_free));
  set_contact_for(*trying, c, c.owner());
  osip_dialog_t* d = nullptr;
  if (osip_dialog_init_as_uas(&d, &request, trying.get()) != 0 || d == nullptr)
    return internal_failure;
  c.dialog.reset(d);
  osip_dialog_update_route_set_as_uas(d, &request);
  hand_to_transaction(t, std::move(trying));
  return 0;
}

// 180, or with early media a 183 whose SDP starts the media before the call is answered.
int answer_ringing(phone& p, osip_transaction_t* t, const osip_message_t& request, call& c) {
  const bool early = config().early_media || (c.account != nullptr && c.account->early_media);
  message_ptr ringing =
      dialog_answer(p, request, c, early ? status::session_progress : status::ringing);
  if (!ringing) return internal_failure;
  if (early) {
    set_sdp_body(*ringing, c.local_sdp.get());
    p.init_media(c, true, false);
  }
  hand_to_transaction(t, std::move(ringing));
  c.invite_transaction = t;
  c.owner().ring_pattern = 1;
  return 0;
}

// The new call takes the place of the call it replaces, answered at once.
void replace_call(phone& p, call& c, call& replaced) {
  line& owner = replaced.owner();
  p.bye(replaced);
  owner.active = owner.pending.remove_get(static_cast<const call*>(&c));
  if (owner.account != nullptr && c.number != nullptr) owner.account->current = c.number;
  p.connect(owner);
  c.mark_connected();
  owner.raise(line_event::lne_refresh);
}

bool too_many_waiting(const call& c) {
  if (config().pending_lbc)
    return c.number != nullptr && c.number->active_calls > config().max_pending_call;
  // The list counts this call already.
  return static_cast<int>(c.owner().pending.count()) - 1 >= config().max_pending_call - 1;
}

// A call for a busy line waits on it; the user hears of it, or a dispatcher is told.
void let_call_wait(call& c) {
  line& l = c.owner();
  c.pending = pending_kind::waiting;
  if (config().dispatch && c.account != nullptr)
    l.ui_cmd(ui_text("PEND" + std::to_string(c.account->id - 1)).field(call_get_user_name(c)));
  else
    l.raise(line_event::lne_refresh);
}

// The caller may choose the ring: Call-Info <N> names the pattern, 0 or none the usual one.
int ring_pattern_of(const osip_message_t& request) {
  osip_call_info_t* info = nullptr;
  if (osip_message_get_call_info(&request, 0, &info) < 0 || info == nullptr) return 1;
  char* raw = nullptr;
  if (osip_call_info_to_str(info, &raw) != 0 || raw == nullptr) return 1;
  osip_text text(raw);
  std::string_view value = text.get();
  if (const auto open = value.find('<'); open != std::string_view::npos)
    value.remove_prefix(open + 1);
  value = value.substr(0, value.find('>'));
  const int pattern = std::atoi(std::string(value).c_str());
  return pattern == 0 ? 1 : pattern;
}

void ring_line(phone& p, call& c, const osip_message_t& request) {
  line& l = c.owner();
  l.ring_pattern = ring_pattern_of(request);
  // A line at rest holds no call; one left over is ended, not freed under the transfer session
  // that may point at it.
  if (l.active) p.bye(*l.active);
  l.active = l.pending.remove_get(static_cast<const call*>(&c));
  if (l.account != nullptr && c.number != nullptr) l.account->current = c.number;
  l.raise(line_event::lne_call_in);
}

// Answers the INVITE provisionally and gives the call its place: it replaces a call, waits,
// or rings the line. A status refuses it.
int ring_call(phone& p, osip_transaction_t* t, osip_message_t& request, call& c,
              const invite_place& at) {
  take_account(c, at);
  if (const int refused = set_up_media(p, c, request); refused != 0) return refused;
  if (answer_trying(p, t, request, c) != 0 || answer_ringing(p, t, request, c) != 0)
    return internal_failure;
  if (at.replaced != nullptr) {
    replace_call(p, c, *at.replaced);
  } else if (!at.waiting) {
    ring_line(p, c, request);
  } else if (too_many_waiting(c)) {
    return status::busy_here;
  } else {
    let_call_wait(c);
  }
  return 0;
}

}  // namespace

int invite_process(osip_transaction_t* t, osip_message_t& request) {
  app* a = app_of(t);
  if (a == nullptr) return internal_failure;
  const invite_place at = place_invite(*a, request);
  if (at.idle != nullptr && at.account != nullptr) at.idle->account = at.account;
  if (at.refusal != 0) return at.refusal;
  if (at.forwarding != nullptr) return forward_process(t, *at.forwarding, request);

  std::unique_ptr<call> made = call_create(*at.l);
  if (!made) return internal_failure;
  call& c = *made;
  // Until the call has its place, the pending list holds it, so call_end can always free it.
  at.l->pending.push_back(std::move(made));
  c.pending = pending_kind::none;
  get_vos_key(request, c);
  get_remote_party_id(request, c);
  get_p_asserted_identity(request, c);
  get_remote_party_outband_dtmf_type(request, c);
  const int result = ring_call(a->phone, t, request, c, at);
  if (result != 0) drop_call(c);
  return result;
}

int reinvite_process(call& c, osip_transaction_t* t, osip_message_t& request) {
  app* a = app_of(t);
  if (a == nullptr) return internal_failure;
  phone& p = a->phone;
  line& l = c.owner();
  get_remote_party_outband_dtmf_type(request, c);
  // A held or waiting call that the far end re-INVITEs while the line has no call in hand
  // becomes the line's call only where the line takes it up (a retrieve in HOLDING, say);
  // elsewhere the line would never end it, and it goes back to wait where it waited.
  const bool taken_up = l.active.get() != &c;
  osip_transaction_t* const waiting_invite = c.invite_transaction;
  if (taken_up) {
    if (l.active) return status::forbidden;
    std::unique_ptr<call> taken = l.pending.remove_get(static_cast<const call*>(&c));
    if (!taken) return status::forbidden;
    l.active = std::move(taken);
    c.invite_transaction = t;
  }
  bool line_took = false;
  bool waits_again = false;
  const auto raise = [&](int event) {
    if (l.raise(event) == 0) line_took = true;
  };
  const auto put_back = [&] {
    if (!taken_up || line_took || l.active.get() != &c) return;
    c.invite_transaction = waiting_invite;
    l.pending.push_back(std::move(l.active));
    waits_again = true;
  };
  const auto fail = [&](int status) {
    raise(line_event::lne_retrieve_fail);
    put_back();
    return status;
  };

  sdp_ptr offer;
  const int parsed = get_sdp(request, offer);
  if (parsed < 0) return fail(status::bad_request);

  message_ptr trying;
  if (build_response_msg(trying, request, p, status::trying) != 0 || !trying) {
    put_back();
    return no_answer;
  }
  osip_list_special_free(&trying->contacts, reinterpret_cast<void (*)(void*)>(&osip_contact_free));
  set_contact_for(*trying, c, l);
  hand_to_transaction(t, std::move(trying));
  get_p_asserted_identity(request, c);

  std::string address;
  bool fax = false;
  if (parsed != 0) {
    c.remote_sdp.reset();
    c.invite_had_sdp = false;
    c.local_sdp = line_create_sdp_with_call(l, c);
    if (!c.local_sdp) return fail(status::not_acceptable);
  } else {
    fax = is_t38(l, *offer);
    address = std::string(session_address(offer.get()));
    c.local_sdp = c.create_local_sdp(*offer);
    if (!c.local_sdp) return fail(status::not_acceptable);
  }

  if (address == hold_address) {
    raise(line_event::lne_held);
  } else if (l.state == line_state::holding || l.state == line_state::held ||
             l.state == line_state::held_on_dialing || l.state == line_state::idle) {
    raise(line_event::lne_retrieve);
  } else if (l.state != line_state::held_on_remote_ringing) {
    if (l.state == line_state::dial) {
      p.enable_media(c);
      raise(line_event::lne_retrieve);
    }
    if (l.state == line_state::call_end) {
      raise(line_event::lne_retrieve);
    } else if (l.state == line_state::connected) {
      const bool has_offer = offer != nullptr;
      if (has_offer) {
        sdp_message_t* copy = nullptr;
        if (sdp_message_clone(offer.get(), &copy) == 0) c.remote_sdp.reset(copy);
        p.disable_media(c);
      } else {
        c.remote_sdp.reset();
      }
      if (fax) {
        p.close_media(c);
        if (p.open_media(c) != 0) return fail(status::not_acceptable);
        // The reopened channel has a port of its own: the answer must name that one.
        c.local_sdp = c.create_local_sdp(*c.remote_sdp);
        if (!c.local_sdp) return fail(status::not_acceptable);
        if (p.set_t38_channel_info(c, 1) != 0) {
          p.close_channel(c);
          p.close_media(c);
          return fail(status::forbidden);
        }
        l.ui_cmd("T38");
        p.enable_media(c);
      } else if (has_offer) {
        p.init_media(c, true, false);
      }
      raise(line_event::lne_refresh);
    }
  }

  put_back();
  // The events above may have ended the call.
  if (l.active.get() != &c && !waits_again) return 0;
  message_ptr ok = dialog_answer(p, request, c, status::ok);
  if (!ok) return no_answer;
  if (config().link_test && parsed != 0)
    osip_message_set_content_length(ok.get(), "0");
  else
    set_sdp_body(*ok, c.local_sdp.get());
  hand_to_transaction(t, std::move(ok));
  rerecv_add_copy(*a, request);

  if (l.state == line_state::held_on_remote_ringing) {
    if (offer) c.remote_sdp = std::move(offer);
    raise(line_event::lne_retrieve);
  }
  return 0;
}

void ist_invite_received(int, osip_transaction_t* t, osip_message_t* request) {
  app* a = app_of(t);
  if (a == nullptr || request == nullptr) return;
  phone& p = a->phone;
  call* c = p.search_call_by_dialog_uas(*request);
  const int result = c != nullptr ? reinvite_process(*c, t, *request) : invite_process(t, *request);
  if (result < 1) return;
  answer_invite_refusal(t, p, *request, result);
}

}  // namespace sipua
