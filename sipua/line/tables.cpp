// The line state tables: the default mode's, and those of modes 1 to 5. Each state's array lists
// every row it has, even where that repeats another state's or mode's rows, so that a table reads
// like the diagram of its mode. No state lists an event twice, so the order of rows does not
// matter.
#include "sipua/line/handlers.h"
#include "sipua/line/line.h"
#include "sipua/line/modes.h"
#include "sipua/settings.h"

namespace sipua {
namespace {

using op = state_op<line>;
using entry = state_entry<line>;
using namespace line_event;
namespace ls = line_state;

// The default mode.

// An idle line: the handset lifted, a call coming in, the account lost or logged out.
constexpr op idle_state_op_array[] = {
    {lue_hook_on, on_idle_lue_hook_on, ls::dial},
    {lne_disconnect, on_idle_lne_disconnect, ls::idle_error},
    {lne_local_ring, on_idle_lne_local_ring, ls::ct_failed},
    {lue_logout, on_idle_lue_logout, ls::logout},
    {lne_retrieve, on_idle_lne_retrieve, ls::retrieving},
    {lne_call_in, on_idle_lne_call_in, ls::ringing},
    {lne_refresh, on_idle_lne_refresh, ls::idle},
    {lne_connect, on_idle_lne_connect, ls::idle},
    {lue_retrieve, on_idle_lue_retrieve, ls::connected},
    {lne_registry_fail, on_registry_fail, ls::registry_fail},
    {lue_hw_fail, on_hw_fail, ls::hw_fail},
};

constexpr op idle_error_state_op_array[] = {
    {lue_hook_on, on_idle_error_lue_hook_on, ls::dial_error},
    {lne_connect, on_idle_error_lne_connect, ls::idle},
    {lne_call_in, on_idle_lne_call_in, ls::ringing},
    {lne_auth, on_idle_error_lne_auth, ls::idle_error},
    {lne_reauth, on_idle_error_lne_reauth, ls::idle_error},
    {lne_errid, on_idle_error_lne_errid, ls::idle_error},
    {lne_registry_fail, on_registry_fail, ls::registry_fail},
    {lue_hw_fail, on_hw_fail, ls::hw_fail},
};

constexpr op dial_state_op_array[] = {
    {lue_hook_off, on_dial_lue_hook_off, ls::idle},
    {lne_disconnect, on_dial_lne_disconnect, ls::dial_error},
    {lue_hold, on_dial_lue_hold, ls::connected},
    {lue_hook_flash, on_dial_lue_hook_flash, ls::connected},
    {lue_transfer, on_dial_lue_transfer, ls::ct_dial},
    {lne_refresh, on_dial_lne_refresh, ls::dial},
    {lne_retrieve, on_dial_lne_retrieve, ls::connected},
    {lue_input, on_dial_lue_input, ls::dialing},
    {lue_retrieve, on_dial_lue_hook_flash, ls::connected},
    {lne_call_in, on_dial_lne_call_in, ls::ringing},
};

constexpr op dial_error_state_op_array[] = {
    {lue_input, on_dial_lue_input, ls::dialing},
    {lue_hook_off, on_dial_error_lue_hook_off, ls::idle_error},
    {lne_connect, on_dial_error_lne_connect, ls::dial},
};

// A call being placed: its answers, and the user hanging up or flashing meanwhile.
constexpr op dialing_state_op_array[] = {
    {lne_timeout, on_dialing_lne_timeout, ls::call_end},
    {lne_remote_busy, on_dialing_lne_remote_busy, ls::remote_busy},
    {lne_remote_ringing, on_dialing_lne_remote_ringing, ls::remote_ringing},
    {lne_remote_in_prog, on_dialing_lne_remote_in_prog, ls::remote_in_prog},
    {lne_remote_answer, on_dialing_lne_remote_answer, ls::connected},
    {lne_held, on_dialing_lne_held, ls::held_on_dialing},
    {lue_hook_flash, on_dialing_lue_hook_flash, ls::dialing},
    {lue_transfer, on_dialing_lue_transfer, ls::connected},
    {lue_hook_off, on_dialing_lue_hook_off, ls::idle},
};

constexpr op remote_busy_state_op_array[] = {
    {lue_hook_off, on_remote_busy_lue_hook_off, ls::idle},
    {lne_disconnect, on_remote_busy_lne_disconnect, ls::dial_error},
    {lne_local_timeout, on_remote_busy_lne_local_timeout, ls::idle},
    {lue_hook_flash, on_remote_busy_lue_hook_flash, ls::remote_busy},
    {lue_transfer, on_remote_busy_lue_transfer, ls::connected},
    {lue_retrieve, on_call_end_lue_retrieve, ls::connected},
};

// The callee is alerted (180).
constexpr op remote_ringing_state_op_array[] = {
    {lue_hook_off, on_remote_ringing_lue_hook_off, ls::idle},
    {lne_remote_answer, on_remote_ringing_lne_remote_answer, ls::connected},
    {lne_timeout, on_remote_ringing_lne_timeout, ls::call_end},
    {lne_remote_busy, on_remote_ringing_lne_remote_busy, ls::remote_busy},
    {lue_hook_flash, on_remote_ringing_lue_hook_flash, ls::remote_ringing},
    {lue_transfer, on_remote_ringing_lue_transfer, ls::connected},
    {lne_caller_drop_timeout, on_remote_ringing_lne_timeout, ls::call_end},
    {lne_remote_in_prog, on_remote_ringing_lne_remote_in_prog, ls::remote_in_prog},
    {lne_held, on_remote_ringing_lue_held, ls::held_on_remote_ringing},
};

// The call is in progress (183). A held answer after a 183 is acknowledged like one after a
// 180.
constexpr op remote_in_prog_state_op_array[] = {
    {lue_hook_off, on_remote_in_prog_lue_hook_off, ls::idle},
    {lne_remote_answer, on_remote_in_prog_lne_remote_answer, ls::connected},
    {lne_timeout, on_remote_in_prog_lne_timeout, ls::call_end},
    {lne_remote_busy, on_remote_in_prog_lne_remote_busy, ls::remote_busy},
    {lue_hook_flash, on_remote_in_prog_lue_hook_flash, ls::remote_in_prog},
    {lue_transfer, on_remote_in_prog_lue_transfer, ls::connected},
    {lne_caller_drop_timeout, on_remote_in_prog_lne_timeout, ls::call_end},
    {lue_input, on_connected_lue_input, ls::remote_in_prog},
    {lne_held, on_remote_ringing_lue_held, ls::held_on_remote_ringing},
};

// An established call: hang-up, keys, the peer ending, holding or refreshing it, and a call
// lost (its re-INVITE failed, or a final error came) ending the call.
constexpr op connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, ls::idle},
    {lue_input, on_connected_lue_input, ls::connected},
    {lne_call_end, on_connected_lne_call_end, ls::call_end},
    {lne_held, on_connected_lne_held, ls::held},
    {lne_refresh, on_connected_lne_refresh, ls::connected},
    {lne_retrieve_fail, on_connected_retrieve_fail, ls::call_end},
    {lne_reinvite_fail, on_connected_retrieve_fail, ls::call_end},
    {lue_hold, on_connected_lue_hold, ls::holding},
    {lue_hook_flash, on_connected_lue_hook_flash, ls::dial},
    {lue_retrieve, on_connected_lue_hook_flash, ls::dial},
    {lue_transfer, on_connected_lue_transfer, ls::ct_dial},
    {lue_conf, on_connected_lue_local_conf, ls::local_conf},
    {lne_local_timeout, on_connected_lne_gen_indication_tone, ls::connected},
    {lue_t38, on_connected_lue_t38, ls::connected},
    {lue_dispatching_keep_hold, on_connected_dispatching_keep_hold, ls::connected},
    {lue_dispatching_keep_reject, on_connected_dispatching_keep_reject, ls::connected},
    {lue_dispatching_keep_wait, on_connected_dispatching_keep_wait, ls::connected},
    {lue_dispatching_drop_answer, on_connected_dispatching_drop_answer, ls::connected},
    {lue_dispatching_hold_answer, on_connected_dispatching_hold_answer, ls::connected},
};

