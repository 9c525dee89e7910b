#include "framework/timer.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

namespace framework {

namespace {

using steady = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// One arming of a timer. A timer has at most one: every arming first disarms.
struct arming {
  timer* owner;
  steady::time_point expiry;
  int count;  // firings left; 0 or below repeats until stopped
};

struct timer_lists {
  std::vector<arming> active;   // sorted by expiry; equal expiries in arming order
  std::vector<arming> pending;  // armed while timers fire; joins `active` after the pass
  bool firing = false;
  int avg_jitter = 0;
  steady_now_fn steady_now = nullptr;
  wall_now_fn wall_now = nullptr;
  // The wall clock's first reading and the monotonic time it was taken at.
  std::optional<std::pair<std::chrono::system_clock::time_point, steady::time_point>> wall_anchor;
};

// Never destroyed: timers owned by other statics still disarm during exit.
timer_lists& lists() {
  static timer_lists& instance = *new timer_lists;
  return instance;
}

steady::time_point now() {
  auto& l = lists();
  return l.steady_now ? l.steady_now() : steady::now();
}

// The wall clock that absolute times are paced by is read once and then carried on by the
// monotonic clock: code that paces frames by absolute times neither races a year ahead nor
// stalls for one when the system clock is stepped.
std::chrono::system_clock::time_point wall_now() {
  auto& l = lists();
  if (!l.wall_anchor)
    l.wall_anchor.emplace(l.wall_now ? l.wall_now() : std::chrono::system_clock::now(), now());
  return l.wall_anchor->first +
         duration_cast<std::chrono::system_clock::duration>(now() - l.wall_anchor->second);
}

void insert_active(const arming& a) {
  auto& active = lists().active;
  auto after = std::upper_bound(active.begin(), active.end(), a.expiry,
                                [](steady::time_point e, const arming& x) { return e < x.expiry; });
  active.insert(after, a);
}

void arm(const arming& a) {
  if (lists().firing)
    lists().pending.push_back(a);
  else
    insert_active(a);
}

bool disarm(const timer* t) {
  for (auto* list : {&lists().active, &lists().pending}) {
    auto it =
        std::find_if(list->begin(), list->end(), [t](const arming& a) { return a.owner == t; });
    if (it != list->end()) {
      list->erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

timer::~timer() { disarm(this); }

std::unique_ptr<timer> _create_timer(unsigned ms, void* arg, timer_callback callback,
                                     const char* name) {
  return std::make_unique<timer>(ms, arg, callback, name);
}

std::unique_ptr<timer> create_timer(unsigned ms, void* arg, timer_callback callback) {
  return _create_timer(ms, arg, callback, nullptr);
}

void destroy_timer(std::unique_ptr<timer> t) { t.reset(); }

void set_timer_callback(timer& t, timer_callback callback) { t.callback_ = callback; }

void set_timer_interval(timer& t, unsigned ms) { t.interval_ms_ = ms; }

int start_timer(timer& t, int count) {
  disarm(&t);
  arm({&t, now() + milliseconds(t.interval_ms()), count});
  return 0;
}

int set_timeout(timer& t, const timeval& when) {
  disarm(&t);
  const auto wall_when = std::chrono::system_clock::time_point(
      std::chrono::seconds(when.tv_sec) + std::chrono::microseconds(when.tv_usec));
  const auto from_now = duration_cast<steady::duration>(wall_when - wall_now());
  arm({&t, now() + from_now, 1});
  return 0;
}

int stop_timer(timer& t) { return disarm(&t) ? 0 : -1; }

bool timer_is_armed(const timer& t) {
  for (const auto* list : {&lists().active, &lists().pending})
    for (const auto& a : *list)
      if (a.owner == &t) return true;
  return false;
}

int timer_check_timeout() {
  auto& l = lists();
  const auto fired_at = now();
  // Every timer that fires may re-arm into `pending`: room for all of them is made here, once,
  // so that a pass in which timers happen to fall together does not allocate mid-call.
  if (l.pending.capacity() < l.active.size()) l.pending.reserve(l.active.capacity());
  l.firing = true;
  bool fired = false;
  while (!l.active.empty() && l.active.front().expiry <= fired_at) {
    fired = true;
    const arming head = l.active.front();
    l.active.erase(l.active.begin());
    const auto late = duration_cast<milliseconds>(fired_at - head.expiry).count();
    if (late > 0) l.avg_jitter = l.avg_jitter == 0 ? int(late) : int((l.avg_jitter + late) / 2);

    timer& t = *head.owner;
    const bool repeats = head.count <= 0;
    if (repeats || head.count > 1)
      arm({&t, now() + milliseconds(t.interval_ms()), repeats ? head.count : head.count - 1});
    // The callback may destroy its own timer: nothing of it is touched after the call.
    t.callback_(t.arg_);
  }
  l.firing = false;
  // Pending armings join in the order they were made, so equal expiries fire in arming order.
  for (const auto& a : l.pending) insert_active(a);
  l.pending.clear();

  if (l.active.empty()) return -1;
  // The loop calls this at every wake-up: the clock is read again only when callbacks ran.
  const auto after = fired ? now() : fired_at;
  const auto left = duration_cast<milliseconds>(l.active.front().expiry - after).count();
  return left < 0 ? 0 : int(std::min<std::int64_t>(left, INT32_MAX));
}

int timer_avg_jitter() { return lists().avg_jitter; }

std::int64_t tvcmp(std::int64_t a_sec, std::int64_t a_usec, std::int64_t b_sec,
                   std::int64_t b_usec) {
  return (a_sec - b_sec) * 1000 + (a_usec - b_usec) / 1000;
}

void tvsub(std::int64_t a_sec, std::int64_t a_usec, std::int64_t b_sec, std::int64_t b_usec,
           timeval& out) {
  constexpr std::int64_t usec_per_sec = 1'000'000;
  std::int64_t usec = (a_sec - b_sec) * usec_per_sec + (a_usec - b_usec);
  std::int64_t sec = usec / usec_per_sec;
  usec %= usec_per_sec;
  if (usec < 0) {
    usec += usec_per_sec;
    --sec;
  }
  out.tv_sec = static_cast<time_t>(sec);
  out.tv_usec = static_cast<suseconds_t>(usec);
}

namespace {

timeval to_timeval(std::chrono::system_clock::time_point when) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

}  // namespace

timeval timer_wall_now() { return to_timeval(wall_now()); }

timeval wall_clock_now() {
  const auto& l = lists();
  return to_timeval(l.wall_now ? l.wall_now() : std::chrono::system_clock::now());
}

void set_timer_clocks(steady_now_fn steady_clock, wall_now_fn wall) {
  lists().steady_now = steady_clock;
  lists().wall_now = wall;
  lists().wall_anchor.reset();
}

// ---- interval timer

namespace {

std::atomic<void*> itimer_arg{nullptr};
std::atomic<timer_callback> itimer_callback{nullptr};
static_assert(std::atomic<timer_callback>::is_always_lock_free);

void on_sigalrm(int) {
  const int saved_errno = errno;
  if (auto callback = itimer_callback.load()) callback(itimer_arg.load());
  errno = saved_errno;
}

void install_sigalrm() {
  struct sigaction action {};
  action.sa_handler = on_sigalrm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
}

timeval split_ms(unsigned ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

}  // namespace

int register_itimer(void* arg, timer_callback callback) {
  itimer_arg = arg;
  itimer_callback = callback;
  install_sigalrm();
  return 0;
}

int start_itimer(unsigned first_ms, unsigned interval_ms) {
  install_sigalrm();
  itimerval value{};
  value.it_value = split_ms(first_ms);
  value.it_interval = split_ms(interval_ms);
  return setitimer(ITIMER_REAL, &value, nullptr);
}

int stop_itimer() {
  itimerval value{};
  return setitimer(ITIMER_REAL, &value, nullptr);
}

// ---- deferred tasks

namespace {

void run_next_task(void* arg) {
  auto& s = *static_cast<scheduler*>(arg);
  if (s.tasks.empty()) {
    stop_timer(*s.tick);
    return;
  }
  const scheduler_task task = s.tasks.front();
  s.tasks.pop_front();
  // Stopped before the call, so that a task queueing another starts the timer afresh.
  if (s.tasks.empty()) stop_timer(*s.tick);
  task.fn(task.arg);
}

}  // namespace

void scheduler_init(scheduler& s) {
  s.tick.reset();
  s.tasks.clear();
}

int scheduler_add_task(scheduler& s, void* arg, task_fn fn, int priority) {
  scheduler_delete_task(s, arg, fn);
  const bool was_empty = s.tasks.empty();
  // Ordered by priority value, lowest first; equal priorities keep their queueing order.
  auto before = std::find_if(s.tasks.begin(), s.tasks.end(),
                             [priority](const scheduler_task& t) { return t.priority > priority; });
  s.tasks.insert(before, {priority, arg, fn});
  if (was_empty) {
    if (!s.tick) s.tick = _create_timer(0, &s, run_next_task, "scheduler_callback");
    start_timer(*s.tick, -1);
  }
  return 0;
}

int scheduler_delete_task(scheduler& s, void* arg, task_fn fn) {
  auto it = std::find_if(s.tasks.begin(), s.tasks.end(),
                         [&](const scheduler_task& t) { return t.arg == arg && t.fn == fn; });
  if (it == s.tasks.end()) return -1;
  s.tasks.erase(it);
  return 0;
}

void scheduler_delete_all(scheduler& s, void* arg) {
  std::erase_if(s.tasks, [arg](const scheduler_task& t) { return t.arg == arg; });
}

void scheduler_release(scheduler& s) {
  if (s.tick) stop_timer(*s.tick);
  s.tasks.clear();
}

scheduler& app_thread_scheduler() {
  static scheduler instance;
  return instance;
}

int schedule_task(void* arg, task_fn fn, int priority) {
  return scheduler_add_task(app_thread_scheduler(), arg, fn, priority);
}

int cancel_task(void* arg, task_fn fn) {
  return scheduler_delete_task(app_thread_scheduler(), arg, fn);
}

void cancel_all_task(void* arg) { scheduler_delete_all(app_thread_scheduler(), arg); }

}  // namespace framework
