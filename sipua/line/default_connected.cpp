// The default mode's handlers of an established call: hang-up, DTMF, hold and resume from
// either side, flash between calls, the peer ending the call, T.38, and the dispatch commands
// that decide about a waiting call.
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/contact.h"
#include "sipua/group.h"
#include "sipua/line/handlers.h"
#include "sipua/line/report.h"
#include "sipua/line/steps.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/sip_status.h"
#include "sipua/transfer.h"

namespace sipua {
namespace {

using namespace steps;

// Puts the active call on hold and appends it to the pending list; -1 when the re-INVITE
// cannot be sent (the call stays active).
int hold_active(line& l) {
  if (!l.active || phone_of(l).reinvite(l, 0) != 0) return -1;
  l.active->pending = pending_kind::held;
  l.pending.push_back(std::move(l.active));
  return 0;
}

// The peer ended the call (or its re-INVITE failed): record, texts, and the call is gone.
// A transfer that waited on this call is over with it, so that a later hang-up in another
// call does not refer the held party.
void peer_ended(line& l, call* c, bool busy_first) {
  if (c) c->mark_ended();
  l.transfer = 0;
  const party who = number_and_name(l);
  if (plain()) {
    if (busy_first) l.ui_cmd("bz");
    l.ui_cmd("display CALL END");
    call_record(l, c, who);
    if (!busy_first) l.ui_cmd("bz");
  }
  if (ccp()) call_record(l, c, who);
  if (old()) {
    l.ui_cmd("REASON CALLEND");
    l.ui_cmd("hu");
  }
}

// The line's call is ended with BYE and leaves the line, which then has no active call.
void bye_active(line& l) {
  if (l.active) phone_of(l).bye(*l.active);
  drop_active(l);
}

// A line whose user hung up is at rest: no call timer, transfer or second call is left, and the
// calls still on hold ring the user back (which needs the active call gone first).
void rest_after_hang_up(line& l) {
  l.rpid.clear();
  settle(l);
}

// The user ends an established call: its end time, texts and record, BYE, and the line rests.
int hang_up(line& l) {
  hang_up_texts(l);
  bye_active(l);
  rest_after_hang_up(l);
  return 0;
}

// The attended transfer: the held party is referred to the consultation call, which it
// replaces; both calls are left to the transfer session.
int complete_transfer(line& l) {
  if (!has_held(l) || !l.active || !l.active->dialog) return -1;
  std::unique_ptr<call> held = take_held(l);
  l.ui_cmd("idle");
  pending_display(l);
  const std::string target = l.transfer_target.empty() ? called_party(l) : l.transfer_target;
  if (phone_of(l).refer(*held, target, replaces_text(*l.active), {}) != 0) {
    l.pending.push(std::move(held));
    return -1;
  }
  ct_session_start_refer(l, std::move(held), std::move(l.active));
  l.transfer = 0;
  return 0;
}

// The phone's requests act on the line's active call. A pending call is put in its place for
// one request, and the line's own call comes back after it.
struct request_result {
  std::unique_ptr<call> c;  // the call the request acted on, or null when it ended the call
  int status = 0;           // what the request gave
};

request_result in_place_of_active(line& l, std::unique_ptr<call> c, int (*request)(line&)) {
  std::unique_ptr<call> own = std::move(l.active);
  l.active = std::move(c);
  const int status = request(l);
  request_result result{std::move(l.active), status};
  l.active = std::move(own);
  return result;
}

int answer_active(line& l) { return phone_of(l).connect(l); }
int refuse_active(line& l) { return phone_of(l).unanswer(l, sip_status::busy_here); }
int hold_active_call(line& l) { return phone_of(l).reinvite(l, 0); }

bool first_pending_waits(const line& l) {
  const call* first = l.pending.first();
  return first != nullptr && first->pending == pending_kind::waiting;
}

// What a flash in a call does once the call is held.
enum class after_flash {
  resume,        // the pending call the user picked does not exist: the held call comes back
  take_pending,  // another call is to be taken: the flash timer takes it at once
  dial,          // the user gets a dial tone for a second call
};

after_flash flash_outcome(const line& l, const call& just_held) {
  if (config().pending_lbc && l.selected_pending != 0) {
    const contact* wanted = get_contact_by_id(l);
    if (!wanted) return after_flash::resume;
    const bool another =
        wanted->active_calls > 1 || (wanted->active_calls == 1 && just_held.number != wanted);
    if (another && (!config().cs_phone || !l.selected_call_id.empty()))
      return after_flash::take_pending;
    return after_flash::dial;
  }
  return l.pending.count() == config().max_pending_call ? after_flash::take_pending
                                                        : after_flash::dial;
}

void resume_last_held(line& l) {
  l.active = l.pending.pop_back();
  l.active->pending = pending_kind::none;
  phone_of(l).reinvite(l, 1);
}

void offer_second_call(line& l) {
  if (plain()) {
    l.ui_cmd("LED:ON");
    l.ui_cmd("dial");
    l.ui_cmd("dl");
  }
  if (ccp()) l.add_detail("reason: hold\n");
  l.second_call = true;
  if (config().mul_svr || config().mul_num) pending_display(l);
}

}  // namespace

contact* get_contact_by_id(const line& l) {
  if (config().mul_svr) {
    const alias* account = l.owner().get_alias_by_id(l.selected_pending + 1);
    return account ? account->contacts.first() : nullptr;
  }
  if (l.account) return l.account->get_contact_by_id(l.selected_pending - 1);
  return nullptr;
}

// Connected.

int on_connected_lue_hook_off(line& l) {
  if (l.transfer == 1 && !l.pending.empty() && complete_transfer(l) == 0) {
    settle(l);
    return 0;
  }
  return hang_up(l);
}

int on_connected_lue_input(line& l) {
  l.number = l.input;
  phone_of(l).dtmf(l);
  return 0;
}

int on_connected_lne_call_end(line& l) {
  peer_ended(l, l.active.get(), true);
  if (config().auto_idle != 0) arm_call_end(l, std::chrono::milliseconds(config().auto_idle));
  drop_active(l);
  l.second_call = false;
  return 0;
}

int on_connected_retrieve_fail(line& l) {
  peer_ended(l, l.active.get(), false);
  l.second_call = false;
  bye_active(l);
  return 0;
}

int on_connected_lue_hold(line& l) {
  if (hold_active(l) != 0) return -1;
  if (plain()) {
    l.ui_cmd("LED:ON");
    l.ui_cmd("display HOLDING");
    l.ui_cmd("ss");
  }
  if (ccp()) l.add_detail(ui_text("number: ").field(l.number).str());
  return 0;
}

int on_connected_lue_hook_flash(line& l) {
  if (hold_active(l) != 0) return -1;
  switch (flash_outcome(l, *l.pending.last())) {
    case after_flash::resume:
      resume_last_held(l);
      return -1;
    case after_flash::take_pending:
      ktimer_set<&line_hook_flash_timer>(timers_of(l), 0ms, &l);
      return 0;
    case after_flash::dial:
      offer_second_call(l);
      return 0;
  }
  return 0;
}

int on_connected_lne_held(line& l) {
  if (l.active) phone_of(l).disable_media(*l.active);
  if (plain() && config().lc_music_on_hold) l.ui_cmd("music");
  l.ui_cmd("held");
  return 0;
}

int on_connected_lne_refresh(line& l) {
  const party who = number_and_name(l);
  const long duration = l.active ? l.active->seconds_connected() : 0;
  if (plain()) {
    l.ui_cmd(callstate_text(who, duration));
  }
  if (ccp()) {
    l.add_detail(call_detail(who, duration));
  }
  pending_display(l);
  used_report(l, who.number);
  return 0;
}

int on_connected_lne_gen_indication_tone(line& l) {
  l.ui_cmd("tonef5");
  return 0;
}

int on_connected_lue_t38(line& l) {
  if (!l.t38_allowed) return 0;
  return phone_of(l).reinvite(l, 3) == 0 ? 0 : -1;
}

// Dispatch: what becomes of the first pending call, normally one waiting to be answered.

// The waiting call is answered, and held a moment later, while the user stays in the call.
int on_connected_dispatching_keep_hold(line& l) {
  if (!first_pending_waits(l)) return l.pending.empty() ? -1 : 0;
  request_result answered = in_place_of_active(l, l.pending.pop(), answer_active);
  if (!answered.c) return 0;
  l.pending.push(std::move(answered.c));
  arm_state_timer<&dispatching_holding>(l, dispatch_hold_delay);
  return 0;
}

int dispatching_holding(line* lp) {
  line& l = *lp;
  if (!first_pending_waits(l)) return -1;
  std::unique_ptr<call> answered = l.pending.pop();
  answered->mark_connected();
  request_result hold = in_place_of_active(l, std::move(answered), hold_active_call);
  if (!hold.c) return 0;
  // Held or not, the answered call goes back to the head: no call is left without its line.
  const bool held = hold.status == 0;
  hold.c->pending = held ? pending_kind::held : pending_kind::waiting;
  l.pending.push(std::move(hold.c));
  if (held) on_connected_lne_refresh(l);
  return 0;
}

// The waiting call is refused as busy; a held call is not dropped silently: it keeps its place.
int on_connected_dispatching_keep_reject(line& l) {
  if (!first_pending_waits(l)) return l.pending.empty() ? -1 : 0;
  request_result refused = in_place_of_active(l, l.pending.pop(), refuse_active);
  if (refused.c) call_end(l.pending.push(std::move(refused.c)));
  return 0;
}

int on_connected_dispatching_keep_wait(line& l) { return on_connected_lne_refresh(l); }

int on_connected_dispatching_drop_answer(line& l) {
  call* first = l.pending.first();
  if (!first || first->pending != pending_kind::waiting) return -1;
  bye_active(l);
  l.active = l.pending.pop();
  l.active->pending = pending_kind::none;
  l.active->mark_connected();
  phone_of(l).connect(l);
  return on_connected_lne_refresh(l);
}

int on_connected_dispatching_hold_answer(line& l) {
  call* first = l.pending.first();
  if (!first || first->pending != pending_kind::waiting) return -1;
  std::unique_ptr<call> waiting = l.pending.pop();
  if (hold_active(l) != 0) {
    l.pending.push(std::move(waiting));
    return -1;
  }
  l.active = std::move(waiting);
  l.active->pending = pending_kind::none;
  l.active->mark_connected();
  phone_of(l).connect(l);
  return on_connected_lne_refresh(l);
}

// This side holds its call.

int on_holding_lue_hold(line& l) {
  if (old()) return -1;
  std::unique_ptr<call> last = l.pending.pop_back();
  if (!last) return -1;
  if (take_back(l, std::move(last)) != 0) return -1;
  retrieve_display(l, "\n");
  return 0;
}

int on_holding_lne_held(line& l) { return on_connected_lne_held(l); }

int on_holding_lue_hook_off(line& l) { return on_dial_lue_hook_off(l); }

int on_holding_lue_hook_flash(line& l) {
  if (old()) return -1;
  if (plain()) {
    l.ui_cmd("dial");
    l.ui_cmd("dl");
  }
  if (ccp()) l.add_detail("reason: hold\n");
  return 0;
}

int on_holding_lne_call_end(line& l) { return on_connected_lne_call_end(l); }

// The peer ended a held call: the one that ended is the one with its end time set by the
// network side, not merely the first.
int on_holding_lne_refresh(line& l) {
  call* ended = l.pending.search([](const call& c) { return c.end_time != 0; });
  if (!ended) return -1;
  peer_ended(l, ended, true);
  arm_call_end(l);
  call_end(*ended);
  l.second_call = false;
  return 0;
}

int on_holding_lne_retrieve(line& l) {
  const party who = number_and_name(l);
  const long duration = l.active ? l.active->seconds_connected() : 0;
  l.ui_cmd("ss");
  if (plain()) {
    l.ui_cmd(callstate_text(who, duration));
  }
  if (ccp()) {
    l.ui_cmd(ui_text("CONNECTED\nreason: retrieve\nnumber: ")
                 .field(who.number)
                 .literal("\nname: ")
                 .field(who.name)
                 .literal("\nduration: " + std::to_string(duration) + "\n"));
  }
  used_report(l, who.number);
  if (l.active) phone_of(l).enable_media(*l.active);
  return 0;
}

int on_holding_lue_input(line& l) {
  if (!config().dial_on_hold) return -1;
  return on_dial_lue_input(l);
}

// The peer holds the call.

// A transfer that the peer asked for may still be calling its target: the session cancels that
// call and ends this one itself, so the target does not answer into a call that has gone.
int on_held_lue_hook_off(line& l) {
  ct_session* s = l.active ? search_ct_session_by_call(phone_of(l), *l.active) : nullptr;
  if (s == nullptr || s->first != l.active.get()) return hang_up(l);
  hang_up_texts(l);
  s->kept = std::move(l.active);
  if (ct_session_raise(*s, ct_event::first_ended) != 0) phone_of(l).bye(*s->first);
  rest_after_hang_up(l);
  return 0;
}

int on_held_lne_retrieve(line& l) {
  const party who = number_and_name(l);
  if (plain()) l.ui_cmd("ss");
  if (ccp()) {
    const long duration = l.active ? l.active->seconds_connected() : 0;
    l.add_detail(call_detail(who, duration, "\n"));
  }
  if (l.active) phone_of(l).enable_media(*l.active);
  l.ui_cmd("retrieved");
  pending_display(l);
  return 0;
}

int on_held_lne_call_end(line& l) {
  peer_ended(l, l.active.get(), true);
  arm_call_end(l);
  drop_active(l);
  return 0;
}

int on_held_lue_hook_flash(line& l) {
  flash_as_redial(l);
  return 0;
}

int on_held_lne_refresh(line& l) {
  pending_display(l);
  return 0;
}

// A pending call resumed by its peer rings the user to reconnect.

int on_retrieving_lue_hook_on(line& l) {
  const party who = number_and_name(l);
  const long duration = l.active ? l.active->seconds_connected() : 0;
  ktimer_reset<&line_incoming_call_noresponse_timeout>(timers_of(l), &l);
  ktimer_reset<&lne_caller_drop_call_timer>(timers_of(l), &l);
  if (plain()) {
    l.ui_cmd("dial");
    l.ui_cmd("ss");
    l.ui_cmd(callstate_text(who, duration));
    pending_display(l);
  }
  if (ccp()) {
    l.add_detail(call_detail(who, duration));
    pending_display(l);
  }
  used_report(l, who.number);
  // The peer took the call back while the handset was down; the channel that our hold
  // stopped starts again now that someone is there to hear it.
  if (l.active) phone_of(l).enable_media(*l.active);
  arm_state_timer<&lne_indication_tone_timer>(l, indication_tone_delay);
  return 0;
}

int on_retrieving_lne_call_end(line& l) { return on_ringing_lne_call_end(l); }

// The call being offered back is established: hanging up ends it with BYE, not a rejection.
int on_retrieving_lue_hook_off(line& l) { return hang_up(l); }

int on_retrieving_noresponse_timeout(line& l) {
  l.ui_cmd("ss");
  if (plain()) l.ui_cmd("idle");
  if (!old()) pending_display(l);
  bye_active(l);
  settle(l);
  return 0;
}

}  // namespace sipua