constexpr op call_end_state_op_array[] = {
    {lue_hook_off, on_call_end_lue_hook_off, ls::idle},
    {lne_disconnect, on_call_end_lne_disconnect, ls::dial_error},
    {lne_local_timeout, on_call_end_lne_local_timeout, ls::idle},
    {lue_hook_flash, on_call_end_lue_hook_flash, ls::connected},
    {lue_retrieve, on_call_end_lue_retrieve, ls::connected},
    {lne_retrieve, on_call_end_lne_retrieve, ls::connected},
};

constexpr op ringing_state_op_array[] = {
    {lue_hook_on, on_ringing_lue_hook_on, ls::connected},
    {lne_call_end, on_ringing_lne_call_end, ls::idle},
    {lue_hook_off, on_ringing_lue_hook_off, ls::idle},
    {lue_dnd, on_ringing_lue_dnd, ls::idle},
    {lne_local_timeout, on_ringing_noresponse_timeout, ls::idle},
    {lne_noanswer_forward, on_ringing_noanswer_forward, ls::idle},
    {lne_refresh, on_ringing_call_in, ls::ringing},
};

// The user holds the call: taking it back, flashing for a dial tone, or dialling at once.
constexpr op holding_state_op_array[] = {
    {lue_hold, on_holding_lue_hold, ls::connected},
    {lne_held, on_holding_lne_held, ls::held},
    {lue_hook_off, on_holding_lue_hook_off, ls::idle},
    {lue_hook_flash, on_holding_lue_hook_flash, ls::dial},
    {lne_call_end, on_holding_lne_call_end, ls::call_end},
    {lne_refresh, on_holding_lne_refresh, ls::call_end},
    {lne_retrieve, on_holding_lne_retrieve, ls::connected},
    {lue_input, on_holding_lue_input, ls::dialing},
};

