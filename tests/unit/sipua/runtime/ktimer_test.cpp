#include "sipua/runtime/ktimer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sipua {
namespace {

using namespace std::chrono_literals;

class fake_clock final : public clock_source {
 public:
  monotonic_clock::time_point now() const override { return at; }
  void advance(std::chrono::microseconds by) { at += by; }
  monotonic_clock::time_point at{std::chrono::hours(1)};
};

// What the callbacks saw: their name per call, and the result they give.
struct probe {
  std::string name;
  std::vector<std::string>* log;
  int result = 0;
  fake_clock* clock = nullptr;
  std::chrono::microseconds runs_for{0};  // the clock moves on while it runs
};

int note(probe* p) {
  p->log->push_back(p->name);
  if (p->clock) p->clock->advance(p->runs_for);
  return p->result;
}

class Timers : public ::testing::Test {
 protected:
  fake_clock clock;
  ktimer timers{clock};
  std::vector<std::string> log;
  probe make(std::string name, int result = 0) { return {std::move(name), &log, result}; }
};

TEST_F(Timers, FireInDueOrderAndEqualTimesInSettingOrder) {
  probe late = make("late"), first = make("first"), second = make("second");
  ktimer_set<&note>(timers, 20ms, &late);
  ktimer_set<&note>(timers, 10ms, &first);
  ktimer_set<&note>(timers, 10ms, &second);
  clock.advance(10ms);
  timers.run();
  EXPECT_TRUE(log.empty()) << "due is not strictly before now";
  clock.advance(1us);
  timers.run();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
  clock.advance(10ms);
  timers.run();
  EXPECT_EQ(log.back(), "late");
  EXPECT_EQ(timers.size(), 0u) << "a callback returning 0 ends its timer";
}

TEST_F(Timers, PeriodicTimerKeepsPhaseCatchesUpAndRebasesWhenVeryLate) {
  probe tick = make("tick", 1);
  ktimer_set<&note>(timers, 1000ms, &tick);
  clock.advance(2500ms);  // 1.5 s late: this pass fires it for 1 s and 2 s
  timers.run();
  EXPECT_EQ(log.size(), 2u);
  EXPECT_EQ(timers.get_timeout(), 500) << "the phase counts from the due time";

  log.clear();
  clock.advance(5500ms);  // 5 s late: fired once, then a full interval from now
  timers.run();
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(timers.get_timeout(), 1000);
}

TEST_F(Timers, OnlyResultOneRearms) {
  for (int result : {0, -1, 2}) {
    probe p = make("p", result);
    ktimer_set<&note>(timers, 0ms, &p);
    clock.advance(1ms);
    timers.run();
    EXPECT_EQ(timers.size(), 0u) << result;
  }
}

TEST_F(Timers, ResetRemovesOnlyTheEarlierOfTwoMatches) {
  probe p = make("p"), other = make("other");
  ktimer_set<&note>(timers, 50ms, &p);
  ktimer_set<&note>(timers, 10ms, &p);
  ktimer_set<&note>(timers, 5ms, &other);
  ktimer_reset<&note>(timers, &p);
  EXPECT_EQ(timers.size(), 2u);
  EXPECT_TRUE(ktimer_armed<&note>(timers, &p));
  clock.advance(20ms);
  timers.run();
  EXPECT_EQ(log, std::vector<std::string>{"other"}) << "the 10 ms one went";
  clock.advance(40ms);
  timers.run();
  EXPECT_EQ(log.back(), "p");
  EXPECT_EQ(timers.reset(nullptr, nullptr), 0) << "nothing matched is still 0";
}

TEST_F(Timers, TimeoutToTheFirstTimer) {
  EXPECT_EQ(timers.get_timeout(), -1);
  probe p = make("p");
  ktimer_set<&note>(timers, 1500ms, &p);
  EXPECT_EQ(timers.get_timeout(), 1500);
  clock.advance(1499500us);
  EXPECT_EQ(timers.get_timeout(), 0) << "truncated toward zero";
  clock.advance(1s);
  EXPECT_EQ(timers.get_timeout(), 0) << "overdue";
}

int arm_follower(probe* p);
probe* follower_of = nullptr;
ktimer* follower_list = nullptr;
int arm_follower(probe* p) {
  p->log->push_back(p->name);
  ktimer_set<&note>(*follower_list, 0ms, follower_of);
  return 0;
}

TEST_F(Timers, TimerSetDuringAPassWaitsForTheNext) {
  probe leader = make("leader"), follower = make("follower");
  leader.clock = follower.clock = &clock;
  leader.runs_for = 1ms;  // the clock has passed the follower's due time within the pass
  follower_of = &follower;
  follower_list = &timers;
  ktimer_set<&arm_follower>(timers, 0ms, &leader);
  clock.advance(1ms);
  timers.run();
  EXPECT_EQ(log, std::vector<std::string>{"leader"});
  EXPECT_EQ(timers.get_timeout(), 0) << "the loop must come straight back";
  clock.advance(1ms);
  timers.run();
  EXPECT_EQ(log.back(), "follower");
}

TEST_F(Timers, ZeroIntervalPeriodicTimerFiresOncePerPass) {
  probe spin = make("spin", 1);
  spin.clock = &clock;
  spin.runs_for = 1ms;
  ktimer_set<&note>(timers, 0ms, &spin);
  clock.advance(1ms);
  timers.run();
  timers.run();
  EXPECT_EQ(log.size(), 2u);
}

}  // namespace
}  // namespace sipua
