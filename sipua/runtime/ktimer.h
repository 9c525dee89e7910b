// The program's software timers on the monotonic clock. A callback returns 1 to be re-armed
// with its interval, anything else to end; a 0 ms timer defers work to the next loop turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>

namespace sipua {

using monotonic_clock = std::chrono::steady_clock;

// The clock the timer list reads; tests substitute one they advance.
class clock_source {
 public:
  virtual ~clock_source() = default;
  virtual monotonic_clock::time_point now() const = 0;
};
const clock_source& system_clock_source();

// A timer is identified by its callback and its data, as reset needs: the function plus the
// object it acts on.
using ktimer_fn = int (*)(void* data);

struct ktimer_item {
  monotonic_clock::time_point due;
  std::chrono::milliseconds interval{0};
  ktimer_fn callback = nullptr;
  void* data = nullptr;
  std::uint64_t armed_in_pass = 0;  // the pass that set it, which does not fire it
};

class ktimer {
 public:
  explicit ktimer(const clock_source& clock = system_clock_source()) : clock_(&clock) {}

  // Arms a timer due now + delay, after those with the same due time. 0, or -1.
  int set(std::chrono::milliseconds delay, ktimer_fn callback, void* data);
  // Removes the first armed timer, in due order, with this callback and data; 0 also when none.
  // A running callback is not in the list, so it cannot reset itself this way.
  int reset(ktimer_fn callback, void* data);
  // Fires every due timer. A periodic timer keeps its phase and catches up within the pass
  // unless it is more than two seconds late, when it counts from now; a timer set during the
  // pass waits for the next one, so a chain of 0 ms timers cannot starve the sockets.
  int run();
  // Milliseconds until the first timer is due, 0 when one is due, -1 when none is armed.
  int get_timeout() const;
  std::size_t size() const { return items_.size(); }
  bool armed(ktimer_fn callback, const void* data) const;
  void clear() { items_.clear(); }

 private:
  void insert(ktimer_item item);

  const clock_source* clock_;
  std::list<ktimer_item> items_;  // in due order
  std::uint64_t pass_ = 0;        // counts passes of run(); 0 outside of one
  bool running_ = false;
};

// The one function per (Fn, T) that the list stores, so that set and reset agree on it.
template <auto Fn, typename T>
int ktimer_call(void* data) {
  return Fn(static_cast<T*>(data));
}

// Typed arming: ktimer_set<&line_hook_on_timer>(timers, 0ms, line) for int f(T*).
template <auto Fn, typename T>
int ktimer_set(ktimer& timers, std::chrono::milliseconds delay, T* data) {
  return timers.set(delay, &ktimer_call<Fn, T>, data);
}
template <auto Fn, typename T>
int ktimer_reset(ktimer& timers, T* data) {
  return timers.reset(&ktimer_call<Fn, T>, data);
}
template <auto Fn, typename T>
bool ktimer_armed(const ktimer& timers, const T* data) {
  return timers.armed(&ktimer_call<Fn, T>, data);
}

}  // namespace sipua
