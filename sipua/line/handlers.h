// The handlers that the line tables name, after state, source and event. Each takes the line
// and returns 0 to take its row.
#pragma once

#include <string>
#include <string_view>

namespace sipua {

class line;
class contact;

// Idle, not registered, logged out, hardware failure.
int on_idle_lue_hook_on(line& l);
int on_idle_lne_disconnect(line& l);
int on_idle_lne_connect(line& l);
int on_idle_lue_logout(line& l);
int on_idle_error_lue_hook_on(line& l);
int on_idle_error_lne_connect(line& l);
int on_idle_error_lne_auth(line& l);
int on_idle_error_lne_reauth(line& l);
int on_idle_error_lne_errid(line& l);
int on_logout_lue_login(line& l);
int on_registry_fail(line& l);
int on_hw_fail(line& l);

// Dialling while the registration comes and goes.
int on_dial_lue_hook_off(line& l);
// Giving up a transfer before its target is dialled; the held call stays pending.
int on_ct_dial_lue_hook_off(line& l);
int on_dial_lne_disconnect(line& l);
int on_dial_error_lue_hook_off(line& l);
int on_dial_error_lne_connect(line& l);
int on_remote_busy_lne_disconnect(line& l);
int on_call_end_lne_disconnect(line& l);

// Calls: incoming, dialling and progress, connected, hold, retrieve, dispatch.
int on_call_end_lne_local_timeout(line& l);
int on_call_end_lne_retrieve(line& l);
int on_call_end_lue_hook_flash(line& l);
int on_call_end_lue_hook_off(line& l);
int on_call_end_lue_retrieve(line& l);
int on_connected_dispatching_drop_answer(line& l);
int on_connected_dispatching_hold_answer(line& l);
int on_connected_dispatching_keep_hold(line& l);
int on_connected_dispatching_keep_reject(line& l);
int on_connected_dispatching_keep_wait(line& l);
int on_connected_lne_call_end(line& l);
int on_connected_lne_gen_indication_tone(line& l);
int on_connected_lne_held(line& l);
int on_connected_lne_refresh(line& l);
int on_connected_lue_hold(line& l);
int on_connected_lue_hook_flash(line& l);
int on_connected_lue_hook_off(line& l);
int on_connected_lue_input(line& l);
int on_connected_lue_t38(line& l);
int on_connected_retrieve_fail(line& l);
int on_dial_lne_call_in(line& l);
int on_dial_lne_refresh(line& l);
int on_dial_lne_retrieve(line& l);
int on_dial_lue_hold(line& l);
int on_dial_lue_hook_flash(line& l);
int on_dial_lue_input(line& l);
int on_dial_lue_transfer(line& l);
int on_dialing_lne_held(line& l);
int on_dialing_lne_remote_answer(line& l);
int on_dialing_lne_remote_busy(line& l);
int on_dialing_lne_remote_in_prog(line& l);
int on_dialing_lne_remote_ringing(line& l);
int on_dialing_lne_timeout(line& l);
int on_dialing_lue_hook_flash(line& l);
int on_dialing_lue_hook_off(line& l);
int on_dialing_lue_transfer(line& l);
int on_held_lne_call_end(line& l);
int on_held_lne_refresh(line& l);
int on_held_lne_retrieve(line& l);
int on_held_lue_hook_flash(line& l);
int on_held_lue_hook_off(line& l);
int on_holding_lne_call_end(line& l);
int on_holding_lne_held(line& l);
int on_holding_lne_refresh(line& l);
int on_holding_lne_retrieve(line& l);
int on_holding_lue_hold(line& l);
int on_holding_lue_hook_flash(line& l);
int on_holding_lue_hook_off(line& l);
int on_holding_lue_input(line& l);
int on_idle_lne_call_in(line& l);
int on_idle_lne_local_ring(line& l);
int on_idle_lne_refresh(line& l);
int on_idle_lne_retrieve(line& l);
int on_idle_lue_retrieve(line& l);
int on_local_ringing_lne_call_end(line& l);
int on_local_ringing_lue_hook_on(line& l);
int on_remote_busy_lne_local_timeout(line& l);
int on_remote_busy_lue_hook_flash(line& l);
int on_remote_busy_lue_hook_off(line& l);
int on_remote_busy_lue_transfer(line& l);
int on_remote_in_prog_lne_remote_answer(line& l);
int on_remote_in_prog_lne_remote_busy(line& l);
int on_remote_in_prog_lne_timeout(line& l);
int on_remote_in_prog_lue_hook_flash(line& l);
int on_remote_in_prog_lue_hook_off(line& l);
int on_remote_in_prog_lue_transfer(line& l);
int on_remote_ringing_lne_remote_answer(line& l);
int on_remote_ringing_lne_remote_busy(line& l);
int on_remote_ringing_lne_remote_in_prog(line& l);
int on_remote_ringing_lne_timeout(line& l);
int on_remote_ringing_lue_held(line& l);
int on_remote_ringing_lue_hook_flash(line& l);
int on_remote_ringing_lue_hook_off(line& l);
int on_remote_ringing_lue_transfer(line& l);
int on_retrieving_lne_call_end(line& l);
int on_retrieving_lue_hook_off(line& l);
int on_retrieving_lue_hook_on(line& l);
int on_retrieving_noresponse_timeout(line& l);
int on_ringing_call_in(line& l);
int on_ringing_lne_call_end(line& l);
int on_ringing_lue_dnd(line& l);
int on_ringing_lue_hook_off(line& l);
int on_ringing_lue_hook_on(line& l);
int on_ringing_noanswer_forward(line& l);
int on_ringing_noresponse_timeout(line& l);

// Helpers the handlers share.
std::string_view busy_display(const line& l);  // the text for the last final status
std::string ring_text(const line& l);          // "rg%d", with the Call-ID on a console phone
contact* get_contact_by_id(const line& l);     // the contact of the selected pending call

}  // namespace sipua