constexpr op held_state_op_array[] = {
    {lue_hook_off, on_held_lue_hook_off, ls::idle},
    {lne_retrieve, on_held_lne_retrieve, ls::connected},
    {lne_call_end, on_held_lne_call_end, ls::call_end},
    {lue_hook_flash, on_held_lue_hook_flash, ls::held},
    {lne_refresh, on_held_lne_refresh, ls::held},
    {lne_retrieve_fail, on_connected_retrieve_fail, ls::call_end},
    {lne_reinvite_fail, on_connected_retrieve_fail, ls::call_end},
};

constexpr op ct_failed_state_op_array[] = {
    {lue_hook_on, on_local_ringing_lue_hook_on, ls::connected},
    {lne_call_end, on_local_ringing_lne_call_end, ls::idle},
};

constexpr op ct_dial_state_op_array[] = {
    {lue_hook_off, on_ct_dial_lue_hook_off, ls::idle},
    {lue_input, on_ct_dial_lue_input, ls::ct_waiting},
    {lue_transfer, on_ct_dial_lue_transfer, ls::connected},
};

constexpr op ct_waiting_state_op_array[] = {
    {lue_hook_off, on_ct_waiting_lue_hook_off, ls::idle},
    {lne_ct_wt_timeout, on_ct_waiting_lne_ct_wt_timeout, ls::dialing},
};

// A conference call that is lost (its re-INVITE failed) leaves the other one connected.
constexpr op local_conf_state_op_array[] = {
    {lue_hook_off, on_local_conf_lue_hook_off, ls::idle},
    {lne_call_end, on_local_conf_lne_call_end, ls::connected},
    {lne_refresh, on_local_conf_lne_refresh, ls::connected},
    {lne_retrieve_fail, on_local_conf_lne_call_lost, ls::connected},
    {lne_reinvite_fail, on_local_conf_lne_call_lost, ls::connected},
};

constexpr op logout_state_op_array[] = {
    {lue_login, on_logout_lue_login, ls::idle_error},
};

constexpr op retrieving_state_op_array[] = {
    {lue_hook_on, on_retrieving_lue_hook_on, ls::connected},
    {lne_call_end, on_retrieving_lne_call_end, ls::idle},
    {lue_hook_off, on_retrieving_lue_hook_off, ls::idle},
    {lne_local_timeout, on_retrieving_noresponse_timeout, ls::idle},
};

constexpr op held_on_answer_state_op_array[] = {
    {lue_hook_off, on_held_lue_hook_off, ls::idle},
    {lne_retrieve, on_dialing_lne_remote_answer, ls::connected},
    {lne_call_end, on_held_lne_call_end, ls::call_end},
};

constexpr op hw_fail_state_op_array[] = {
    {lue_hook_on, on_idle_error_lue_hook_on, ls::dial_error},
    {lue_hw_ok, on_hw_fail, ls::idle},
};

