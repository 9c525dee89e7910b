// The default mode's handlers while the user dials and an outgoing call is set up: the dial
// action, ringing and early media, the answer, busy and time-out, and taking a pending call
// back.
#include <array>
#include <utility>

#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/line/handlers.h"
#include "sipua/line/modes.h"
#include "sipua/line/report.h"
#include "sipua/line/steps.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"

namespace sipua {
namespace {

using namespace steps;

// Counted in bytes. The "display" text is cut as a whole, but for an incoming call only the
// caller's number is cut, before it is framed.
constexpr std::size_t display_size = 127;  // "display CONNECTING ..." and caller texts

// A final status that is not listed here, such as 486, is shown as "LINE BUSY" by busy_display.
constexpr std::pair<int, std::string_view> ict_4xx_err[] = {
    {404, "VACANT NUMBER"},
    {408, "NO ANSWER"},
    {484, "PARTIAL DIAL"},
};

void arm_caller_drop(line& l) {
  // Zero means no limit on the ringing time. A CALLEE_UNANSWER_EXP of 10 is below its lowest value
  // of 16, is therefore read as 0, and arms nothing.
  if (config().caller_drop_call_exp.count() == 0) return;
  arm_state_timer<&lne_caller_drop_call_timer>(l, config().caller_drop_call_exp);
}

// Hang-up before the answer: records, CANCEL (which ends the call), the transfer REFER.
void give_up(line& l) {
  if (l.active) l.active->early_media = false;
  ktimer_reset<&lne_caller_drop_call_timer>(timers_of(l), &l);
  // Taken while the call is still on the line, because the REFER below needs the target after the
  // call has been dropped.
  const std::string target = called_party(l);
  cancel_dialling(l);
  drop_active(l);
  transfer_refer_on_hang_up(l, target);
  l.rpid.clear();
  // Comes last: calls still on hold may ring the user back, which needs the active call gone.
  settle(l);
}

// Shared by the three answer handlers. They run it after mark_connected, and the duration shown is
// a fixed 0 because the call has only just begun.
void answered_texts(line& l) {
  const party who = number_and_name(l);
  if (plain()) {
    l.ui_cmd("ss");
    l.ui_cmd(callstate_text(who, 0));
    pending_display(l);
    l.ui_cmd("CONNECTED");
  }
  if (ccp()) {
    l.add_detail(call_detail(who, 0, "\n"));
    pending_display(l);
  }
  used_report(l, who.number);
}

// Media that already runs from a 183 is re-pointed at the answer's SDP.
void restart_media(line& l, call& c) {
  phone& p = phone_of(l);
  // The channel is stopped before its settings change and started again afterwards. T.38 is used
  // only if the line allows it and the call has it.
  p.disable_media(c);
  if (l.t38_allowed && c.t38) {
    p.set_t38_channel_info(c, 1);
  } else {
    p.set_channel_info(c);
  }
  p.enable_media(c);
}

// The INVITE died or the caller-side ringing limit ran out; a consultation call that does
// not come about ends its transfer.
int timed_out(line& l, bool busy_first) {
  if (l.active) l.active->early_media = false;
  // Were this left at 1, a hang-up in a later call could still refer the held party.
  l.transfer = 0;
  const party who = number_and_name(l);
  if (plain()) {
    // busy_first is true only when early media was running; the busy tone then comes before the
    // text instead of after it.
    if (busy_first) l.ui_cmd("bz");
    l.ui_cmd("display CALL END");
    if (!busy_first) l.ui_cmd("bz");
    outgoing_record(l, who);
  }
  if (ccp()) {
    l.add_detail("reason: TIME OUT\n");
    outgoing_record(l, who);
  }
  if (old()) {
    l.ui_cmd("REASON CALLEND");
    l.ui_cmd("hu");
  }
  // CANCEL needs the call, so it goes out before drop_active takes the call off the line.
  if (l.active) phone_of(l).cancel(*l.active);
  drop_active(l);
  arm_call_end(l);
  return 0;
}

// No CANCEL is sent, since the far end has already given its final answer. ccp_end closes the
// reason text: "\n" after early media, nothing after plain ringing.
int busy_after_ringing(line& l, std::string_view ccp_end) {
  ktimer_reset<&lne_caller_drop_call_timer>(timers_of(l), &l);
  if (l.active) l.active->early_media = false;
  const party who = number_and_name(l);
  if (plain()) {
    l.ui_cmd("bz");
    l.ui_cmd(ui_text("display ").literal(busy_display(l)));
    outgoing_record(l, who);
  }
  if (ccp()) {
    l.add_detail(std::string("reason: ").append(busy_display(l)).append(ccp_end));
    outgoing_record(l, who);
  }
  if (old()) {
    l.ui_cmd("REASON LINEBUSY");
    l.ui_cmd("hu");
  }
  drop_active(l);
  arm_call_end(l);
  return 0;
}

// ":transfer" while the consultation call is being set up: back to the held call.
int back_to_held(line& l, bool cancel) {
  // Refused before anything is touched unless a transfer is under way and a held call exists to
  // return to. From the busy state cancel is false, as the consultation call was dropped when busy
  // was reported.
  if (l.transfer != 1 || !has_held(l)) return -1;
  std::unique_ptr<call> held = take_held(l);
  if (cancel && l.active) phone_of(l).cancel(*l.active);
  drop_active(l);
  l.transfer = 0;
  // By now the consultation call is gone and the transfer is over, so a failure here does not
  // bring either back.
  if (take_back(l, std::move(held)) != 0) return -1;
  retrieve_display(l, "\n");
  return 0;
}

}  // namespace

std::string_view busy_display(const line& l) {
  for (const auto& [status, text] : ict_4xx_err)
    if (status == l.last_final_status) return text;
  return "LINE BUSY";
}

// Dial state.

int on_dial_lue_input(line& l) {
  l.number = mode_steps::cut_number(l.input);
  // Any negative result means that no call was placed; -2 is the one shown as a missing
  // registration. l.number keeps the dialled digits either way.
  const int placed = place_call(l);
  if (placed < 0) {
    if (plain()) {
      l.ui_cmd("ss");
      l.ui_cmd(placed == -2 ? "display NOT REGISTERED" : "display LINE ERROR");
      l.ui_cmd("bz");
    }
    return -1;
  }
  if (plain()) {
    l.ui_cmd("ss");
    std::string shown = ui_text("display CONNECTING ").field(l.number).str();
    // "display CONNECTING " takes 19 bytes, which leaves 108 for the number as field() wrote it.
    if (shown.size() > display_size) shown.resize(display_size);
    l.ui_cmd(shown);
    if (config().virtual_rb_tone) l.ui_cmd("wt");
  }
  if (ccp()) l.add_detail(ui_text("number: ").field(l.number).literal("\n").str());
  return 0;
}

// Picks the call to resume in three steps: the selected Call-ID, then any call of the selected
// contact, then the head of the pending list. Each step runs only if the one before found nothing,
// and the first two only with pending_lbc and a selection.
int on_dial_lue_hold(line& l) {
  if (old()) return -1;
  std::unique_ptr<call> chosen;
  if (config().pending_lbc && l.selected_pending != 0) {
    if (const contact* wanted = get_contact_by_id(l)) {
      if (!l.selected_call_id.empty()) {
        chosen = l.pending.remove_get([&](const call& c) {
          // The selected text may be longer than the Call-ID: "abc@host;x" picks the dialog
          // "abc@host". A dialog without a Call-ID is skipped, as a view of null is not allowed.
          return c.dialog && c.dialog->call_id &&
                 l.selected_call_id.starts_with(std::string_view(c.dialog->call_id));
        });
        if (chosen) l.selected_call_id.clear();
      }
      if (!chosen) chosen = l.pending.remove_get([&](const call& c) { return c.number == wanted; });
      // The selection serves one request; the next one without a new selection takes the head of
      // the list.
      l.selected_pending = 0;
    }
  }
  if (!chosen) chosen = l.pending.pop();
  if (!chosen) return -1;
  if (take_back(l, std::move(chosen)) != 0) return -1;
  retrieve_display(l, "\n");
  // The port left its call state for the ring-back or the dial tone: as after an answer, it
  // is told that the call is connected again.
  if (plain()) l.ui_cmd("CONNECTED");
  return 0;
}

int on_dial_lue_hook_flash(line& l) { return on_dial_lue_hold(l); }

int on_dial_lue_transfer(line& l) {
  if (!has_held(l)) return -1;
  // Only marks the transfer. The REFER follows when the user hangs up, while back_to_held and
  // timed_out clear the mark.
  l.transfer = 1;
  return 0;
}

int on_ct_dial_lue_hook_off(line& l) {
  // Cleared first, so that the hang-up below finds no transfer under way.
  l.transfer = 0;
  return on_dial_lue_hook_off(l);
}

int on_dial_lne_refresh(line& l) {
  pending_display(l);
  return 0;
}

int on_dial_lne_retrieve(line& l) {
  const party who = number_and_name(l);
  const long duration = l.active ? l.active->seconds_connected() : 0;
  l.ui_cmd("ss");
  if (plain()) {
    l.ui_cmd(callstate_text(who, duration));
  }
  if (ccp()) {
    l.add_detail(call_detail(who, duration));
  }
  pending_display(l);
  used_report(l, who.number);
  arm_state_timer<&lne_indication_tone_timer>(l, indication_tone_delay);
  return 0;
}

int on_dial_lne_call_in(line& l) {
  if (plain()) {
    const party who = number_and_name(l);
    const int id = get_line_id(l);
    // Line id 2 and number 555 give "#2555"; a negative id leaves the number alone.
    std::string caller = id < 0 ? who.number : "#" + std::to_string(id) + who.number;
    // Cut before the text is framed, so the name and the closing bracket are not lost.
    if (caller.size() > display_size) caller.resize(display_size);
    l.ui_cmd("idle");
    l.ui_cmd(ui_text("ci(")
                 .field(caller, ui_field::cid_number)
                 .literal(",")
                 .field(who.name)
                 .literal(")"));
    l.ui_cmd(ring_text(l));
  }
  // Armed in every mode, also when no text went to the port, so that an unanswered call does not
  // ring without end.
  arm_state_timer<&line_incoming_call_noresponse_timeout>(l, config().unanswer_exp);
  return 0;
}

// Dialling.

int on_dialing_lue_hook_off(line& l) {
  give_up(l);
  return 0;
}

int on_dialing_lne_timeout(line& l) { return timed_out(l, false); }

int on_dialing_lne_remote_busy(line& l) {
  const party who = number_and_name(l);
  if (plain()) {
    l.ui_cmd(ui_text("display ").literal(busy_display(l)));
    l.ui_cmd("bz");
    // Here a call without a number leaves no record; the ccp branch records it regardless.
    if (!who.number.empty()) outgoing_record(l, who);
  }
  if (ccp()) {
    l.add_detail(std::string(busy_display(l)) + "\n");
    outgoing_record(l, who);
  }
  if (old()) {
    l.ui_cmd("REASON LINEBUSY");
    l.ui_cmd("hu");
  }
  drop_active(l);
  arm_call_end(l);
  return 0;
}

int on_dialing_lne_remote_ringing(line& l) {
  if (!ccp()) l.ui_cmd("wt");
  arm_caller_drop(l);
  return 0;
}

int on_dialing_lne_remote_in_prog(line& l) {
  // With virtual_rb_tone the user keeps hearing the local tone and the far end's early media is
  // not started. Otherwise the flag tells a later answer that media already runs and must be
  // restarted, not set up anew.
  if (!config().virtual_rb_tone && l.active) {
    l.active->early_media = true;
    l.ui_cmd("ss");
    phone_of(l).init_media(*l.active, 0, 0);
  }
  arm_caller_drop(l);
  return 0;
}

int on_dialing_lne_remote_answer(line& l) {
  // Stopped first, or the ringing limit could end a call that has been answered.
  ktimer_reset<&lne_caller_drop_call_timer>(timers_of(l), &l);
  if (l.active) {
    // SIP repeats a 2xx answer until its ACK arrives, so this comes before the media work.
    phone_of(l).ack(*l.active);
    phone_of(l).init_media(*l.active, 0, 0);
    l.active->mark_connected();
  }
  answered_texts(l);
  return 0;
}

int on_dialing_lne_held(line& l) {
  // Only the ACK is sent: no media is started and the call is not marked as connected.
  if (l.active) phone_of(l).ack(*l.active);
  return 0;
}

int on_dialing_lue_hook_flash(line& l) {
  flash_as_redial(l);
  return 0;
}

int on_dialing_lue_transfer(line& l) { return back_to_held(l, true); }

// Busy.

int on_remote_busy_lue_hook_off(line& l) {
  // The local timeout handler does the rest of the hang-up, so its timer must not fire a second
  // time afterwards.
  stop_call_timers(l);
  l.rpid.clear();
  return on_remote_busy_lne_local_timeout(l);
}

int on_remote_busy_lne_local_timeout(line& l) {
  if (plain()) l.ui_cmd("idle");
  if (!old()) pending_display(l);
  settle(l);
  return 0;
}

int on_remote_busy_lue_hook_flash(line& l) {
  flash_as_redial(l);
  return 0;
}

int on_remote_busy_lue_transfer(line& l) { return back_to_held(l, false); }

int on_call_end_lue_retrieve(line& l) { return on_dial_lue_hold(l); }

// Ringing at the far end, and early media.

int on_remote_ringing_lue_hook_off(line& l) {
  give_up(l);
  return 0;
}

int on_remote_ringing_lne_remote_answer(line& l) {
  ktimer_reset<&lne_caller_drop_call_timer>(timers_of(l), &l);
  if (l.active) {
    call& c = *l.active;
    phone_of(l).ack(c);
    // Media running from a 183 is restarted; otherwise it is set up for the first time, as T.38 or
    // as audio. The flag is cleared only after this choice has read it.
    if (c.early_media) {
      restart_media(l, c);
    } else if (l.t38_allowed && c.t38) {
      phone_of(l).init_t38_media(c, 0, 1);
    } else {
      phone_of(l).init_media(c, 0, 0);
    }
    c.early_media = false;
    c.mark_connected();
  }
  answered_texts(l);
  return 0;
}

int on_remote_ringing_lne_timeout(line& l) { return timed_out(l, false); }

int on_remote_ringing_lne_remote_busy(line& l) { return busy_after_ringing(l, ""); }

int on_remote_ringing_lue_hook_flash(line& l) {
  flash_as_redial(l);
  return 0;
}

int on_remote_ringing_lue_transfer(line& l) { return on_dialing_lue_transfer(l); }

int on_remote_ringing_lne_remote_in_prog(line& l) { return on_dialing_lne_remote_in_prog(l); }

int on_remote_ringing_lue_held(line& l) { return on_dialing_lne_held(l); }

int on_remote_in_prog_lue_hook_off(line& l) { return on_remote_ringing_lue_hook_off(l); }

int on_remote_in_prog_lne_remote_answer(line& l) {
  ktimer_reset<&lne_caller_drop_call_timer>(timers_of(l), &l);
  if (l.active) {
    call& c = *l.active;
    c.early_media = false;
    c.mark_connected();
    phone_of(l).ack(c);
    // Restarts media without looking at the early_media flag, which was already cleared above.
    restart_media(l, c);
  }
  answered_texts(l);
  return 0;
}

int on_remote_in_prog_lne_timeout(line& l) { return timed_out(l, true); }

int on_remote_in_prog_lne_remote_busy(line& l) { return busy_after_ringing(l, "\n"); }

int on_remote_in_prog_lue_hook_flash(line& l) { return on_remote_ringing_lue_hook_flash(l); }

int on_remote_in_prog_lue_transfer(line& l) { return on_dialing_lue_transfer(l); }

// The call has ended.

int on_call_end_lue_hook_off(line& l) { return on_remote_busy_lue_hook_off(l); }

int on_call_end_lne_local_timeout(line& l) { return on_remote_busy_lne_local_timeout(l); }

int on_call_end_lue_hook_flash(line& l) {
  // A flash first tries to resume a pending call; only when none can be taken back does it act as
  // a redial, and then the result is -1.
  if (on_dial_lue_hold(l) >= 0) return 0;
  flash_as_redial(l);
  return -1;
}

int on_call_end_lne_retrieve(line& l) { return on_dial_lne_retrieve(l); }

}  // namespace sipua
