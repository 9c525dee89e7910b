/*
 * Drives the line's state tables with raised events and port texts, and checks the state reached
 * and the datagrams the port receives. Connecting queues a greeting, so tests that compare later
 * texts read it away first. The tables in force are shared by the whole process: tests select them
 * by mode, and the fixture puts the default ones back. The last test needs no line and runs the
 * bare engine on two small tables of its own.
 */
#include <gtest/gtest.h>

#include "line_fixture.h"
#include "sipua/alias.h"
#include "sipua/uitrans.h"

namespace sipua::testing {
namespace {

using ::testing::ElementsAre;
namespace ls = line_state;
namespace le = line_event;

TEST_F(line_test, GreetsWithFourBytesThenSendsTextsWithTheirZero) {
  connect();
  EXPECT_THAT(received(), ElementsAre("RSIP"));
  the_line->ui_cmd("idle");
  // The length is given because a string built from the bare literal would stop at the zero. The
  // greeting above has no such byte: it is exactly four bytes long.
  EXPECT_THAT(received(), ElementsAre(std::string("idle\0", 5)));
}

TEST_F(line_test, RegistrationComesAndGoes) {
  connect();
  received();
  EXPECT_EQ(the_line->state, ls::idle_error);
  EXPECT_EQ(the_line->raise(le::lne_connect), 0);
  EXPECT_EQ(the_line->state, ls::idle);
  EXPECT_THAT(texts(), ElementsAre("SVRD"));

  // An event the state does not list changes nothing and says nothing.
  EXPECT_EQ(the_line->raise(le::lne_call_end), -1);
  EXPECT_EQ(the_line->state, ls::idle);
  EXPECT_TRUE(texts().empty());

  EXPECT_EQ(the_line->raise(le::lne_disconnect), 0);
  EXPECT_EQ(the_line->state, ls::idle_error);
  EXPECT_THAT(texts(), ElementsAre("RSIP"));
}

TEST_F(line_test, RegisteredAccountIsNamedAndRefusalsHaveTheirTexts) {
  connect();
  received();
  group& g = the_line->owner();
  // The id of the registered account is appended to the text for lne_connect: SVRD3 here, plain
  // SVRD when the group has no account.
  auto& account = g.accounts.push_back(std::make_unique<alias>(g));
  account.id = 3;
  account.state = alias_state::registered;
  the_line->raise(le::lne_auth);
  the_line->raise(le::lne_reauth);
  the_line->raise(le::lne_errid);
  the_line->raise(le::lne_connect);
  EXPECT_THAT(texts(), ElementsAre("AUTH", "REAUTH", "ERRID", "SVRD3"));
}

TEST_F(line_test, HandsetLiftedWhileNotRegisteredGetsBusyAndPutDownReturns) {
  connect();
  received();
  ui_process_text(*the_line, "hd ");
  EXPECT_EQ(the_line->state, ls::dial_error);
  ui_process_text(*the_line, "hu ");
  EXPECT_EQ(the_line->state, ls::idle_error);
  // The queue is read only here, so the list holds the texts of both steps in the order they were
  // sent.
  EXPECT_THAT(texts(), ElementsAre("idle", "bz", "ss", "idle", "SCRI", "LED:OFF"));
}

// A hardware failure must leave every mode's line able to come back, and a logout in idle
// able to log in again.
TEST_F(line_test, EveryModeComesBackFromHardwareFailureAndLogout) {
  connect();
  for (int mode = 0; mode <= 5; ++mode) {
    select_line_tables(mode);
    // Set by hand because the passes end differently: mode 2 stops in idle, the others in
    // idle_error.
    the_line->state = ls::idle_error;
    ui_process_text(*the_line, "HWF ");
    EXPECT_EQ(the_line->state, ls::hw_fail) << mode;
    ui_process_text(*the_line, "HWS ");
    EXPECT_EQ(the_line->state, ls::idle) << mode;
    if (mode == 2) continue;  // its idle state has a table of its own
    ui_process_text(*the_line, ":logout ");
    EXPECT_EQ(the_line->state, ls::logout) << mode;
    ui_process_text(*the_line, ":login ");
    EXPECT_EQ(the_line->state, ls::idle_error) << mode;
  }
}

TEST_F(line_test, ModeOutsideOneToFiveKeepsTheDefaultTables) {
  select_line_tables(7);
  // The handles are compared by address, which tells which table object is in force whatever the
  // tables contain.
  EXPECT_EQ(&line_state_handle(), &default_line_state_handle());
  select_line_tables(2);
  EXPECT_EQ(&line_state_handle(), &mode_line_state_handle(2));
}

TEST_F(line_test, StartStateDependsOnNewDialectAndModeTwo) {
  config().omode = 2;
  EXPECT_EQ(line_start_state(), ls::idle_error);
  // Both conditions are needed: mode 2 alone and the ccp dialect alone each start in idle_error.
  config().old_ui = ui_dialect::ccp;
  EXPECT_EQ(line_start_state(), ls::start_in_progress);
  config().omode = 0;
  EXPECT_EQ(line_start_state(), ls::idle_error);
}

TEST_F(line_test, NewDialectReportsEveryTransitionAndEmptiesTheDetail) {
  // Set before connecting because the dialect decides the greeting: a STATE report here instead of
  // RSIP.
  config().old_ui = ui_dialect::ccp;
  connect();
  EXPECT_THAT(texts(), ElementsAre("STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"));
  the_line->raise(le::lue_hook_on);  // not registered: the detail says why
  // Writing the state directly raises no event, so this step adds no report to the two expected
  // below.
  the_line->state = ls::idle;
  the_line->raise(le::lne_connect);  // a self-transition is reported too
  EXPECT_THAT(texts(),
              ElementsAre("STATE CCP/1.0\nphone-state: DIAL-ERROR\nreason: NOT LOGIN\n\n\n",
                          "STATE CCP/1.0\nphone-state: IDLE\n\n\n"));
  // The reason belongs to one report only. Had the detail stayed, the IDLE report would repeat NOT
  // LOGIN.
  EXPECT_TRUE(the_line->detail.empty());
}

TEST(LineEngine, RefusingHandlerKeepsTheStateAndSendsNoReport) {
  struct context {
    int reports = 0;
  };
  // Each row holds an event, its handler and the next state. Event 1 is refused by its handler, so
  // state 5 is never entered; event 2 is accepted and leads to 6.
  static constexpr state_op<context> ops[] = {
      {1, [](context&) { return -1; }, 5},
      {2, [](context&) { return 0; }, 6},
  };
  static constexpr state_entry<context> entries[] = {{0, ops}};
  const state_handle<context> handle{entries, [](context& c) { ++c.reports; }};
  context c;
  int state = 0;
  EXPECT_EQ(state_proc_event(handle, 1, state, c), -1);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(state_proc_event(handle, 2, state, c), 0);
  EXPECT_EQ(state, 6);
  EXPECT_EQ(state_proc_event(handle, 2, state, c), -1);  // state 6 has no table
  // Three events were raised and only the second was accepted, so the report ran once.
  EXPECT_EQ(c.reports, 1);
}

}  // namespace
}  // namespace sipua::testing
