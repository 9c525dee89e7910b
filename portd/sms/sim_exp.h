// The SIM talk-time budget of a GSM line: calls placed from the VoIP side are timed while they
// are connected and charged in whole units when they end, the remainder is kept in the store so
// that it survives a restart, a spent budget refuses the next VoIP call, and a warning SMS goes
// out once the remainder falls to a threshold.
#pragma once

#include <chrono>
#include <memory>

#include "framework/timer.h"

namespace portd {

struct portd_channel;

inline constexpr std::chrono::milliseconds sim_count_tick{1000};
inline constexpr std::chrono::milliseconds sim_warning_delay{10000};
inline constexpr int default_warning_minutes = 10;
inline constexpr int charges_per_save = 20;
inline constexpr int no_limit = -1;

struct sim_exp {
  portd_channel* owner = nullptr;
  std::unique_ptr<framework::timer> counting;
  std::unique_ptr<framework::timer> warning;
  int budget = 0;          // seconds left, no_limit for none; never below 0 after a charge
  int counter = 0;         // seconds counted for the call in progress
  bool warned = false;     // the warning SMS went to the module
  bool voip_call = false;  // the call being set up was placed from the VoIP side
};

// Seconds left for the line (id from 0), or no_limit when "L%d_SIM_EXP" is unset or empty.
int sim_exp_get(int line_id);
// (Re)builds the line's budget from the store; a line without a limit has none.
void sim_exp_init(portd_channel& channel);
// The line's budget, or null.
sim_exp* sim_exp_of(const portd_channel& channel);
void sim_remain_init(const portd_channel& channel);

// The call being set up comes from the VoIP side; only such a call is counted.
void sim_exp_voip_call(sim_exp* record);
// The GSM call was answered.
void start_sim_exp_counting(sim_exp* record);
// The GSM line went on hook: charges the call.
void sim_exp_set(sim_exp* record);
// Restores the full budget ("reset_remain_time").
void sim_exp_reset(sim_exp* record);
// True when the line has a budget and it is used up: a VoIP call to it is refused.
bool sim_exp_spent(const portd_channel& channel);

// Callbacks of the two timers.
void sim_exp_counting(void* record);
void sim_state_report(void* record);

// Charged calls since the store was last saved for them (tests reset it).
extern int sim_charges_since_save;

}  // namespace portd
