// The table-driven state machine that every line and transfer session runs: a state is a table
// of {event, handler, next state}, and a handler returning 0 takes the row.
#pragma once

#include <span>

namespace sipua {

namespace line_state {
inline constexpr int idle = 0, idle_in_held = 1, idle_error = 2, dial = 3, dial_error = 4,
                     dialing = 5, remote_busy = 6, remote_ringing = 7, remote_in_prog = 8,
                     connected = 9, call_end = 10, ringing = 11, holding = 12, held = 13,
                     ct_dial = 14, ct_waiting = 15, conf_waiting = 16, ct_failed = 17,
                     local_conf = 18, logout = 19, refer = 20, retrieving = 21,
                     start_in_progress = 22, registry_fail = 23, held_on_dialing = 24,
                     held_on_remote_ringing = 25, hw_fail = 26;
inline constexpr int count = 27;
}  // namespace line_state

namespace line_event {
// From the port link and line timers.
inline constexpr int lue_hook_on = 0, lue_hook_off = 1, lue_hook_flash = 2, lue_hold = 3,
                     lue_transfer = 4, lue_transfer_ex = 5, lue_blind_transfer = 6, lue_input = 7,
                     lue_conf = 8, lue_login = 10, lue_logout = 11, lue_t38 = 12,
                     lue_dispatching_keep_hold = 13, lue_dispatching_keep_reject = 14,
                     lue_dispatching_keep_wait = 15, lue_dispatching_drop_answer = 16,
                     lue_dispatching_hold_answer = 17, lue_retrieve = 18, lue_dnd = 19,
                     lue_hw_fail = 20, lue_hw_ok = 21;
// From the network, the account requests and line timers.
inline constexpr int lne_timeout = 22, lne_refresh = 23, lne_connect = 24, lne_disconnect = 25,
                     lne_call_in = 26, lne_call_end = 27, lne_remote_busy = 28,
                     lne_remote_ringing = 31, lne_remote_in_prog = 32, lne_remote_answer = 33,
                     lne_held = 36, lne_retrieve = 38, lne_retrieve_fail = 39,
                     lne_reinvite_fail = 40, lne_ct_wt_timeout = 41, lne_local_ring = 42,
                     lne_local_timeout = 43, lne_success = 44, lne_fail = 45, lne_auth = 46,
                     lne_reauth = 47, lne_errid = 48, lne_invite_fail = 49,
                     lne_caller_drop_timeout = 50, lne_registry_fail = 51,
                     lne_noanswer_forward = 52;
}  // namespace line_event

template <typename Context>
struct state_op {
  int event;
  int (*handler)(Context&);  // 0 takes the row
  int next_state;
};

template <typename Context>
struct state_entry {
  int state;
  std::span<const state_op<Context>> ops;
};

template <typename Context>
struct state_handle {
  std::span<const state_entry<Context>> entries;
  void (*send_state)(Context&) = nullptr;  // the state report after a transition
};

// Runs one event: 0 when a row was taken (state changed, report sent), -1 when nothing matched
// or the handler refused.
template <typename Context>
int state_proc_event(const state_handle<Context>& handle, int event, int& state, Context& context) {
  for (const auto& entry : handle.entries) {
    if (entry.state != state) continue;
    for (const auto& op : entry.ops) {
      if (op.event != event) continue;
      if (op.handler(context) != 0) return -1;
      state = op.next_state;
      if (handle.send_state) handle.send_state(context);
      return 0;
    }
    return -1;
  }
  return -1;
}

}  // namespace sipua
