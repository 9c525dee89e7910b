// Mode 3: ":transfer" hands a waiting call to the active one, or, without one, starts the
// default transfer from the next loop turn.
#include "sipua/app.h"
#include "sipua/line/line.h"
#include "sipua/line/modes.h"
#include "sipua/runtime/ktimer.h"

namespace sipua {

using namespace std::chrono_literals;

int on_mode3_connected_lue_transfer(line& l) {
  if (l.pending.empty()) {
    ktimer_set<&line_transfer_ex_timer>(l.application().timers, 0ms, &l);
    return -1;
  }
  return mode_steps::refer_waiting_to_active(l);
}

int on_mode3_connected_lue_transfer_ex(line& l) { return on_connected_lue_transfer(l); }

int line_transfer_ex_timer(line* l) {
  l->raise(line_event::lue_transfer_ex);
  return 0;
}

}  // namespace sipua
