// The operating modes where they differ from the default one: what each does with a transfer,
// a flash or ":hold", a lost call and a held call that ends.
#include <gtest/gtest.h>

#include <string>

#include "sipua/call.h"
#include "sipua/callback.h"
#include "sipua/line/modes.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/transfer.h"
#include "sipua/uitrans.h"
#include "tests/unit/sipua/line/line_fixture.h"
#include "tests/unit/sipua/line/sip_message.h"

namespace sipua::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace ls = line_state;
namespace le = line_event;

class modes_test : public line_test {
 protected:
  void mode(int number) {
    select_line_tables(number);
    connect();
    received();
  }
  // New calls; the port's greeting of each ("T_OB_DTMF 0") is read away.
  call& active() {
    the_line->active = call_create(*the_line);
    received();
    return *the_line->active;
  }
  call& held() {
    std::unique_ptr<call> c = call_create(*the_line);
    c->pending = pending_kind::held;
    call& kept = the_line->pending.push_back(std::move(c));
    received();
    return kept;
  }
  void port(std::string_view text) { ui_process_text(*the_line, text); }
};

// A call lost while connected (its re-INVITE failed) ends in every mode, held or talking.
TEST_F(modes_test, LostCallEndsInEveryMode) {
  for (int number = 0; number <= 5; ++number) {
    select_line_tables(number);
    for (const int state : {ls::connected, ls::held}) {
      for (const int event : {le::lne_retrieve_fail, le::lne_reinvite_fail}) {
        the_line->state = state;
        active();
        EXPECT_EQ(the_line->raise(event), 0) << number << " " << state << " " << event;
        EXPECT_EQ(the_line->state, ls::call_end) << number << " " << state << " " << event;
        EXPECT_FALSE(the_line->active);
      }
    }
  }
}

TEST_F(modes_test, ModeOneTransfersToTheTargetAsTyped) {
  mode(1);
  the_line->state = ls::ct_dial;
  held();
  port("123# ");
  EXPECT_EQ(the_line->number, "123#");
  EXPECT_EQ(the_line->state, ls::idle);
  EXPECT_EQ(the_line->transfer, 0);
}

// With a call on hold, a number typed in mode 2 is a transfer target: nothing is dialled for two
// seconds, and a hang-up within them gives up the timer that would place the call.
TEST_F(modes_test, ModeTwoWaitsBeforeCallingATargetTypedOverAHeldCall) {
  mode(2);
  the_line->state = ls::dial;
  held();
  port("777 ");
  EXPECT_EQ(the_line->state, ls::dialing);
  EXPECT_FALSE(the_line->active);
  EXPECT_TRUE((ktimer_armed<&line_ct_waiting_timeout>(application_->timers, the_line)));
  EXPECT_THAT(texts(), ElementsAre("ss", "display HANGUP FOR BLNDXFR"));
  port("hu ");
  EXPECT_EQ(the_line->state, ls::idle);
  EXPECT_FALSE((ktimer_armed<&line_ct_waiting_timeout>(application_->timers, the_line)));
}

TEST_F(modes_test, ModeTwoLeavesAnIncomingCallAloneWhileTheUserDials) {
  mode(2);
  the_line->state = ls::dial;
  EXPECT_EQ(the_line->raise(le::lne_call_in), -1);
  EXPECT_EQ(the_line->state, ls::dial);
}

TEST_F(modes_test, ModeTwoAndThreeTransferWithoutAWaitingCall) {
  mode(2);
  the_line->state = ls::connected;
  active();
  EXPECT_EQ(the_line->raise(le::lue_transfer), -1);
  EXPECT_TRUE(texts().empty());
  // Mode 3 starts the default transfer from the next loop turn instead.
  select_line_tables(3);
  EXPECT_EQ(the_line->raise(le::lue_transfer), -1);
  EXPECT_EQ(the_line->state, ls::connected);
  EXPECT_TRUE((ktimer_armed<&line_transfer_ex_timer>(application_->timers, the_line)));
}

TEST_F(modes_test, ModeFiveRefusesToHoldBeyondItsLimit) {
  mode(5);
  for (const std::string_view text : {"hf ", ":hold "}) {
    the_line->state = ls::connected;
    active();
    held();  // with the default limit of 2, one held call is all there may be
    port(text);
    EXPECT_EQ(the_line->state, ls::connected) << text;
    EXPECT_TRUE(texts().empty()) << text;
    the_line->pending.clear();
  }
}

