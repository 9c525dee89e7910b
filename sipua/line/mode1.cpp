// Mode 1: a transfer target is referred to as soon as it is typed, as typed.
#include "sipua/line/line.h"
#include "sipua/line/modes.h"

namespace sipua {

int on_mode1_ct_dial_lue_input(line& l) {
  l.number = mode_steps::without_end_blanks(l.input);  // "#" is part of the target here
  return on_ct_waiting_lue_hook_off(l);
}

}  // namespace sipua
