// The line state tables: the default mode's, and those of modes 1 to 5, which take the default
// arrays wherever they have none of their own.
#include "sipua/line/handlers.h"
#include "sipua/line/line.h"
#include "sipua/settings.h"

namespace sipua {
namespace {

using op = state_op<line>;
using entry = state_entry<line>;
using namespace line_event;
namespace ls = line_state;

constexpr op idle_state_op_array[] = {
    {lue_hook_on, on_idle_lue_hook_on, ls::dial},
    {lne_disconnect, on_idle_lne_disconnect, ls::idle_error},
    {lne_connect, on_idle_lne_connect, ls::idle},
    {lue_logout, on_idle_lue_logout, ls::logout},
    {lne_registry_fail, on_registry_fail, ls::registry_fail},
    {lue_hw_fail, on_hw_fail, ls::hw_fail},
};

constexpr op idle_error_state_op_array[] = {
    {lue_hook_on, on_idle_error_lue_hook_on, ls::dial_error},
    {lne_connect, on_idle_error_lne_connect, ls::idle},
    {lne_auth, on_idle_error_lne_auth, ls::idle_error},
    {lne_reauth, on_idle_error_lne_reauth, ls::idle_error},
    {lne_errid, on_idle_error_lne_errid, ls::idle_error},
    {lne_registry_fail, on_registry_fail, ls::registry_fail},
    {lue_hw_fail, on_hw_fail, ls::hw_fail},
};

constexpr op dial_state_op_array[] = {
    {lue_hook_off, on_dial_lue_hook_off, ls::idle},
    {lne_disconnect, on_dial_lne_disconnect, ls::dial_error},
};

constexpr op dial_error_state_op_array[] = {
    {lue_hook_off, on_dial_error_lue_hook_off, ls::idle_error},
    {lne_connect, on_dial_error_lne_connect, ls::dial},
};

constexpr op remote_busy_state_op_array[] = {
    {lne_disconnect, on_remote_busy_lne_disconnect, ls::dial_error},
};

constexpr op call_end_state_op_array[] = {
    {lne_disconnect, on_call_end_lne_disconnect, ls::dial_error},
};

constexpr op logout_state_op_array[] = {
    {lue_login, on_logout_lue_login, ls::idle_error},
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
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
};

// The modes share the default arrays state by state. Every mode also takes the default arrays
// of the states that the shared arrays lead into (logout, hardware failure), so that no line
// is left in a state that drops every event, hook events included.
constexpr entry mode1_line_state_entry[] = {
    {ls::idle, idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial, dial_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
};

constexpr entry mode2_line_state_entry[] = {
    {ls::idle_error, idle_error_state_op_array},   {ls::dial_error, dial_error_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array}, {ls::call_end, call_end_state_op_array},
    {ls::logout, logout_state_op_array},           {ls::hw_fail, hw_fail_state_op_array},
};

constexpr entry mode3_line_state_entry[] = {
    {ls::idle, idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial, dial_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
};

constexpr entry mode4_line_state_entry[] = {
    {ls::idle, idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial, dial_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::logout, logout_state_op_array},
    {ls::hw_fail, hw_fail_state_op_array},
};

constexpr entry mode5_line_state_entry[] = {
    {ls::idle, idle_state_op_array},
    {ls::idle_error, idle_error_state_op_array},
    {ls::dial_error, dial_error_state_op_array},
    {ls::remote_busy, remote_busy_state_op_array},
    {ls::call_end, call_end_state_op_array},
    {ls::logout, logout_state_op_array},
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