// A 488 to the hold in DIAL takes the held call back; without one the line stays and is silent.
TEST_F(modes_test, ModeFiveTakesTheCallBackWhenTheHoldIsRefused) {
  mode(5);
  the_line->state = ls::dial;
  EXPECT_EQ(the_line->raise(le::lne_invite_fail), -1);
  EXPECT_EQ(the_line->state, ls::dial);
  EXPECT_TRUE(texts().empty());
  call& c = held();
  EXPECT_EQ(the_line->raise(le::lne_invite_fail), 0);
  EXPECT_EQ(the_line->active.get(), &c);
  EXPECT_EQ(c.pending, pending_kind::none);
  EXPECT_EQ(the_line->state, ls::connected);
}

// The held party hangs up while we hold it: the BYE's call, wherever it stands in the list, is
// the one reported and let go, in every mode; a refresh for any other reason changes nothing.
TEST_F(modes_test, HeldPartyHangingUpWhileHeldEndsThatCall) {
  connect();
  for (int number = 0; number <= 5; ++number) {
    select_line_tables(number);
    the_line->state = ls::holding;
    call& first = held();
    first.dialog = answered_from_555("first@127.0.0.1");
    held().dialog = answered_from_555("second@127.0.0.1");
    EXPECT_EQ(the_line->raise(le::lne_refresh), -1) << number;
    EXPECT_EQ(the_line->pending.count(), 2) << number;
    EXPECT_TRUE(texts().empty()) << number;

    stack_transaction bye(
        *application_, NIST,
        in_dialog_with_555("BYE sip:200@127.0.0.1:5060 SIP/2.0", "second@127.0.0.1", "BYE"));
    nist_bye_received(0, bye.get(), bye.message());
    EXPECT_EQ(the_line->state, ls::call_end) << number;
    ASSERT_EQ(the_line->pending.count(), 1) << number;
    EXPECT_EQ(the_line->pending.first(), &first) << number;
    const std::vector<std::string> got = texts();
    EXPECT_THAT(got, Contains("display CALL END")) << number;
    EXPECT_THAT(got, Contains(StartsWith("CDR I "))) << number;
    EXPECT_TRUE((ktimer_armed<&line_call_end_timeout_timer>(application_->timers, the_line)));
    the_line->pending.clear();
    application_->timers.clear();
  }
}

// An answer that holds us, after a 180 or a 183 or while a transfer target rings, is taken up
// (and acknowledged) in mode 5 as in the default mode, and the call goes on once resumed.
TEST_F(modes_test, ModeFiveTakesAHoldingAnswerAfterRinging) {
  mode(5);
  for (const int state : {ls::remote_ringing, ls::remote_in_prog, ls::ct_waiting}) {
    the_line->state = state;
    active();
    EXPECT_EQ(the_line->raise(le::lne_held), 0) << state;
    EXPECT_EQ(the_line->state, ls::held_on_remote_ringing) << state;
    EXPECT_EQ(the_line->raise(le::lne_retrieve), 0) << state;
    EXPECT_EQ(the_line->state, ls::connected) << state;
    received();
  }
}

// The far end taking the call back from hold, with no transfer to hand it to, ends it; the line
// then waits in the state where the next call is answered at once.
TEST_F(modes_test, ModeFourEndsARetrievedCallAndWaitsAsIdle) {
  mode(4);
  the_line->state = ls::connected;
  active();
  EXPECT_EQ(the_line->raise(le::lne_retrieve), 0);
  EXPECT_EQ(the_line->state, ls::idle_in_held);
  EXPECT_FALSE(the_line->active);
  EXPECT_TRUE(line_search_idle(*the_line));
  port("hd ");
  EXPECT_EQ(the_line->state, ls::dial);
}

// ":btransfer" while the target is called ends both calls and leaves the line idle.
TEST_F(modes_test, ModeFiveBlindTransferKeyEndsBothCalls) {
  mode(5);
  for (const int state : {ls::dialing, ls::remote_ringing, ls::remote_in_prog, ls::ct_waiting}) {
    the_line->state = state;
    active();
    held();
    port(":btransfer ");
    EXPECT_EQ(the_line->state, ls::idle) << state;
    EXPECT_FALSE(the_line->active) << state;
    EXPECT_TRUE(the_line->pending.empty()) << state;
    received();
  }
}

}  // namespace
}  // namespace sipua::testing
