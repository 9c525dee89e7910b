// The default mode's transfer (the call is held, the user enters a target, then hangs up for a
// blind transfer or stays for a consultation call) and its local three-way conference, mixed
// by the line's media gateway.
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/line/handlers.h"
#include "sipua/line/modes.h"
#include "sipua/line/report.h"
#include "sipua/line/steps.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/transfer.h"

namespace sipua {
namespace {

using namespace steps;

constexpr std::size_t display_size = 127;
constexpr auto ct_waiting_delay = 2000ms;

bool in_conference(const call* c) { return c != nullptr && c->pending == pending_kind::conference; }

void callstate_of_active(line& l) {
  const long duration = l.active ? l.active->seconds_connected() : 0;
  const std::string_view user = l.active ? remote_user(*l.active) : "";
  l.ui_cmd(ui_text("callstate ").field(user).literal(",," + std::to_string(duration)));
}

}  // namespace

namespace mode_steps {

std::string without_end_blanks(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

std::string cut_number(std::string_view input) {
  std::string number = without_end_blanks(input);
  const bool pound_is_digit = config().pound_key_as_digit || config().mul_svr || config().mul_num;
  if (!pound_is_digit && number.size() > 1) {
    const std::size_t pound = number.rfind('#');
    if (pound != std::string::npos) number.resize(pound);
  }
  return number;
}

void placing_failed(line& l, int result) {
  if (!plain()) return;
  l.ui_cmd("ss");
  l.ui_cmd(result == -2 ? "display NOT REGISTERED" : "display LINE ERROR");
  l.ui_cmd("bz");
}

std::string connecting_display(std::string_view number) {
  std::string shown = ui_text("display CONNECTING ").field(number).str();
  if (shown.size() > display_size) shown.resize(display_size);
  return shown;
}

void wait_for_blind_transfer(line& l) {
  if (plain()) {
    l.ui_cmd("ss");
    l.ui_cmd("display HANGUP FOR BLNDXFR");
  }
  if (ccp()) l.add_detail("message: HANGUP FOR BLIND TRANSFER\n");
  arm_state_timer<&line_ct_waiting_timeout>(l, ct_waiting_delay);
}

int call_number(line& l) {
  const int placed = place_call(l);
  if (placed < 0) {
    placing_failed(l, placed);
    return -1;
  }
  if (plain()) {
    l.ui_cmd("ss");
    l.ui_cmd(connecting_display(l.number));
  }
  if (ccp()) l.add_detail(ui_text("number: ").field(l.number).literal("\n").str());
  return 0;
}

int refer_waiting_to_active(line& l) {
  if (l.pending.empty() || !l.active || !l.active->dialog) return -1;
  std::unique_ptr<call> waiting = l.pending.pop();
  // The party of the active call is the target: the line's number may have been overwritten
  // by the keys pressed during the call.
  std::string target(remote_user(*l.active));
  if (target.empty()) target = l.number;
  if (phone_of(l).refer(*waiting, target, replaces_text(*l.active), {}) != 0) {
    l.pending.push(std::move(waiting));
    return -1;
  }
  if (plain()) l.ui_cmd("idle");
  pending_display(l);
  ct_session_start_refer(l, std::move(waiting), std::move(l.active));
  l.transfer = 0;
  return 0;
}

}  // namespace mode_steps

// Transfer.

int on_connected_lue_transfer(line& l) {
  if (old() || !l.active) return -1;
  if (phone_of(l).reinvite(l, phone::hold) != 0) return -1;
  l.active->pending = pending_kind::held;
  l.transfer = 1;
  l.pending.push(std::move(l.active));
  if (plain()) {
    l.ui_cmd("LED:ON");
    l.ui_cmd("dial");
    l.ui_cmd("dl");
  }
  if (ccp()) l.add_detail("reason: transfer\n");
  return 0;
}

int on_ct_dial_lue_input(line& l) {
  l.number = mode_steps::cut_number(l.input);
  l.transfer_target = l.input;
  mode_steps::wait_for_blind_transfer(l);
  return 0;
}

int on_ct_dial_lue_transfer(line& l) {
  if (old() || l.transfer == 0 || !has_held(l)) return -1;
  std::unique_ptr<call> held = take_held(l);
  l.transfer = 0;
  if (take_back(l, std::move(held)) != 0) return -1;
  retrieve_display(l, "\n");
  return 0;
}

int on_ct_waiting_lue_hook_off(line& l) {
  ktimer_reset<&line_ct_waiting_timeout>(timers_of(l), &l);
  std::unique_ptr<call> held = take_held(l);
  if (!held) {
    l.ui_cmd("idle");
    pending_display(l);
    l.transfer = 0;
    return 0;
  }
  if (phone_of(l).refer(*held, l.number, {}, {}) != 0)
    l.pending.push(std::move(held));
  else
    ct_session_start_refer(l, std::move(held), nullptr);
  if (plain()) l.ui_cmd("idle");
  if (!old()) pending_display(l);
  l.transfer = 0;
  l.rpid.clear();
  return 0;
}

int on_ct_waiting_lne_ct_wt_timeout(line& l) {
  l.number = mode_steps::cut_number(l.number);
  return mode_steps::call_number(l);
}

// Local conference: the active call's channel is switched to conference mode, then the first
// held call is resumed into it.

int on_connected_lue_local_conf(line& l) {
  if (!l.active || in_conference(l.active.get())) return -1;
  const call* partner = l.pending.first();
  if (partner == nullptr || partner->pending == pending_kind::waiting) return -1;
  const std::string first_user(remote_user(*l.active));
  const std::string second_user(remote_user(*partner));
  phone& p = phone_of(l);
  if (p.enable_media_conf(*l.active) != 0) return -1;
  std::unique_ptr<call> previous = std::move(l.active);
  l.active = l.pending.pop();
  const int resumed = p.reinvite(l, phone::conference);
  std::unique_ptr<call> resumed_call = std::move(l.active);
  l.active = std::move(previous);
  if (resumed_call) l.pending.push(std::move(resumed_call));
  if (resumed != 0) {
    p.enable_media(*l.active);  // back to a plain two-party call
    return -1;
  }
  l.active->pending = pending_kind::conference;
  if (call* joined = l.pending.first()) joined->pending = pending_kind::conference;
  l.ui_cmd(ui_text("CONF(").field(first_user).literal(",").field(second_user).literal(")"));
  return 0;
}

int on_local_conf_lue_hook_off(line& l) {
  phone& p = phone_of(l);
  if (l.active) {
    l.active->mark_ended();
    call_record(l, l.active.get(), number_and_name(l));
    p.bye(*l.active);
  }
  if (in_conference(l.pending.first())) {
    l.active = l.pending.pop();
    hang_up_texts(l);
    p.bye(*l.active);
  }
  l.rpid.clear();
  settle(l);
  return 0;
}

int on_local_conf_lne_call_end(line& l) {
  if (!in_conference(l.pending.first())) return -1;
  std::unique_ptr<call> remaining = l.pending.pop();
  if (l.active) {
    l.active->mark_ended();
    call_record(l, l.active.get(), number_and_name(l));
    drop_active(l);
  }
  remaining->pending = pending_kind::none;
  l.active = std::move(remaining);
  callstate_of_active(l);
  return 0;
}

// The active call of the conference was lost: it ends with BYE and the partner stays. Without a
// partner the line ends the call as a connected line would.
int on_local_conf_lne_call_lost(line& l) {
  if (!in_conference(l.pending.first())) {
    on_connected_retrieve_fail(l);
    l.state = line_state::call_end;
    return -1;
  }
  if (l.active) {
    l.active->mark_ended();
    call_record(l, l.active.get(), number_and_name(l));
    phone_of(l).bye(*l.active);
  }
  return on_local_conf_lne_call_end(l);
}

int on_local_conf_lne_refresh(line& l) {
  if (in_conference(l.pending.first())) return -1;
  if (l.active) l.active->pending = pending_kind::none;
  callstate_of_active(l);
  return 0;
}

}  // namespace sipua
