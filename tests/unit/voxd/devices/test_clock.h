// A clock that the test moves, given to the timers (and so to the software-paced devices).
#pragma once

#include <chrono>

#include "framework/timer.h"

namespace voxd::testing {

class test_clock {
 public:
  test_clock() {
    offset() = {};
    framework::set_timer_clocks(steady, wall);
  }
  ~test_clock() { framework::set_timer_clocks(nullptr, nullptr); }
  test_clock(const test_clock&) = delete;
  test_clock& operator=(const test_clock&) = delete;

  // Moves time on in steps of a millisecond, firing what falls due at each.
  void advance(std::chrono::milliseconds by) {
    for (auto i = 0; i < by.count(); ++i) {
      offset() += std::chrono::milliseconds(1);
      framework::timer_check_timeout();
    }
  }

 private:
  static std::chrono::microseconds& offset() {
    static std::chrono::microseconds value{};
    return value;
  }
  static std::chrono::steady_clock::time_point steady() {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1) + offset());
  }
  static std::chrono::system_clock::time_point wall() {
    return std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 30) + offset());
  }
};

}  // namespace voxd::testing
