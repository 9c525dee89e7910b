// The handlers of transfer and conference in the default mode, and those of the operating
// modes 1 to 5, which differ from the default only where these handlers stand in its place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace sipua {

class line;
class call;

// Default mode: transfer and local three-way conference.
int on_connected_lue_transfer(line& l);
int on_ct_dial_lue_input(line& l);
int on_ct_dial_lue_transfer(line& l);
int on_ct_waiting_lue_hook_off(line& l);
int on_ct_waiting_lne_ct_wt_timeout(line& l);
int on_connected_lue_local_conf(line& l);
int on_local_conf_lue_hook_off(line& l);
int on_local_conf_lne_call_end(line& l);
int on_local_conf_lne_refresh(line& l);
int on_local_conf_lne_call_lost(line& l);

// Mode 1.
int on_mode1_ct_dial_lue_input(line& l);
// Mode 2.
int on_mode2_dial_lue_input(line& l);
int on_mode2_dialing_lue_hook_off(line& l);
int on_mode2_connected_lue_transfer(line& l);
int on_mode2_connected_lue_conf(line& l);
int on_mode2_conf_waiting_lne_success(line& l);
int on_mode2_conf_waiting_lne_fail(line& l);
int on_mode2_on_held_lne_remote_busy(line& l);
// Mode 3.
int on_mode3_connected_lue_transfer(line& l);
int on_mode3_connected_lue_transfer_ex(line& l);
int line_transfer_ex_timer(line* l);
// Mode 4.
int mode4_on_idle_in_held_lne_call_in(line& l);
int on_mode4_connected_lue_hook_flash(line& l);
int mode4_on_connected_lne_retrieve(line& l);
int on_mode4_refer_lue_input(line& l);
// Mode 5.
int mode5_on_dial_lue_input(line& l);
int mode5_on_ct_dial_lue_input(line& l);
int mode5_on_ct_waiting_lue_hook_off(line& l);
int mode5_on_dialing_lue_blind_transfer(line& l);
int mode5_on_remote_ringing_lue_blind_transfer(line& l);
int mode5_on_remote_in_prog_lue_blind_transfer(line& l);
int mode5_on_connected_lue_hook_flash(line& l);
int mode5_on_connected_lue_hold(line& l);
int mode5_on_holding_lne_retrieve(line& l);
int mode5_on_holding_lne_refresh(line& l);
int mode5_on_dial_lne_invite_fail(line& l);
int mode5_on_holding_lne_invite_fail(line& l);
int mode5_on_connected_lne_remote_busy(line& l);
int mode5_on_holding_lne_remote_busy(line& l);
int lne_invite_fail(line& l, int fallback_state);

namespace mode_steps {

// The input text without the blanks the port puts after it.
std::string without_end_blanks(std::string_view text);
// The line's number from the input text, cut at its last "#" unless "#" is a digit or chooses
// an account, and only when it is longer than one character.
std::string cut_number(std::string_view input);
// The error texts of a call that could not be placed (-2: no account registered).
void placing_failed(line& l, int result);
// "display CONNECTING %s", cut to what a display line holds.
std::string connecting_display(std::string_view number);
// Places a call to the line's number with the connecting texts; the error texts and -1 when it
// cannot be placed.
int call_number(line& l);
// A transfer target was typed with a call on hold: a hang-up now refers the held call to it,
// and after two seconds the target is called instead.
void wait_for_blind_transfer(line& l);
// The attended transfer of modes 2 and 3: the first waiting call is referred to the number of
// the active call, which it replaces; both calls go to the transfer session. -1 without a
// waiting call or when the REFER cannot go.
int refer_waiting_to_active(line& l);

}  // namespace mode_steps

}  // namespace sipua
