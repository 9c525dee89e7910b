/*
 * Runs timers and the scheduler on fake clocks moved by hand, so that no test sleeps and delays
 * come out exact. Starting a timer only arms it; callbacks run inside timer_check_timeout, which
 * returns the milliseconds to the earliest timer still armed, or -1 if there is none. The
 * scheduler is driven by a timer too, so the same call runs its tasks.
 */
#include "framework/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace framework {
namespace {

using namespace std::chrono_literals;

// The clocks the timers read during these tests; a test moves them forward by hand.
std::chrono::steady_clock::time_point fake_steady{};
std::chrono::system_clock::time_point fake_wall{};
std::chrono::steady_clock::time_point read_steady() { return fake_steady; }
std::chrono::system_clock::time_point read_wall() { return fake_wall; }

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_steady = std::chrono::steady_clock::time_point(1000s);
    fake_wall = std::chrono::system_clock::time_point(1'700'000'000s);
    set_timer_clocks(read_steady, read_wall);
  }
  // The clock functions are shared by the whole process, so they are taken out again before
  // another test runs.
  void TearDown() override { set_timer_clocks(nullptr, nullptr); }
  // Both clocks move together, as when time simply passes. A test that steps the wall clock
  // changes fake_wall alone.
  static void advance(std::chrono::milliseconds ms) {
    fake_steady += ms;
    fake_wall += ms;
  }
};

// The tags in the log show which timers fired and in what order. Timers hold a bare pointer to the
// entry, so entry and log must outlive them.
struct log_entry {
  std::string* log;
  char tag;
};
void record(void* arg) {
  auto* e = static_cast<log_entry*>(arg);
  *e->log += e->tag;
}

// A count of 0 or less repeats without end. Afterwards stop_timer gives 0 for a timer still armed
// and -1 for one that has used up its count.
TEST_F(Timers, FiresTheGivenNumberOfTimes) {
  const struct {
    int count;
    std::string expected;  // after eight intervals
  } cases[] = {{1, "a"}, {3, "aaa"}, {0, "aaaaaaaa"}, {-1, "aaaaaaaa"}};
  for (const auto& c : cases) {
    std::string log;
    log_entry entry{&log, 'a'};
    auto t = create_timer(10, &entry, record);
    ASSERT_EQ(start_timer(*t, c.count), 0);
    for (int i = 0; i < 8; ++i) {
      advance(10ms);
      timer_check_timeout();
    }
    EXPECT_EQ(log, c.expected) << c.count;
    EXPECT_EQ(stop_timer(*t), c.count == 1 || c.count == 3 ? -1 : 0) << c.count;
  }
}

// At 0 ms the earliest timer is c, due in 20. At 20 ms it fires and 30 remain. At 60 ms a and b
// are both overdue for the same moment and fire in the order they were started, which makes "cab".
TEST_F(Timers, ReturnsTimeToEarliestAndKeepsArmingOrder) {
  std::string log;
  log_entry a{&log, 'a'}, b{&log, 'b'}, c{&log, 'c'};
  auto ta = create_timer(50, &a, record);
  auto tb = create_timer(50, &b, record);
  auto tc = create_timer(20, &c, record);
  EXPECT_EQ(timer_check_timeout(), -1);
  start_timer(*ta, 1);
  start_timer(*tb, 1);
  start_timer(*tc, 1);
  EXPECT_EQ(timer_check_timeout(), 20);
  advance(20ms);
  EXPECT_EQ(timer_check_timeout(), 30);
  advance(40ms);  // both late
  EXPECT_EQ(timer_check_timeout(), -1);
  EXPECT_EQ(log, "cab");
  EXPECT_EQ(timer_avg_jitter(), 10);
}

// Such a timer is due again as soon as it has fired, so a check that went on until nothing was due
// would never return.
TEST_F(Timers, ZeroIntervalFiresOncePerCheck) {
  std::string log;
  log_entry a{&log, 'a'};
  auto t = create_timer(0, &a, record);
  start_timer(*t, -1);
  EXPECT_EQ(timer_check_timeout(), 0);
  EXPECT_EQ(log, "a");
  timer_check_timeout();
  EXPECT_EQ(log, "aa");
}

struct self_owner {
  std::unique_ptr<timer> t;
  int fired = 0;
  bool destroy = false;
};
void restart_or_destroy(void* arg) {
  auto* o = static_cast<self_owner*>(arg);
  ++o->fired;
  // Moving the pointer out leaves the owner's t null, and the timer dies while its own callback is
  // still running. The pass must not touch the timer after such a callback.
  if (o->destroy)
    destroy_timer(std::move(o->t));
  else
    start_timer(*o->t, 1);
}

TEST_F(Timers, CallbackMayRestartOrDestroyItsOwnTimer) {
  self_owner restarting;
  restarting.t = create_timer(10, &restarting, restart_or_destroy);
  start_timer(*restarting.t, -1);
  self_owner dying{nullptr, 0, true};
  dying.t = create_timer(10, &dying, restart_or_destroy);
  start_timer(*dying.t, -1);
  std::string log;
  log_entry after{&log, 'z'};
  auto later = create_timer(10, &after, record);
  start_timer(*later, 1);

  advance(10ms);
  EXPECT_EQ(timer_check_timeout(), 10);
  EXPECT_EQ(dying.t, nullptr);
  EXPECT_EQ(log, "z");  // the pass went on past the destroyed timer
  advance(10ms);
  timer_check_timeout();
  EXPECT_EQ(restarting.fired, 2);
  // Restarting from the callback replaces the old endless arming, so the first stop finds one
  // arming and the second finds none.
  EXPECT_EQ(stop_timer(*restarting.t), 0);  // one arming only
  EXPECT_EQ(stop_timer(*restarting.t), -1);
}

