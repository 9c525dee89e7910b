// Rebooting the device on its own, every day at a set time or after a set period, but only while
// every line is idle; and the watchdog period that portd publishes for the device's watchdog.
#pragma once

#include <string_view>

namespace portd {

inline constexpr int default_reboot_hour = 4;
inline constexpr unsigned first_daily_check_ms = 70000;
inline constexpr unsigned daily_check_ms = 25000;
inline constexpr unsigned reboot_retry_ms = 10000;
inline constexpr long min_reboot_period_ms = 3600000;

// Reads "AUTO_REBOOT" and "REBOOT_TIME" and starts the check when automatic reboot is on. Calling
// it again starts over from the store.
void portd_auto_reboot_init();
// Starts the reboot and goes on: 0, or -1 when it could not be started.
int portd_reboot();
// Stores the period under "WD_TIMER": "1000" while the line is registered, "100" otherwise.
void set_watchdog_state(std::string_view state);

}  // namespace portd
