// Mode 5: a limited number of held calls; a transfer target is called as soon as it is typed,
// and ":btransfer", a hang-up or ":hold" while it is being called ends both calls.
#include "sipua/line/handlers.h"
#include "sipua/line/modes.h"
#include "sipua/line/report.h"
#include "sipua/line/steps.h"
#include "sipua/phone.h"
#include "sipua/runtime/log.h"

namespace sipua {
namespace {

using namespace steps;

// Holds the active call at the end of the waiting list; -1 at the limit of held calls or when
// the re-INVITE cannot go.
int hold_within_limit(line& l) {
  if (!l.active) return -1;
  // The call about to be held counts too: with max_pending_call at 3, one held call gives 2 and
  // passes, two give 3 and are refused. So at most two are held here, and a limit of 1 refuses
  // every hold.
  if (l.pending.count() + 1 >= config().max_pending_call) {
    SIPUA_DEBUG("disable retrieve");
    return -1;
  }
  if (phone_of(l).reinvite(l, phone::hold) != 0) {
    SIPUA_DEBUG("reinvite failed!");
    return -1;
  }
  // Marked and moved only once the re-INVITE has gone, so on either failure above the call is
  // still the active one.
  l.active->pending = pending_kind::held;
  l.pending.push_back(std::move(l.active));
  return 0;
}

// Reports the call in l.active, so it has to be put there first; with none the duration is given
// as 0.
void callstate_texts(line& l) {
  const party who = number_and_name(l);
  const long duration = l.active ? l.active->seconds_connected() : 0;
  if (plain()) {
    l.ui_cmd(ui_text("callstate ")
                 .field(who.number)
                 .literal(",")
                 .field(who.name)
                 .literal("," + std::to_string(duration)));
  }
  used_report(l, who.number);
}

}  // namespace

int mode5_on_dial_lue_input(line& l) {
  l.number = mode_steps::cut_number(l.input);
  const int placed = place_call(l);
  if (placed < 0) {
    mode_steps::placing_failed(l, placed);
    return -1;
  }
  // A call still waiting means the number typed is a transfer target, so the user gets the
  // transfer prompt instead of the usual connecting texts.
  if (!l.pending.empty()) {
    l.ui_cmd("ss");
    l.ui_cmd("display PRESS 'Esc' FOR UNATTENDED TRANSFER");
    return 0;
  }
  if (plain()) {
    l.ui_cmd("ss");
    l.ui_cmd(mode_steps::connecting_display(l.number));
  }
  if (ccp()) l.ui_cmd("CONNECTING\nreason: call\n");
  return 0;
}

int mode5_on_ct_dial_lue_input(line& l) {
  l.number = mode_steps::cut_number(l.input);
  // Running the waiting timeout's handler directly means that no timer has to elapse after the
  // typing.
  on_ct_waiting_lne_ct_wt_timeout(l);
  if (plain()) {
    l.ui_cmd("ss");
    l.ui_cmd("display HANGUP FOR BLNDXFR");
  }
  if (ccp()) l.ui_cmd("TRANSFERING\nmessage: HANGUP FOR BLIND TRANSFER\n");
  return 0;
}

// Serves the hang-up and, through the wrappers below, a blind transfer asked for while the target
// is being called. With a held call, the first one gets a BYE and the new call a CANCEL; nothing
// is referred. Without one, only the call being placed is given up.
int mode5_on_ct_waiting_lue_hook_off(line& l) {
  phone& p = phone_of(l);
  if (call* held = l.pending.first()) {
    p.bye(*held);  // which takes it off the list
    if (l.active) p.cancel(*l.active);
    if (plain()) l.ui_cmd("idle");
    if (!old()) pending_display(l);
    l.transfer = 0;
    return 0;
  }
  if (l.active) p.cancel(*l.active);
  l.ui_cmd("ss");
  l.ui_cmd("idle");
  pending_display(l);
  if (plain()) {
    const party who = number_and_name(l);
    // Start and duration are 0 because the call is given up before it connects.
    l.ui_cmd(build_cdr_1(l, "O", who.number, who.name, 0, 0));
  }
  return 0;
}

int mode5_on_dialing_lue_blind_transfer(line& l) { return mode5_on_ct_waiting_lue_hook_off(l); }
int mode5_on_remote_ringing_lue_blind_transfer(line& l) {
  return mode5_on_ct_waiting_lue_hook_off(l);
}
int mode5_on_remote_in_prog_lue_blind_transfer(line& l) {
  return mode5_on_ct_waiting_lue_hook_off(l);
}

int mode5_on_connected_lue_hook_flash(line& l) {
  if (hold_within_limit(l) != 0) return -1;
  if (plain()) {
    l.ui_cmd("LED:ON");
    l.ui_cmd("dial");
    l.ui_cmd("dl");
  }
  if (ccp()) l.ui_cmd("DIAL\nreason: hold\n");
  // Unlike ":hold", a flash asks for a number next, so the line notes that a second call is
  // coming.
  l.second_call = true;
  return 0;
}

int mode5_on_connected_lue_hold(line& l) {
  if (hold_within_limit(l) != 0) return -1;
  if (plain()) {
    l.ui_cmd("LED:ON");
    l.ui_cmd("display HOLDING");
    l.ui_cmd("ss");
  }
  if (ccp()) l.ui_cmd("IDLE\nreason: hold\n");
  return 0;
}

int mode5_on_holding_lne_retrieve(line& l) { return on_holding_lne_retrieve(l); }

// A waiting call ended: the one whose end the network reported, not merely the first.
int mode5_on_holding_lne_refresh(line& l) {
  call* ended = l.pending.search([](const call& c) { return c.end_time != 0; });
  if (ended == nullptr) return -1;
  const bool incoming = called_us(*ended);
  // Number, start and duration are taken while the call still exists, since call_end comes after
  // the reports. The name stays empty in both CDR forms.
  const party who{std::string(remote_user(*ended)), {}};
  const long start = static_cast<long>(ended->connect_time);
  const long duration = ended->seconds_connected();
  if (plain()) {
    l.ui_cmd("bz");
    l.ui_cmd("display CALL END");
    l.ui_cmd(build_cdr_1(l, incoming ? "I" : "O", who.number, who.name, start, duration));
  }
  if (ccp()) {
    l.ui_cmd("CALLEND\n");
    l.ui_cmd(ui_text(std::string("CDR\ndirection: ") + (incoming ? "IN" : "OUT") + "\nnumber: ")
                 .field(who.number)
                 .literal("\nname: ")
                 .field(who.name)
                 .literal("\nstart: " + std::to_string(start) +
                          "\nduration: " + std::to_string(duration) + "\n"));
  }
  if (old()) {
    l.ui_cmd("REASON CALLEND");
    l.ui_cmd("hu");
  }
  arm_call_end(l);
  call_end(*ended);
  l.second_call = false;
  return 0;
}

// Reverses hold_within_limit: if no call is active and one is held, that one becomes active again.
// Otherwise the handler writes the fallback state itself and returns -1.
int lne_invite_fail(line& l, int fallback_state) {
  if (l.active || l.pending.empty()) {
    l.state = fallback_state;
    SIPUA_DEBUG("Cann't find pending call");
    return -1;
  }
  l.active = l.pending.pop();
  l.active->pending = pending_kind::none;
  // In SIP a failed re-INVITE leaves the earlier session in force, so the call can go on once its
  // media is enabled.
  phone_of(l).enable_media(*l.active);
  callstate_texts(l);
  return 0;
}

int mode5_on_dial_lne_invite_fail(line& l) { return lne_invite_fail(l, line_state::dial); }
int mode5_on_holding_lne_invite_fail(line& l) { return lne_invite_fail(l, line_state::holding); }

int mode5_on_connected_lne_remote_busy(line& l) { return on_dialing_lne_remote_busy(l); }
int mode5_on_holding_lne_remote_busy(line& l) { return on_dialing_lne_remote_busy(l); }

}  // namespace sipua
