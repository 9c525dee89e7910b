#include "portd/core/state_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/portd/core/core_fixture.h"

namespace portd {
namespace {

struct thing : portd_state_machine {
  std::vector<std::string> seen;
};

int note(thing& t, std::string_view event, std::string_view arg) {
  t.seen.push_back(std::string(event) + ":" + std::string(arg));
  return 7;
}
int other(thing& t, std::string_view event, std::string_view) {
  t.seen.push_back("other " + std::string(event));
  return 8;
}

constexpr portd_state_entry waiting[] = {
    {"hookup", on<thing, note>},  // written in lower case
    {"HookUp", on<thing, other>},
    {"OnTimedOut", on<thing, note>},
    {"OnHookErr", on<thing, note>},
};
constexpr portd_state_entry quiet[] = {{"HookDown", on<thing, note>}};

using StateMachine = testing::CoreTest;

TEST_F(StateMachine, FirstRowOfTheEventWithoutRegardToCase) {
  thing t;
  EXPECT_EQ(t.emit_event("HookUp"), -1);  // no state yet
  t.load_state("WAIT", waiting, no_timeout, false);
  EXPECT_EQ(t.emit_event("HookUp", "1"), 7);
  EXPECT_EQ(t.emit_event("HOOKUP"), 7);
  EXPECT_EQ(t.emit_event("HookDown"), -1);
  EXPECT_EQ(t.seen, (std::vector<std::string>{"HookUp:1", "HOOKUP:"}));
}

TEST_F(StateMachine, TimeOutsInSecondsOrMilliseconds) {
  const struct {
    std::int32_t timeout;
    int fires_after_ms;  // 0: never
  } cases[] = {{5, 5000}, {timeout_ms(100), 100}, {0x400001F4, 500}, {0, 0}, {no_timeout, 0}};
  for (const auto& c : cases) {
    thing t;
    t.load_state("WAIT", waiting, c.timeout, false);
    const int horizon = c.fires_after_ms ? c.fires_after_ms : 10000;
    advance(std::chrono::milliseconds(horizon - 1));
    EXPECT_TRUE(t.seen.empty()) << c.timeout;
    advance(std::chrono::milliseconds(1));
    EXPECT_EQ(t.seen.size(), c.fires_after_ms ? 1u : 0u) << c.timeout;
    advance(std::chrono::milliseconds(10000));  // once per entry
    EXPECT_EQ(t.seen.size(), c.fires_after_ms ? 1u : 0u) << c.timeout;
  }
}

TEST_F(StateMachine, TimeOutRaisesItsNamedEvent) {
  thing t;
  t.load_state("WAIT", waiting, 1, false);
  advance(std::chrono::seconds(1));
  t.load_state("WAIT", waiting, 1, false, "OnHookErr");
  advance(std::chrono::seconds(1));
  EXPECT_EQ(t.seen, (std::vector<std::string>{"OnTimedOut:", "OnHookErr:"}));
}

TEST_F(StateMachine, EnteringAStateCancelsOrRestartsTheTimeOut) {
  thing t;
  t.load_state("WAIT", waiting, 2, false);
  advance(std::chrono::seconds(1));
  t.load_state("QUIET", waiting, no_timeout, false);  // same table, another name
  advance(std::chrono::seconds(5));
  EXPECT_TRUE(t.seen.empty());
  EXPECT_STREQ(t.state_name, "QUIET");

  t.load_state("WAIT", waiting, 2, false);
  advance(std::chrono::milliseconds(1500));
  t.load_state(t.state_name, t.state, 2, false);  // re-entered: counts from now
  advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(t.seen.empty());
  advance(std::chrono::milliseconds(1));
  EXPECT_EQ(t.seen.size(), 1u);
}

TEST_F(StateMachine, InputIsClearedOnlyWhenAsked) {
  thing t;
  t.input = "123";
  t.load_state("DIAL", waiting, no_timeout, false);
  EXPECT_EQ(t.input, "123");
  t.load_state("DIAL", quiet, no_timeout, true);
  EXPECT_EQ(t.input, "");
}

struct hopper : portd_state_machine {
  int hops = 0;
};
int hop(hopper& h, std::string_view, std::string_view) {
  ++h.hops;
  h.load_state("QUIET", {}, no_timeout, false);
  return 0;
}
constexpr portd_state_entry hopping[] = {{"Go", on<hopper, hop>}};

TEST_F(StateMachine, AHandlerMayEnterAnotherState) {
  hopper h;
  h.load_state("HOP", hopping, no_timeout, false);
  EXPECT_EQ(h.emit_event("Go"), 0);
  EXPECT_EQ(h.emit_event("Go"), -1);  // the empty state lists nothing
  EXPECT_EQ(h.hops, 1);
}

TEST(StateRows, ReplaceGivesHandlersAndAppendsNewEvents) {
  portd_state_rows rows;
  reload_state(rows, waiting);
  ASSERT_EQ(rows.size(), 4u);
  const portd_state_entry changes[] = {{"ONTIMEDOUT", on<thing, other>},
                                       {"HookDown", on<thing, other>}};
  replace_state(rows, changes);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].handler, changes[0].handler);
  EXPECT_STREQ(rows[2].event, "OnTimedOut");
  EXPECT_STREQ(rows[4].event, "HookDown");
  reset_state_entry(rows);
  EXPECT_TRUE(rows.empty());
}

}  // namespace
}  // namespace portd