constexpr entry default_line_state_entry[] = {
    {ls::idle, idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial, dial_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::dialing, dialing_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::remote_ringing, remote_ringing_state_op_array},
    {ls::remote_in_prog, remote_in_prog_state_op_array},
    {ls::connected, connected_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::ringing, ringing_state_op_array},
    {ls::holding, holding_state_op_array},
    {ls::held, held_state_op_array},
    {ls::ct_failed, ct_failed_state_op_array},
    {ls::ct_dial, ct_dial_state_op_array},
    {ls::ct_waiting, ct_waiting_state_op_array},
    {ls::local_conf, local_conf_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::retrieving, retrieving_state_op_array},
    {ls::held_on_dialing, held_on_answer_state_op_array},
    {ls::held_on_remote_ringing, held_on_answer_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
};

// The modes. Each lists every state it has; a state that works as in the default mode names the
// default array, and one it changes has an array of its own, written out whole. Every mode has
// the states that its arrays lead into (logout, hardware failure, held while ringing), so that no
// line is left in a state that drops every event, hook events included. A call that is lost
// while connected (its re-INVITE failed, or a final error came) ends the call in every mode, as
// in the default one.

// Mode 1.

constexpr op mode1_ct_dial_state_op_array[] = {
    {lue_hook_off, on_ct_dial_lue_hook_off, ls::idle},
    {lue_input, on_mode1_ct_dial_lue_input, ls::idle},
    {lue_transfer, on_ct_dial_lue_transfer, ls::connected},
};

constexpr entry mode1_line_state_entry[] = {
    {ls::idle, idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial, dial_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::dialing, dialing_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::remote_ringing, remote_ringing_state_op_array},
    {ls::remote_in_prog, remote_in_prog_state_op_array},
    {ls::connected, connected_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::ringing, ringing_state_op_array},
    {ls::holding, holding_state_op_array},
    {ls::held, held_state_op_array},
    {ls::ct_failed, ct_failed_state_op_array},
    {ls::ct_dial, mode1_ct_dial_state_op_array},
    {ls::local_conf, local_conf_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::retrieving, retrieving_state_op_array},
    {ls::held_on_dialing, held_on_answer_state_op_array},
    {ls::held_on_remote_ringing, held_on_answer_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
};

// Mode 2.

constexpr op mode2_idle_state_op_array[] = {
    {lue_hook_on, on_idle_lue_hook_on, ls::dial},
    {lne_disconnect, on_idle_lne_disconnect, ls::idle_error},
    {lne_local_ring, on_idle_lne_local_ring, ls::ct_failed},
    {lue_logout, on_idle_lue_logout, ls::logout},
    {lne_retrieve, on_idle_lne_retrieve, ls::retrieving},
    {lne_call_in, on_idle_lne_call_in, ls::ringing},
    {lne_refresh, on_idle_lne_refresh, ls::idle},
    {lne_registry_fail, on_registry_fail, ls::registry_fail},
};

// An incoming call while the user dials is not taken by the line.
constexpr op mode2_dial_state_op_array[] = {
    {lue_hook_off, on_dial_lue_hook_off, ls::idle},
    {lne_disconnect, on_dial_lne_disconnect, ls::dial_error},
    {lue_hold, on_dial_lue_hold, ls::connected},
    {lue_hook_flash, on_dial_lue_hook_flash, ls::connected},
    {lue_transfer, on_dial_lue_transfer, ls::ct_dial},
    {lne_refresh, on_dial_lne_refresh, ls::dial},
    {lne_retrieve, on_dial_lne_retrieve, ls::connected},
    {lue_input, on_mode2_dial_lue_input, ls::dialing},
    {lue_retrieve, on_dial_lue_hook_flash, ls::connected},
};

// The two seconds after a transfer target was typed run out in DIALING: the target is called.
constexpr op mode2_dialing_state_op_array[] = {
    {lne_timeout, on_dialing_lne_timeout, ls::call_end},
    {lne_remote_busy, on_dialing_lne_remote_busy, ls::remote_busy},
    {lne_remote_ringing, on_dialing_lne_remote_ringing, ls::remote_ringing},
    {lne_remote_in_prog, on_dialing_lne_remote_in_prog, ls::remote_in_prog},
    {lne_remote_answer, on_dialing_lne_remote_answer, ls::connected},
    {lne_held, on_dialing_lne_held, ls::held_on_dialing},
    {lue_hook_flash, on_dialing_lue_hook_flash, ls::dialing},
    {lue_transfer, on_dialing_lue_transfer, ls::connected},
    {lue_hook_off, on_mode2_dialing_lue_hook_off, ls::idle},
    {lne_ct_wt_timeout, on_ct_waiting_lne_ct_wt_timeout, ls::dialing},
};

// A busy answer during the call ends it.
constexpr op mode2_connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, ls::idle},
    {lue_input, on_connected_lue_input, ls::connected},
    {lne_call_end, on_connected_lne_call_end, ls::call_end},
    {lne_held, on_connected_lne_held, ls::held},
    {lne_refresh, on_connected_lne_refresh, ls::connected},
    {lne_retrieve_fail, on_connected_retrieve_fail, ls::call_end},
    {lne_reinvite_fail, on_connected_retrieve_fail, ls::call_end},
    {lue_hold, on_connected_lue_hold, ls::holding},
    {lue_hook_flash, on_connected_lue_hook_flash, ls::dial},
    {lue_retrieve, on_connected_lue_hook_flash, ls::dial},
    {lne_remote_busy, on_connected_retrieve_fail, ls::call_end},
    {lue_transfer, on_mode2_connected_lue_transfer, ls::idle},
    {lue_conf, on_mode2_connected_lue_conf, ls::connected},
};

