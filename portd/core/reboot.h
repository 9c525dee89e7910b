// Rebooting the device on its own, every day at a set time or after a set period, but only while
// every line is idle; and the watchdog period that portd publishes for the device's watchdog.
#pragma once

#include <chrono>
#include <string_view>

namespace portd {

inline constexpr int default_reboot_hour = 4;
inline constexpr std::chrono::milliseconds first_daily_check{70000};
inline constexpr std::chrono::milliseconds daily_check{25000};
inline constexpr std::chrono::milliseconds reboot_retry{10000};
inline constexpr std::chrono::minutes min_reboot_period{60};

// Reads "AUTO_REBOOT" and "REBOOT_TIME" and starts the check when automatic reboot is on. Calling
// it again starts over from the store.
void portd_auto_reboot_init();
// Starts the reboot and goes on: 0, or -1 when it could not be started.
int portd_reboot();
// Stores the period under "WD_TIMER": "1000" while the line is registered, "100" otherwise.
void set_watchdog_state(std::string_view state);

}  // namespace portd
