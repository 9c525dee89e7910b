// A private root for settings, links and FIFOs, and a clock that the tests move by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "framework/timer.h"
#include "platform/store.h"
#include "portd/core/channel.h"
#include "tests/unit/platform/temp_root.h"

namespace portd::testing {

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    now() = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    framework::set_timer_clocks(steady, wall);
    coordinator_init();
  }
  void TearDown() override { framework::set_timer_clocks(nullptr, nullptr); }

  // Moves the clock a millisecond at a time, firing what falls due.
  static void advance(std::chrono::milliseconds time) {
    for (auto i = 0; i < time.count(); ++i) {
      now() += std::chrono::milliseconds(1);
      framework::timer_check_timeout();
    }
  }

  static void set(std::string_view key, std::string_view value) {
    ASSERT_EQ(platform::setsyscfg(key, value), 0) << key;
  }

  platform::testing::temp_root root;

 private:
  static std::chrono::steady_clock::time_point& now() {
    static std::chrono::steady_clock::time_point value;
    return value;
  }
  static std::chrono::steady_clock::time_point steady() { return now(); }
  static std::chrono::system_clock::time_point wall() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)) +
           (now().time_since_epoch() - std::chrono::hours(1));
  }
};

// A channel whose table rows, {"Event", record_event}, remember each event that reaches it.
struct event_probe : portd_channel {
  std::vector<std::string> events;
  static int record(event_probe& probe, std::string_view event, std::string_view) {
    probe.events.emplace_back(event);
    return 0;
  }
};
constexpr auto record_event = on<event_probe, event_probe::record>;

// A port channel of no particular kind, whose link hands its lines to `lines`.
struct test_channel : portd_channel {
  std::vector<std::string> lines;
  static void take_line(portd_channel& channel, std::string_view line) {
    static_cast<test_channel&>(channel).lines.emplace_back(line);
  }
};

}  // namespace portd::testing