constexpr op mode2_held_state_op_array[] = {
    {lue_hook_off, on_held_lue_hook_off, ls::idle},
    {lne_retrieve, on_held_lne_retrieve, ls::connected},
    {lne_call_end, on_held_lne_call_end, ls::call_end},
    {lue_hook_flash, on_held_lue_hook_flash, ls::held},
    {lne_refresh, on_held_lne_refresh, ls::held},
    {lne_retrieve_fail, on_connected_retrieve_fail, ls::call_end},
    {lne_reinvite_fail, on_connected_retrieve_fail, ls::call_end},
    {lne_remote_busy, on_mode2_on_held_lne_remote_busy, ls::remote_busy},
};

// Starting, until the first registration is answered.
constexpr op start_in_progress_state_op_array[] = {
    {lne_auth, on_idle_error_lne_auth, ls::registry_fail},
    {lne_reauth, on_idle_error_lne_reauth, ls::registry_fail},
    {lne_errid, on_idle_error_lne_errid, ls::registry_fail},
    {lne_connect, on_idle_error_lne_connect, ls::idle},
    {lne_disconnect, on_idle_lne_disconnect, ls::idle_error},
    {lue_hw_fail, on_hw_fail, ls::hw_fail},
    {lue_hook_on, on_idle_error_lue_hook_on, ls::start_in_progress},
    {lne_call_in, on_idle_lne_call_in, ls::ringing},
    {lne_registry_fail, on_registry_fail, ls::registry_fail},
};

// A registration that failed: the account's refusals keep the line there until it connects.
constexpr op registry_failed_state_op_array[] = {
    {lne_auth, on_idle_error_lne_auth, ls::registry_fail},
    {lne_reauth, on_idle_error_lne_reauth, ls::registry_fail},
    {lne_errid, on_idle_error_lne_errid, ls::registry_fail},
    {lne_connect, on_idle_error_lne_connect, ls::idle},
    {lne_disconnect, on_idle_lne_disconnect, ls::idle_error},
    {lue_hw_fail, on_hw_fail, ls::hw_fail},
    {lue_hook_on, on_idle_error_lue_hook_on, ls::registry_fail},
};

constexpr op mode2_conf_waiting_state_op_array[] = {
    {lne_success, on_mode2_conf_waiting_lne_success, ls::connected},
    {lne_fail, on_mode2_conf_waiting_lne_fail, ls::connected},
};

constexpr entry mode2_line_state_entry[] = {
    {ls::idle, mode2_idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial, mode2_dial_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::dialing, mode2_dialing_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::remote_ringing, remote_ringing_state_op_array},
    {ls::remote_in_prog, remote_in_prog_state_op_array},
    {ls::connected, mode2_connected_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::ringing, ringing_state_op_array},
    {ls::holding, holding_state_op_array},
    {ls::held, mode2_held_state_op_array},
    {ls::ct_failed, ct_failed_state_op_array},
    {ls::ct_dial, ct_dial_state_op_array},
    {ls::ct_waiting, ct_waiting_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::retrieving, retrieving_state_op_array},
    {ls::held_on_dialing, held_on_answer_state_op_array},
    {ls::held_on_remote_ringing, held_on_answer_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
    {ls::start_in_progress, start_in_progress_state_op_array},
    {ls::registry_fail, registry_failed_state_op_array},
    {ls::conf_waiting, mode2_conf_waiting_state_op_array},
};

// Mode 3.

// A busy answer during the call ends it.
constexpr op mode3_connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, ls::idle},
    {lue_input, on_connected_lue_input, ls::connected},
    {lne_call_end, on_connected_lne_call_end, ls::call_end},
    {lne_held, on_connected_lne_held, ls::held},
    {lne_refresh, on_connected_lne_refresh, ls::connected},
    {lne_retrieve_fail, on_connected_retrieve_fail, ls::call_end},
    {lne_reinvite_fail, on_connected_retrieve_fail, ls::call_end},
    {lue_hold, on_connected_lue_hold, ls::holding},
    {lue_hook_flash, on_connected_lue_hook_flash, ls::dial},
    {lue_retrieve, on_connected_lue_hook_flash, ls::dial},
    {lne_remote_busy, on_connected_retrieve_fail, ls::call_end},
    {lue_transfer, on_mode3_connected_lue_transfer, ls::idle},
    {lue_transfer_ex, on_mode3_connected_lue_transfer_ex, ls::ct_dial},
    {lue_conf, on_connected_lue_local_conf, ls::local_conf},
};