// Destroying the owning pointer disarms the timer, though it was started without a limit.
TEST_F(Timers, DestroyedOwnerNeverFires) {
  std::string log;
  log_entry a{&log, 'a'};
  {
    auto t = create_timer(10, &a, record);
    start_timer(*t, -1);
  }
  advance(10ms);
  EXPECT_EQ(timer_check_timeout(), -1);
  EXPECT_EQ(log, "");
}

TEST_F(Timers, IntervalChangeAppliesFromNextFiring) {
  std::string log;
  log_entry a{&log, 'a'};
  auto t = create_timer(10, &a, record);
  start_timer(*t, -1);
  // The deadline already set stays at 10 ms; the new interval counts from the firing there.
  set_timer_interval(*t, 30);
  EXPECT_EQ(timer_check_timeout(), 10);
  advance(10ms);
  EXPECT_EQ(timer_check_timeout(), 30);
}

TEST_F(Timers, SetTimeoutConvertsWallTimeAndIgnoresLaterSteps) {
  std::string log;
  log_entry a{&log, 'a'};
  auto t = create_timer(0, &a, record);
  const auto when = fake_wall + 1500ms;
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch());
  timeval tv{};
  tv.tv_sec = since_epoch.count() / 1'000'000;
  tv.tv_usec = since_epoch.count() % 1'000'000;
  // The wall time is turned into a distance from now when the timer is armed, here 1500 ms, and
  // from then on only the steady clock counts.
  set_timeout(*t, tv);
  EXPECT_EQ(timer_check_timeout(), 1500);
  fake_wall += 24h;  // the wall clock is stepped; the armed timer must not care
  advance(1499ms);
  EXPECT_EQ(timer_check_timeout(), 1);
  advance(1ms);
  timer_check_timeout();
  EXPECT_EQ(log, "a");
}

TEST_F(Timers, PacingByAbsoluteTimesSurvivesAWallClockStepped) {
  std::string log;
  log_entry a{&log, 'a'};
  auto t = create_timer(0, &a, record);
  timeval next = timer_wall_now();
  for (const auto step : {24h * 365, -24h * 730}) {
    fake_wall += step;  // neither a year's frames at once nor a year without one
    // The next time is built on the previous one, not on the stepped clock. In the second pass it
    // is start + 40 ms while 20 ms have passed, so again 20 remain.
    next.tv_usec += 20'000;
    // tv_usec must stay below one million: 990,000 + 20,000 becomes 10,000 and one more second.
    if (next.tv_usec >= 1'000'000) {
      next.tv_usec -= 1'000'000;
      ++next.tv_sec;
    }
    set_timeout(*t, next);
    EXPECT_EQ(timer_check_timeout(), 20);
    advance(20ms);
    timer_check_timeout();
  }
  EXPECT_EQ(log, "aa");
}

// tvcmp gives the first time less the second in whole milliseconds, cut towards zero: 9 s less
// 10.500999 s is -1500. tvsub borrows a second, so 10 s 100 us less 9 s 200 us is 999,900 us.
TEST(TimeValues, SubtractAndCompareIn64Bits) {
  EXPECT_EQ(tvcmp(10, 500'000, 9, 0), 1500);
  EXPECT_EQ(tvcmp(9, 0, 10, 500'999), -1500);
  EXPECT_EQ(tvcmp(4'000'000'000LL, 0, 0, 0), 4'000'000'000'000LL);
  timeval out{};
  tvsub(10, 100, 9, 200, out);
  EXPECT_EQ(out.tv_sec, 0);
  EXPECT_EQ(out.tv_usec, 999'900);
}

void note_task(void* arg) {
  static_cast<log_entry*>(arg)->log->push_back(static_cast<log_entry*>(arg)->tag);
}
void other_task(void* arg) { static_cast<log_entry*>(arg)->log->push_back('!'); }

// A task is known by its argument and function together: adding the same pair again replaces it,
// while c with another function is a second task. Deleting all of c removes both, which leaves a
// and b, and the lower number, 16, runs first.
TEST_F(Timers, SchedulerRunsOneTaskPerPassInPriorityOrder) {
  scheduler s;
  scheduler_init(s);
  std::string log;
  log_entry a{&log, 'a'}, b{&log, 'b'}, c{&log, 'c'};
  scheduler_add_task(s, &a, note_task, 256);
  scheduler_add_task(s, &b, note_task, 16);
  scheduler_add_task(s, &a, note_task, 256);  // replaces the first
  scheduler_add_task(s, &c, note_task, 256);
  scheduler_add_task(s, &c, other_task, 300);
  scheduler_delete_all(s, &c);
  EXPECT_EQ(scheduler_delete_task(s, &c, note_task), -1);
  ASSERT_EQ(s.tasks.size(), 2u);
  EXPECT_EQ(timer_check_timeout(), 0);
  EXPECT_EQ(log, "b");
  EXPECT_EQ(timer_check_timeout(), -1);  // the last task stops the timer
  EXPECT_EQ(log, "ba");
  scheduler_release(s);
}

}  // namespace
}  // namespace framework
