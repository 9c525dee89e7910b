// Mode 4: a flash goes to the far end as an INFO, and when the far end takes the call back
// from hold the line hands it on (REFER) or ends it, then answers the next call at once.
#include "sipua/line/modes.h"
#include "sipua/line/steps.h"
#include "sipua/phone.h"
#include "sipua/transfer.h"

namespace sipua {

using namespace steps;

int mode4_on_idle_in_held_lne_call_in(line& l) {
  l.second_call = false;
  return phone_of(l).connect(l);
}

int on_mode4_connected_lue_hook_flash(line& l) {
  l.second_call = true;
  return phone_of(l).flashhook(l);
}

int mode4_on_connected_lne_retrieve(line& l) {
  if (!l.active) return -1;
  phone& p = phone_of(l);
  if (l.transfer == 1 && !l.pending.empty()) {
    std::unique_ptr<call> waiting = l.pending.pop();
    if (plain()) l.ui_cmd("idle");
    pending_display(l);
    if (p.refer(*waiting, l.number, replaces_text(*l.active), {}) == 0) {
      ct_session_start_refer(l, std::move(waiting), std::move(l.active));
      l.transfer = 0;
      return 0;
    }
    l.pending.push(std::move(waiting));
  }
  // The call ends whether or not its BYE could leave.
  p.bye(*l.active);
  l.transfer = 0;
  return 0;
}

int on_mode4_refer_lue_input(line& l) {
  l.number = mode_steps::cut_number(l.input);
  phone& p = phone_of(l);
  if (l.active) p.refer(*l.active, l.number, {}, p.proxy);
  if (plain()) {
    l.ui_cmd("ss");
    l.ui_cmd("display REFERING");
  }
  return 0;
}

}  // namespace sipua
