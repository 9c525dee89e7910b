#include "portd/core/reboot.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "common/setting_number.h"
#include "framework/log.h"
#include "framework/timer.h"
#include "platform/store.h"
#include "platform/system.h"
#include "portd/core/channel.h"
#include "portd/core/config.h"

namespace portd {

namespace {

enum class reboot_mode { daily, period };

struct auto_reboot {
  reboot_mode mode = reboot_mode::daily;
  int hour = default_reboot_hour;
  int minute = 0;
  std::unique_ptr<framework::timer> check;
  std::unique_ptr<framework::timer> retry;
};
auto_reboot reboot_state;

constexpr std::string_view reboot_time_key = "REBOOT_TIME";

// The store keeps the hour and minute in 8 bits.
int clock_part(std::string_view text, int fallback) {
  return static_cast<std::uint8_t>(setting_number(reboot_time_key, text, fallback, 10));
}

// A reboot that could not be started is tried again while the lines stay idle.
bool reboot_when_idle() { return all_lines_idle() && portd_reboot() == 0; }

void reboot_portd(void*) {
  framework::stop_timer(*reboot_state.retry);
  if (reboot_when_idle()) return;
  framework::start_timer(*reboot_state.retry, -1);
}

void portd_rebooting(void*) {
  auto_reboot& r = reboot_state;
  framework::stop_timer(*r.check);
  if (r.mode == reboot_mode::period) {
    if (reboot_when_idle()) return;
    framework::start_timer(*r.retry, -1);
  } else {
    // The store's zone, also before any caller ID has made portd read it.
    set_timezone();
    const std::time_t now = framework::wall_clock_now().tv_sec;
    std::tm local{};
    localtime_r(&now, &local);
    // A clock that still shows 1970 has not been set.
    if (local.tm_year > 70 && local.tm_hour == r.hour && local.tm_min == r.minute) {
      if (reboot_when_idle()) return;
      framework::start_timer(*r.retry, -1);
    }
  }
  // At least twice in every minute, so the daily minute is never missed.
  framework::set_timer_interval(*r.check, daily_check);
  framework::start_timer(*r.check, -1);
}

}  // namespace

void portd_auto_reboot_init() {
  reboot_state = auto_reboot{};
  const auto enabled = platform::getsyscfg("AUTO_REBOOT");
  if (!enabled || *enabled == "0") return;
  auto_reboot& r = reboot_state;
  r.mode = reboot_mode::daily;
  std::chrono::milliseconds first = first_daily_check;
  const auto time = platform::getsyscfg(reboot_time_key);
  if (time && !time->empty()) {
    if (const auto colon = time->find(':'); colon != std::string::npos) {
      r.hour = clock_part(std::string_view(*time).substr(0, colon), r.hour);
      r.minute = clock_part(std::string_view(*time).substr(colon + 1), r.minute);
    } else if (!common::read_number(*time, common::number_form::decimal)) {
      // A period that is no number would reboot at the shortest period: the daily time holds.
      name_bad_number(reboot_time_key, *time, "rebooting daily at the default time");
    } else {
      r.mode = reboot_mode::period;
      // The timer counts milliseconds in 32 bits.
      constexpr long longest_minutes =
          std::chrono::duration_cast<std::chrono::minutes>(std::chrono::milliseconds(UINT32_MAX))
              .count();
      const std::chrono::minutes period{std::clamp(to_number(*time, 10), 0L, longest_minutes)};
      first = std::max(period, min_reboot_period);
    }
  }
  if (r.mode == reboot_mode::daily) {
    if (r.hour > 23) r.hour = default_reboot_hour;
    if (r.minute > 59) r.minute = 0;
  }
  r.check = framework::create_timer(first, nullptr, portd_rebooting);
  r.retry = framework::create_timer(reboot_retry, nullptr, reboot_portd);
  framework::start_timer(*r.check, -1);
}

int portd_reboot() {
  DEBUG_LOG(framework::log_message, "It is time to reboot!");
  return platform::reboot_device();
}

void set_watchdog_state(std::string_view state) { platform::setsyscfg("WD_TIMER", state); }

}  // namespace portd
