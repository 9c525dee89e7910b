// The GSM module's life: power-up through its two GPIO lines, its own state machine (power-up,
// idle, dialling, ringing, call), the watchdog that power-cycles a silent module, the settings
// sent after each registration and the periodic checks.
#pragma once

#include <memory>
#include <string_view>

#include "framework/timer.h"
#include "portd/gsm/at_engine.h"

namespace portd {

struct fxo_channel;

extern bool gsm_default_set;
extern std::unique_ptr<framework::timer> gsm_state_timer;  // the 1.5 s "AT+CPAS" poll
extern std::unique_ptr<framework::timer> bps_timer;
extern std::unique_ptr<framework::timer> clir_timer;
extern std::unique_ptr<framework::timer> df_settings_check_timer;

inline constexpr int default_reset_pin = 6;
inline constexpr int default_power_key_pin = 5;

// Makes the module of the port (also stored in the port) and starts its power-up.
gsm_module* gsm_init(fxo_channel& owner);
int emit_event_to_gsm(std::string_view event, std::string_view arg = {});
void gsm_set_default_settings(gsm_module& module);

void get_gsm_info(void* module);
void gsm_state_checking(void* unused);
void bps_setting(void* unused);
void gsm_clir_checking(void* unused);
void df_settings_checking(void* unused);

// The state tables, by their names.
extern const portd_state_table gsm_init_state;
extern const portd_state_table gsm_idle_state;
extern const portd_state_table gsm_dialing_state;
extern const portd_state_table gsm_pre_in_call_state;
extern const portd_state_table gsm_in_call_state;

}  // namespace portd
