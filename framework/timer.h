// Deferred work on the loop's thread: software timers fired between polls, the one interval timer
// on SIGALRM, and a queue of short tasks run one per pass of the loop.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

namespace framework {

using timer_callback = void (*)(void* arg);

// A software timer. Its owner holds it (usually in a std::unique_ptr); destroying it disarms it,
// so a timer never fires for an owner that has gone. Callbacks run on the loop's thread.
class timer {
 public:
  timer(unsigned interval_ms, void* arg, timer_callback callback, const char* name = nullptr)
      : interval_ms_(interval_ms), arg_(arg), callback_(callback), name_(name) {}
  ~timer();
  timer(const timer&) = delete;
  timer& operator=(const timer&) = delete;

  unsigned interval_ms() const { return interval_ms_; }
  void* arg() const { return arg_; }
  const char* name() const { return name_; }

 private:
  friend void set_timer_callback(timer& t, timer_callback callback);
  friend void set_timer_interval(timer& t, unsigned ms);
  friend int timer_check_timeout();

  unsigned interval_ms_;
  void* arg_;
  timer_callback callback_;
  const char* name_;
};

std::unique_ptr<timer> _create_timer(unsigned ms, void* arg, timer_callback callback,
                                     const char* name);
std::unique_ptr<timer> create_timer(unsigned ms, void* arg, timer_callback callback);

// Same as deleting the timer; safe from inside its own callback.
void destroy_timer(std::unique_ptr<timer> t);

void set_timer_callback(timer& t, timer_callback callback);

// An armed timer keeps its expiry; the new interval counts from its next arming.
void set_timer_interval(timer& t, unsigned ms);

// The same with the interval as a duration, which is how callers keep their time-outs; a
// negative one fires at the next pass.
constexpr unsigned timer_ms(std::chrono::milliseconds interval) {
  return interval.count() > 0 ? static_cast<unsigned>(interval.count()) : 0;
}
inline std::unique_ptr<timer> create_timer(std::chrono::milliseconds interval, void* arg,
                                           timer_callback callback) {
  return create_timer(timer_ms(interval), arg, callback);
}
inline void set_timer_interval(timer& t, std::chrono::milliseconds interval) {
  set_timer_interval(t, timer_ms(interval));
}

// Count 1 fires once, n fires n times, 0 or a negative count repeats until stopped. Returns 0.
int start_timer(timer& t, int count);

// Arms the timer once at a wall-clock time. The timers run on the monotonic clock, so the time is
// converted here and a later step of the wall clock neither freezes nor fires it. Returns 0.
int set_timeout(timer& t, const timeval& when);

// 0, or -1 when the timer was not armed.
int stop_timer(timer& t);

bool timer_is_armed(const timer& t);

// Fires the due timers; the milliseconds until the earliest armed timer (0 when one is due), or
// -1 when none is armed. A repeating timer fires at most once per call.
int timer_check_timeout();

// Running lateness of fired timers, in milliseconds.
int timer_avg_jitter();

// a - b in milliseconds, truncated towards zero.
std::int64_t tvcmp(std::int64_t a_sec, std::int64_t a_usec, std::int64_t b_sec,
                   std::int64_t b_usec);
// a - b with the microseconds borrowed into 0..999999.
void tvsub(std::int64_t a_sec, std::int64_t a_usec, std::int64_t b_sec, std::int64_t b_usec,
           timeval& out);

// Where the timers read the time. Tests install clocks of their own so that no time-out is ever
// waited for; nullptr restores the system clocks.
using steady_now_fn = std::chrono::steady_clock::time_point (*)();
using wall_now_fn = std::chrono::system_clock::time_point (*)();
void set_timer_clocks(steady_now_fn steady, wall_now_fn wall);

// The wall clock that set_timeout converts from: code that paces itself with absolute times
// reads it here, so that it and the timers agree under a test clock. It is the wall clock as
// first read, carried on by the monotonic clock, so that a later step of the system clock moves
// no pacing.
timeval timer_wall_now();
// The wall clock as it stands now, steps and all (the test's clock when one is installed): for
// telling the time of day, which must follow the clock once it is set, and never for pacing.
timeval wall_clock_now();

// The interval timer: one process-wide callback on SIGALRM. It runs in signal context and must
// touch nothing but what it owns; errno is kept across it.
int register_itimer(void* arg, timer_callback callback);
int start_itimer(unsigned first_ms, unsigned interval_ms);
inline int start_itimer(std::chrono::milliseconds first, std::chrono::milliseconds interval) {
  return start_itimer(timer_ms(first), timer_ms(interval));
}
int stop_itimer();

// Deferred tasks, run one per pass of the loop by a repeating 0 ms timer.
using task_fn = void (*)(void* arg);

struct scheduler_task {
  int priority;
  void* arg;
  task_fn fn;
};

struct scheduler {
  std::unique_ptr<timer> tick;       // made on first use
  std::deque<scheduler_task> tasks;  // the head runs next; lower priority values first
};

void scheduler_init(scheduler& s);
// Replaces a task with the same (arg, fn). Returns 0.
int scheduler_add_task(scheduler& s, void* arg, task_fn fn, int priority);
// 0, or -1 when no such task was queued.
int scheduler_delete_task(scheduler& s, void* arg, task_fn fn);
void scheduler_delete_all(scheduler& s, void* arg);
void scheduler_release(scheduler& s);

// The process's own scheduler, cleared by app_init.
scheduler& app_thread_scheduler();
int schedule_task(void* arg, task_fn fn, int priority);
int cancel_task(void* arg, task_fn fn);
void cancel_all_task(void* arg);

}  // namespace framework
