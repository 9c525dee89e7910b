// The default mode's handlers of a ringing line: a call that comes in with the caller's identity,
// answered, refused, forwarded or left unanswered, and a held call or failed transfer that rings
// the user back.
#include <ctime>
#include <string>
#include <utility>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/callback.h"
#include "sipua/group.h"
#include "sipua/line/handlers.h"
#include "sipua/line/line.h"
#include "sipua/line/report.h"
#include "sipua/line/steps.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/settings.h"

namespace sipua {
namespace {

using namespace steps;

// The call is gone from the line: media closed, references cleared, no timer left for it.
void finish_incoming(line& l) {
  drop_active(l);
  stop_ringing_timers(l);
  settle(l);
}

void incoming_ended_texts(line& l) {
  if (plain()) l.ui_cmd("ss");
  call_end_texts(l);
  if (old()) l.ui_cmd("hu");
}

// Nobody answered the ringing call: the ring stops and the line shows itself at rest.
void withdrawn_texts(line& l) {
  l.ui_cmd("ss");
  if (plain()) l.ui_cmd("idle");
  if (!old()) pending_display(l);
}

}  // namespace

std::string ring_text(const line& l) {
  std::string text = "rg" + std::to_string(l.ring_pattern);
  if (config().cs_phone && l.active && l.active->dialog && l.active->dialog->call_id)
    text = ui_text(text + " ").field(l.active->dialog->call_id).str();
  return text;
}

int on_idle_lne_call_in(line& l) {
  const party who = number_and_name(l);
  const int id = get_line_id(l);
  std::string caller = id < 0 ? who.number : "#" + std::to_string(id) + who.number;
  if (caller.size() > 127) caller.resize(127);
  l.ui_cmd(
      ui_text("ci(").field(caller, ui_field::cid_number).literal(",").field(who.name).literal(")"));
  if (config().gateway && l.active && !l.active->called_number.empty()) {
    l.ui_cmd(ui_text("fw").field(std::exchange(l.active->called_number, {})));
  } else {
    l.ui_cmd(ring_text(l));
  }
  stop_ringing_timers(l);
  const alias* account = l.account;
  const bool forwards = account && (account->forward_type == 3 || account->forward_type == 4) &&
                        !account->forward_number.empty();
  if (forwards) {
    arm_state_timer<&line_incoming_call_noanswer_forward>(l, config().unanswer_fw_exp);
  } else {
    arm_state_timer<&line_incoming_call_noresponse_timeout>(l, config().unanswer_exp);
  }
  return 0;
}

int on_idle_lne_refresh(line& l) {
  pending_display(l);
  return 0;
}

int on_idle_lne_local_ring(line& l) {
  if (plain()) {
    l.ui_cmd("rg1");
    l.ui_cmd("display TRANSFER FAILED");
  }
  return 0;
}

int on_idle_lne_retrieve(line& l) {
  const party who = number_and_name(l);
  if (plain()) {
    l.ui_cmd(ui_text("SCRI PICK UP TO RECONNECT ").field(who.number));
    l.ui_cmd("lchold");
  }
  if (ccp()) {
    l.add_detail(ui_text("number: ")
                     .field(who.number)
                     .literal("\nname: ")
                     .field(who.name)
                     .literal("\n")
                     .str());
  }
  arm_state_timer<&line_incoming_call_noresponse_timeout>(l, config().unanswer_exp);
  return 0;
}

int on_idle_lue_retrieve(line& l) {
  l.ui_cmd("dial");
  return on_dial_lue_hold(l);
}

// Ringing.

int on_ringing_lue_hook_on(line& l) {
  if (!l.active) return -1;  // the caller is gone; the call-end event follows
  l.active->mark_connected();
  const party who = number_and_name(l);
  stop_ringing_timers(l);
  ktimer_reset<&lne_caller_drop_call_timer>(timers_of(l), &l);
  if (!l.selected_call_id.empty()) {
    std::unique_ptr<call> chosen = l.pending.remove_get([&](const call& c) {
      return c.dialog && c.dialog->call_id &&
             l.selected_call_id.starts_with(std::string_view(c.dialog->call_id));
    });
    if (chosen) {
      l.selected_call_id.clear();
      l.active->pending = pending_kind::waiting;
      l.pending.push_back(std::move(l.active));
      chosen->pending = pending_kind::none;
      l.active = std::move(chosen);
    }
  }
  l.ui_cmd("ss");
  l.ui_cmd("CONNECTED");
  l.ui_cmd(callstate_text(who, 0));
  pending_display(l);
  used_report(l, who.number);
  phone_of(l).connect(l);
  return 0;
}

int on_ringing_lne_call_end(line& l) {
  incoming_ended_texts(l);
  finish_incoming(l);
  return 0;
}

int on_ringing_lue_hook_off(line& l) {
  incoming_ended_texts(l);
  const int status = l.reject_status != 0 ? l.reject_status : config().gateway ? 503 : 486;
  l.reject_status = 0;
  if (l.active) phone_of(l).unanswer(l, status);
  finish_incoming(l);
  l.rpid.clear();
  return 0;
}

int on_ringing_lue_dnd(line& l) {
  incoming_ended_texts(l);
  if (l.active) phone_of(l).unanswer(l, 480);
  finish_incoming(l);
  return 0;
}

int on_ringing_noresponse_timeout(line& l) {
  withdrawn_texts(l);
  if (l.active) {
    if (config().omode == 5) phone_of(l).unanswer(l, 180);
    phone_of(l).unanswer(l, 408);
  }
  const party who = number_and_name(l);
  if (!old()) call_record(l, l.active.get(), who);
  finish_incoming(l);
  return 0;
}

int on_ringing_noanswer_forward(line& l) {
  withdrawn_texts(l);
  // The caller is sent on to the account's forward number; the call ends here whatever the
  // redirect could do.
  if (l.active && l.account && l.active->invite_transaction &&
      l.active->invite_transaction->orig_request)
    forward_process(l.active->invite_transaction, *l.account,
                    *l.active->invite_transaction->orig_request);
  const party who = number_and_name(l);
  if (!old()) call_record(l, l.active.get(), who);
  finish_incoming(l);
  return 0;
}

int on_ringing_call_in(line& l) {
  if (!config().cs_phone) return 0;
  if (l.pending.empty()) {
    l.ui_cmd("LINEX NOPEND");
  } else if (config().pending_lbc) {
    l.show_pending_calls();
  }
  report_used_alias_state(l, "INCOMING", number_and_name(l).number);
  return 0;
}

// A transfer that failed rings the user back.

int on_local_ringing_lue_hook_on(line& l) {
  if (!l.active) return -1;
  if (l.active->pending == pending_kind::waiting) {
    l.active->mark_connected();
    phone_of(l).connect(l);
  } else if (phone_of(l).reinvite(l, 1) != 0) {
    // The call cannot be taken back yet (its hold is still on its way): the user who lifted
    // the handset finds it held, as after a flash, and takes it back from the dial tone.
    l.active->pending = pending_kind::held;
    l.pending.push(std::move(l.active));
    if (plain()) {
      l.ui_cmd("LED:ON");
      l.ui_cmd("dial");
      l.ui_cmd("dl");
    }
    pending_display(l);
    l.state = line_state::dial;
    return -1;
  }
  l.active->pending = pending_kind::none;
  const party who = number_and_name(l);
  const long duration = l.active->seconds_connected();
  if (plain()) {
    l.ui_cmd("ss");
    l.ui_cmd("dial");
    l.ui_cmd(callstate_text(who, duration));
  }
  if (ccp()) {
    l.add_detail(call_detail(who, duration, "\n"));
  }
  pending_display(l);
  used_report(l, who.number);
  return 0;
}

int on_local_ringing_lne_call_end(line& l) {
  if (plain()) {
    l.ui_cmd("ss");
    l.ui_cmd("idle");
  }
  if (!old()) pending_display(l);
  if (old()) l.ui_cmd("hu");
  finish_incoming(l);
  return 0;
}

}  // namespace sipua
