// The monotonic clock as the agent reads it, shifted forward by the stack walk.
//
// Three clocks drive the agent's timing: the SIP library's transaction timers (its own
// osip_gettimeofday), the program's timer list (steady_clock through clock_source) and the
// repetition lists (steady_clock as well). All three come down to clock_gettime with
// CLOCK_MONOTONIC, called from the shared libraries through their symbol tables. This program
// defines clock_gettime itself, so those calls land here: the real time plus a shift that only
// grows. A walk advances the shift and then runs one loop turn, which fires exactly what falls
// due, with no waiting; other tests in the program see a monotonic clock that once jumped.
// While a walk runs the real part stands still as well, so that a seed always takes the same
// path; nothing the walk runs waits on the clock.
#pragma once

#include <chrono>

namespace sipua::testing {

void advance_monotonic_clock(std::chrono::milliseconds by);
// The shifted monotonic time, as the agent reads it.
std::chrono::steady_clock::time_point shifted_now();

// Holds the clock's real part still for its lifetime; the shift still advances it.
class frozen_monotonic_clock {
 public:
  frozen_monotonic_clock();
  ~frozen_monotonic_clock();
  frozen_monotonic_clock(const frozen_monotonic_clock&) = delete;
  frozen_monotonic_clock& operator=(const frozen_monotonic_clock&) = delete;
};

}  // namespace sipua::testing