constexpr entry mode3_line_state_entry[] = {
    {ls::idle, idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial, dial_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::dialing, dialing_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::remote_ringing, remote_ringing_state_op_array},
    {ls::remote_in_prog, remote_in_prog_state_op_array},
    {ls::connected, mode3_connected_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::ringing, ringing_state_op_array},
    {ls::holding, holding_state_op_array},
    {ls::held, held_state_op_array},
    {ls::ct_failed, ct_failed_state_op_array},
    {ls::ct_dial, ct_dial_state_op_array},
    {ls::ct_waiting, ct_waiting_state_op_array},
    {ls::local_conf, local_conf_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::retrieving, retrieving_state_op_array},
    {ls::held_on_dialing, held_on_answer_state_op_array},
    {ls::held_on_remote_ringing, held_on_answer_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
};

// Mode 4.

// A busy answer during the call ends it.
constexpr op mode4_connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, ls::idle},
    {lue_input, on_connected_lue_input, ls::connected},
    {lne_call_end, on_connected_lne_call_end, ls::call_end},
    {lne_held, on_connected_lne_held, ls::held},
    {lne_refresh, on_connected_lne_refresh, ls::connected},
    {lne_retrieve_fail, on_connected_retrieve_fail, ls::call_end},
    {lne_reinvite_fail, on_connected_retrieve_fail, ls::call_end},
    {lne_remote_busy, on_connected_retrieve_fail, ls::call_end},
    {lue_hold, on_connected_lue_hold, ls::holding},
    {lue_hook_flash, on_mode4_connected_lue_hook_flash, ls::connected},
    {lne_retrieve, mode4_on_connected_lne_retrieve, ls::idle_in_held},
};

constexpr op mode4_idle_in_held_state_op_array[] = {
    {lue_hook_on, on_idle_lue_hook_on, ls::dial},
    {lne_disconnect, on_idle_lne_disconnect, ls::idle_error},
    {lne_local_ring, on_idle_lne_local_ring, ls::ct_failed},
    {lue_logout, on_idle_lue_logout, ls::logout},
    {lne_retrieve, on_idle_lne_retrieve, ls::retrieving},
    {lne_call_in, mode4_on_idle_in_held_lne_call_in, ls::connected},
    {lne_connect, on_idle_lne_connect, ls::idle},
};

constexpr op mode4_refer_state_op_array[] = {
    {lue_hook_off, on_dial_lue_hook_off, ls::idle},
    {lue_input, on_mode4_refer_lue_input, ls::refer},
    {lne_disconnect, on_dial_lne_disconnect, ls::dial_error},
    {lne_remote_busy, on_dialing_lne_remote_busy, ls::remote_busy},
    {lne_call_end, on_connected_lne_call_end, ls::call_end},
};

