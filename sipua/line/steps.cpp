#include "sipua/line/steps.h"

#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/group.h"
#include "sipua/line/modes.h"
#include "sipua/line/report.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/transfer.h"

namespace sipua {
namespace steps {
namespace {

bool is_held(const call& c) { return c.pending == pending_kind::held; }

}  // namespace

party number_and_name(const line& l) { return {line_get_user_name(l), line_get_display_name(l)}; }

phone& phone_of(line& l) { return l.owner().owner(); }

ktimer& timers_of(line& l) { return l.application().timers; }

std::unique_ptr<call> take_held(line& l) { return l.pending.remove_get(is_held); }

bool has_held(const line& l) { return l.pending.search(is_held) != nullptr; }

ui_text callstate_text(const party& who, long duration) {
  ui_text text("callstate ");
  text.field(who.number).literal(",").field(who.name).literal("," + std::to_string(duration));
  return text;
}

std::string call_detail(const party& who, long duration, std::string_view end) {
  return ui_text("number: ")
      .field(who.number)
      .literal("\nname: ")
      .field(who.name)
      .literal("\nduration: " + std::to_string(duration))
      .literal(end)
      .str();
}

void pending_display(line& l) { l.show_pending_calls(); }

void used_report(line& l, std::string_view number) { report_used_alias_state(l, "USED", number); }

void call_record(line& l, const call* c, const party& who) {
  const bool incoming = c && called_us(*c);
  const long start = c ? static_cast<long>(c->connect_time) : 0;
  const long duration = c && c->end_time != 0 ? c->seconds_connected() : 0;
  if (plain())
    l.ui_cmd(build_cdr_1(l, incoming ? "I" : "O", who.number, who.name, start, duration));
  if (ccp()) l.ui_cmd(build_cdr(incoming ? "IN" : "OUT", who.number, who.name, start, duration));
}

void outgoing_record(line& l, const party& who) {
  if (plain()) l.ui_cmd(build_cdr_1(l, "O", who.number, who.name, 0, 0));
  if (ccp()) l.ui_cmd(build_cdr("OUT", who.number, who.name, 0, 0));
}

void cancel_dialling(line& l) {
  const party who = number_and_name(l);
  if (plain()) {
    l.ui_cmd("idle");
    pending_display(l);
  }
  outgoing_record(l, who);
  if (ccp()) pending_display(l);
  if (l.active) phone_of(l).cancel(*l.active);
}

void retrieve_display(line& l, std::string_view ccp_detail_end) {
  const party who = number_and_name(l);
  const long duration = l.active ? l.active->seconds_connected() : 0;
  if (plain()) {
    l.ui_cmd("ss");
    l.ui_cmd(callstate_text(who, duration));
  }
  if (ccp()) {
    l.add_detail(call_detail(who, duration, ccp_detail_end));
  }
  pending_display(l);
  used_report(l, who.number);
}

void flash_as_redial(line& l) {
  ktimer_set<&line_hook_off_timer>(timers_of(l), 0ms, &l);
  ktimer_set<&line_hook_on_timer>(timers_of(l), 0ms, &l);
}

int place_call(line& l) {
  l.last_final_status = 0;
  return phone_of(l).invite(l, l.number);
}

std::string called_party(const line& l) {
  const std::string_view user = l.active ? remote_user(*l.active) : "";
  return user.empty() ? l.number : std::string(user);
}

void transfer_refer_on_hang_up(line& l, std::string_view target) {
  if (l.transfer != 1) return;
  l.transfer = 0;
  std::unique_ptr<call> held = take_held(l);
  if (!held) return;
  if (phone_of(l).refer(*held, target, {}, {}) != 0) {
    l.pending.push(std::move(held));
    return;
  }
  // The transfer session owns the referred call until its transfer ends it.
  ct_session_start_refer(l, std::move(held), nullptr);
  pending_display(l);
}

int take_back(line& l, std::unique_ptr<call> c) {
  if (!c) return -1;
  if (l.active) {
    // The call in progress stays: replacing it would free a call that its far party still
    // talks on, and that a transfer session may point at.
    c->pending = pending_kind::held;
    l.pending.push(std::move(c));
    return -1;
  }
  // The user talks to the held party again: no transfer of it is pending any more.
  l.transfer = 0;
  const bool waiting = c->pending == pending_kind::waiting;
  c->pending = pending_kind::none;
  l.active = std::move(c);
  if (waiting) {
    l.active->mark_connected();
    phone_of(l).connect(l);
    return 0;
  }
  if (phone_of(l).reinvite(l, 1) != 0) {
    l.active->pending = pending_kind::held;
    l.pending.push(std::move(l.active));
    return -1;
  }
  return 0;
}

void drop_active(line& l) {
  if (l.active) call_end(*l.active);
}

void settle(line& l) {
  stop_call_timers(l);
  l.transfer = 0;
  l.second_call = false;
  recall_held_calls(l);
}

// The recall is the held calls' and no state's: it outlives a registration lost on hook, and
// looks at the line itself when it falls due.
void recall_held_calls(line& l) {
  ktimer_reset<&held_call_recall_timeout>(timers_of(l), &l);
  if (l.active || !l.pending.search(is_held)) return;
  ktimer_set<&held_call_recall_timeout>(timers_of(l), config().unanswer_exp, &l);
}

void arm_call_end(line& l, std::chrono::milliseconds delay) {
  arm_state_timer<&line_call_end_timeout_timer>(l, delay);
}

void stop_ringing_timers(line& l) {
  ktimer_reset<&line_incoming_call_noresponse_timeout>(timers_of(l), &l);
  ktimer_reset<&line_incoming_call_noanswer_forward>(timers_of(l), &l);
}

void stop_call_timers(line& l) {
  stop_ringing_timers(l);
  ktimer_reset<&line_call_end_timeout_timer>(timers_of(l), &l);
  ktimer_reset<&lne_caller_drop_call_timer>(timers_of(l), &l);
  ktimer_reset<&lne_indication_tone_timer>(timers_of(l), &l);
  ktimer_reset<&dispatching_holding>(timers_of(l), &l);
  ktimer_reset<&held_call_recall_timeout>(timers_of(l), &l);
}

void hang_up_texts(line& l) {
  if (l.active) l.active->mark_ended();
  call_end_texts(l);
}

void call_end_texts(line& l) {
  const party who = number_and_name(l);
  if (plain()) {
    l.ui_cmd("idle");
    pending_display(l);
    call_record(l, l.active.get(), who);
  }
  if (ccp()) {
    call_record(l, l.active.get(), who);
    pending_display(l);
  }
}

}  // namespace steps

int line_incoming_call_noresponse_timeout(line* l) {
  l->raise(line_event::lne_local_timeout);
  return 0;
}

int line_incoming_call_noanswer_forward(line* l) {
  l->raise(line_event::lne_noanswer_forward);
  return 0;
}

int lne_caller_drop_call_timer(line* l) {
  l->raise(line_event::lne_caller_drop_timeout);
  return 0;
}

int held_call_recall_timeout(line* lp) {
  line& l = *lp;
  // The user came back, or the line is busy with another call: the held calls stay.
  if (l.active || (l.state != line_state::idle && l.state != line_state::idle_error)) return 0;
  bool ended = false;
  while (call* held = l.pending.search(steps::is_held)) {
    steps::phone_of(l).bye(*held);
    ended = true;
  }
  if (ended) steps::pending_display(l);
  return 0;
}

int lne_indication_tone_timer(line* l) {
  ktimer_reset<&line_call_end_timeout_timer>(l->application().timers, l);
  l->raise(line_event::lne_local_timeout);
  return 0;
}

}  // namespace sipua
