// Mode 2: a number typed while a call is held is a transfer target, referred blindly by a
// hang-up within two seconds and called after them; ":transfer" hands the held call to the
// active one, and ":conf" asks the server for a conference.
#include "sipua/app.h"
#include "sipua/line/handlers.h"
#include "sipua/line/modes.h"
#include "sipua/line/report.h"
#include "sipua/line/steps.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/runtime/log.h"
#include "sipua/transfer.h"

namespace sipua {
namespace {

using namespace steps;

std::string_view local_user(const call& c) {
  if (!c.dialog || c.dialog->local_uri == nullptr || c.dialog->local_uri->url == nullptr ||
      c.dialog->local_uri->url->username == nullptr)
    return {};
  return c.dialog->local_uri->url->username;
}

}  // namespace

int on_mode2_dial_lue_input(line& l) {
  l.number = mode_steps::cut_number(l.input);
  if (!l.pending.empty()) {
    mode_steps::wait_for_blind_transfer(l);
    return 0;
  }
  return mode_steps::call_number(l);
}

// A hang-up before the target answers: the held call is referred to the number typed, and a
// call to it that the line may already be placing is given up, as is the timer that would
// place one.
int on_mode2_dialing_lue_hook_off(line& l) {
  ktimer_reset<&line_ct_waiting_timeout>(timers_of(l), &l);
  phone& p = phone_of(l);
  if (std::unique_ptr<call> held = l.pending.pop()) {
    if (l.active) p.cancel(*l.active);
    if (p.refer(*held, l.number, {}, {}) != 0) {
      l.pending.push(std::move(held));
    } else {
      ct_session_start_refer(l, std::move(held), nullptr);
    }
    pending_display(l);
    settle(l);
    return 0;
  }
  cancel_dialling(l);
  settle(l);
  return 0;
}

int on_mode2_connected_lue_transfer(line& l) { return mode_steps::refer_waiting_to_active(l); }

int on_mode2_connected_lue_conf(line& l) {
  const call* waiting = l.pending.first();
  if (waiting == nullptr || !l.active) return -1;
  const std::string target = "conf_" + std::string(local_user(*waiting));
  if (phone_of(l).refer(*l.active, target, replaces_text(*waiting), {}) != 0) {
    SIPUA_DEBUG("refer error!");
    return -1;
  }
  l.transfer = 2;
  return 0;
}

int on_mode2_conf_waiting_lne_success(line&) { return 0; }
int on_mode2_conf_waiting_lne_fail(line&) { return 0; }

int on_mode2_on_held_lne_remote_busy(line& l) {
  l.ui_cmd("ss");
  l.ui_cmd(ui_text("display ").field(busy_display(l)));
  l.ui_cmd("bz");
  if (!l.number.empty()) {
    const party who = number_and_name(l);
    l.ui_cmd(build_cdr_1(l, "O", who.number, who.name, 0, 0));
  }
  arm_call_end(l);
  return 0;
}

}  // namespace sipua
