#include "tests/unit/sipua/stack/shifted_clock.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;

// Written by the test's thread only; read by any (the fake media gateway's too).
std::atomic<std::int64_t> shift_ns{0};
std::atomic<std::int64_t> frozen_at_ns{-1};  // the real time the clock stands at, or -1
int frozen_holders = 0;  // walks alive at once: a walk may run inside another's test

bool shifted(clockid_t clock) {
  return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE || clock == CLOCK_BOOTTIME;
}

std::int64_t real_monotonic_ns() {
  timespec at{};
  ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &at);
  return std::int64_t{at.tv_sec} * nanoseconds_per_second + at.tv_nsec;
}

}  // namespace

// The system call, not the C library's entry, so this cannot call itself.
extern "C" int clock_gettime(clockid_t clock, struct timespec* at) {
  const long result = ::syscall(SYS_clock_gettime, clock, at);
  if (result != 0 || !shifted(clock)) return static_cast<int>(result);
  const std::int64_t frozen = frozen_at_ns.load(std::memory_order_relaxed);
  const std::int64_t base =
      frozen >= 0 ? frozen : std::int64_t{at->tv_sec} * nanoseconds_per_second + at->tv_nsec;
  const std::int64_t total = base + shift_ns.load(std::memory_order_relaxed);
  at->tv_sec = static_cast<time_t>(total / nanoseconds_per_second);
  at->tv_nsec = static_cast<long>(total % nanoseconds_per_second);
  return 0;
}

namespace sipua::testing {

void advance_monotonic_clock(std::chrono::milliseconds by) {
  if (by.count() > 0)
    shift_ns.fetch_add(std::chrono::nanoseconds(by).count(), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point shifted_now() { return std::chrono::steady_clock::now(); }

// Only the first holder freezes the clock and only the last lets it run: a walk that ended
// inside another's lifetime must not thaw the clock under it.
frozen_monotonic_clock::frozen_monotonic_clock() {
  if (frozen_holders++ == 0) frozen_at_ns.store(real_monotonic_ns(), std::memory_order_relaxed);
}

frozen_monotonic_clock::~frozen_monotonic_clock() {
  if (--frozen_holders != 0) return;
  // Real time runs on from where the frozen clock stood, so the clock never steps back.
  const std::int64_t stood = frozen_at_ns.exchange(-1, std::memory_order_relaxed);
  shift_ns.fetch_add(stood - real_monotonic_ns(), std::memory_order_relaxed);
}

}  // namespace sipua::testing