constexpr entry mode4_line_state_entry[] = {
    {ls::idle, idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial, dial_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::dialing, dialing_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::remote_ringing, remote_ringing_state_op_array},
    {ls::remote_in_prog, remote_in_prog_state_op_array},
    {ls::connected, mode4_connected_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::ringing, ringing_state_op_array},
    {ls::holding, holding_state_op_array},
    {ls::held, held_state_op_array},
    {ls::ct_failed, ct_failed_state_op_array},
    {ls::ct_dial, ct_dial_state_op_array},
    {ls::ct_waiting, ct_waiting_state_op_array},
    {ls::local_conf, local_conf_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::retrieving, retrieving_state_op_array},
    {ls::held_on_dialing, held_on_answer_state_op_array},
    {ls::held_on_remote_ringing, held_on_answer_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
    {ls::idle_in_held, mode4_idle_in_held_state_op_array},
    {ls::refer, mode4_refer_state_op_array},
};

// Mode 5.

constexpr op mode5_dial_state_op_array[] = {
    {lue_hook_off, on_dial_lue_hook_off, ls::idle},
    {lne_disconnect, on_dial_lne_disconnect, ls::dial_error},
    {lue_hold, on_dial_lue_hold, ls::connected},
    {lue_hook_flash, on_dial_lue_hook_flash, ls::connected},
    {lue_transfer, on_dial_lue_transfer, ls::ct_dial},
    {lne_refresh, on_dial_lne_refresh, ls::dial},
    {lne_retrieve, on_dial_lne_retrieve, ls::connected},
    {lue_input, mode5_on_dial_lue_input, ls::dialing},
    {line_event::lne_invite_fail, mode5_on_dial_lne_invite_fail, ls::connected},
};

constexpr op mode5_dialing_state_op_array[] = {
    {lne_timeout, on_dialing_lne_timeout, ls::call_end},
    {lne_remote_busy, on_dialing_lne_remote_busy, ls::remote_busy},
    {lne_remote_ringing, on_dialing_lne_remote_ringing, ls::remote_ringing},
    {lne_remote_in_prog, on_dialing_lne_remote_in_prog, ls::remote_in_prog},
    {lne_remote_answer, on_dialing_lne_remote_answer, ls::connected},
    {lne_held, on_dialing_lne_held, ls::held_on_dialing},
    {lue_hook_flash, on_dialing_lue_hook_flash, ls::dialing},
    {lue_transfer, on_dialing_lue_transfer, ls::connected},
    {lue_hook_off, on_dialing_lue_hook_off, ls::idle},
    {lue_blind_transfer, mode5_on_dialing_lue_blind_transfer, ls::idle},
};

// An answer that holds us is acknowledged as in the default mode: without that row the 200 goes
// unanswered and the call fails.
constexpr op mode5_remote_ringing_state_op_array[] = {
    {lue_hook_off, on_remote_ringing_lue_hook_off, ls::idle},
    {lne_remote_answer, on_remote_ringing_lne_remote_answer, ls::connected},
    {lne_timeout, on_remote_ringing_lne_timeout, ls::call_end},
    {lne_remote_busy, on_remote_ringing_lne_remote_busy, ls::remote_busy},
    {lue_hook_flash, on_remote_ringing_lue_hook_flash, ls::remote_ringing},
    {lue_transfer, on_remote_ringing_lue_transfer, ls::connected},
    {lne_held, on_remote_ringing_lue_held, ls::held_on_remote_ringing},
    {lue_blind_transfer, mode5_on_remote_ringing_lue_blind_transfer, ls::idle},
};

// An answer that holds us is acknowledged as in the default mode: without that row the 200 goes
// unanswered and the call fails.
constexpr op mode5_remote_in_prog_state_op_array[] = {
    {lue_hook_off, on_remote_in_prog_lue_hook_off, ls::idle},
    {lne_remote_answer, on_remote_in_prog_lne_remote_answer, ls::connected},
    {lne_timeout, on_remote_in_prog_lne_timeout, ls::call_end},
    {lne_remote_busy, on_remote_in_prog_lne_remote_busy, ls::remote_busy},
    {lue_hook_flash, on_remote_in_prog_lue_hook_flash, ls::remote_in_prog},
    {lue_transfer, on_remote_in_prog_lue_transfer, ls::connected},
    {lne_held, on_remote_ringing_lue_held, ls::held_on_remote_ringing},
    {lue_blind_transfer, mode5_on_remote_in_prog_lue_blind_transfer, ls::idle},
};

constexpr op mode5_connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, ls::idle},
    {lue_input, on_connected_lue_input, ls::connected},
    {lne_call_end, on_connected_lne_call_end, ls::call_end},
    {lne_held, on_connected_lne_held, ls::held},
    {lne_refresh, on_connected_lne_refresh, ls::connected},
    {lne_retrieve_fail, on_connected_retrieve_fail, ls::call_end},
    {lne_reinvite_fail, on_connected_retrieve_fail, ls::call_end},
    {lue_hold, mode5_on_connected_lue_hold, ls::holding},
    {lue_hook_flash, mode5_on_connected_lue_hook_flash, ls::dial},
    {lue_transfer, on_connected_lue_transfer, ls::ct_dial},
    {lue_conf, on_connected_lue_local_conf, ls::local_conf},
    {lne_local_timeout, on_connected_lne_gen_indication_tone, ls::connected},
    {lne_remote_busy, mode5_on_connected_lne_remote_busy, ls::remote_busy},
};

constexpr op mode5_holding_state_op_array[] = {
    {lue_hold, on_holding_lue_hold, ls::connected},
    {lne_held, on_holding_lne_held, ls::held},
    {lue_hook_off, on_holding_lue_hook_off, ls::idle},
    {lue_hook_flash, on_holding_lue_hook_flash, ls::dial},
    {lne_call_end, on_holding_lne_call_end, ls::call_end},
    {lne_retrieve, mode5_on_holding_lne_retrieve, ls::connected},
    {lne_refresh, mode5_on_holding_lne_refresh, ls::call_end},
    {line_event::lne_invite_fail, mode5_on_holding_lne_invite_fail, ls::connected},
    {lne_remote_busy, mode5_on_holding_lne_remote_busy, ls::remote_busy},
};

constexpr op mode5_ct_dial_state_op_array[] = {
    {lue_hook_off, on_ct_dial_lue_hook_off, ls::idle},
    {lue_input, mode5_on_ct_dial_lue_input, ls::ct_waiting},
    {lue_transfer, on_ct_dial_lue_transfer, ls::connected},
};

// The target is called at once, so there is no two-second wait here. An answer that holds us
// while it rings is acknowledged as in the default mode.
constexpr op mode5_ct_waiting_state_op_array[] = {
    {lue_hook_off, mode5_on_ct_waiting_lue_hook_off, ls::idle},
    {lue_blind_transfer, mode5_on_ct_waiting_lue_hook_off, ls::idle},
    {lue_hold, mode5_on_ct_waiting_lue_hook_off, ls::idle},
    {lne_remote_ringing, on_dialing_lne_remote_ringing, ls::ct_waiting},
    {lne_remote_answer, on_remote_ringing_lne_remote_answer, ls::connected},
    {lne_remote_busy, on_remote_ringing_lne_remote_busy, ls::remote_busy},
    {lne_held, on_remote_ringing_lue_held, ls::held_on_remote_ringing},
};

constexpr entry mode5_line_state_entry[] = {
    {ls::idle, idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial, mode5_dial_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::dialing, mode5_dialing_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::remote_ringing, mode5_remote_ringing_state_op_array},
    {ls::remote_in_prog, mode5_remote_in_prog_state_op_array},
    {ls::connected, mode5_connected_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::ringing, ringing_state_op_array},
    {ls::holding, mode5_holding_state_op_array},
    {ls::held, held_state_op_array},
    {ls::ct_failed, ct_failed_state_op_array},
    {ls::ct_dial, mode5_ct_dial_state_op_array},
    {ls::ct_waiting, mode5_ct_waiting_state_op_array},
    {ls::local_conf, local_conf_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::retrieving, retrieving_state_op_array},
    {ls::held_on_dialing, held_on_answer_state_op_array},
    {ls::held_on_remote_ringing, held_on_answer_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
};

constexpr state_handle<line> default_handle{default_line_state_entry, line_send_state};
constexpr state_handle<line> mode_handles[] = {
    {mode1_line_state_entry, line_send_state}, {mode2_line_state_entry, line_send_state},
    {mode3_line_state_entry, line_send_state}, {mode4_line_state_entry, line_send_state},
    {mode5_line_state_entry, line_send_state},
};
constexpr int first_mode = 1, last_mode = 5;

const state_handle<line>* handle_in_force = &default_handle;

}  // namespace

const state_handle<line>& default_line_state_handle() { return default_handle; }

const state_handle<line>& mode_line_state_handle(int mode) {
  if (mode < first_mode || mode > last_mode) return default_handle;
  return mode_handles[mode - first_mode];
}

const state_handle<line>& line_state_handle() { return *handle_in_force; }

void select_line_tables(int mode) { handle_in_force = &mode_line_state_handle(mode); }

int line_start_state() {
  const bool ccp_mode2 = config().old_ui == ui_dialect::ccp && config().omode == 2;
  return ccp_mode2 ? line_state::start_in_progress : line_state::idle_error;
}

}  // namespace sipua
