// The default mode as event walks: a call received and a call placed, the texts and call
// records of each dialect, and random walks over every port text, network event and line
// timer after which hang-up and call end must bring the line back to rest.
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include "line_fixture.h"
#include "sip_message.h"
#include "sipua/alias.h"
#include "sipua/call.h"
#include "sipua/line/steps.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/transfer.h"
#include "sipua/uitrans.h"

namespace sipua::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
namespace ls = line_state;
namespace le = line_event;

constexpr std::string_view incoming_invite =
    "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK7\r\n"
    "From: \"Ann Lee\" <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
    "Contact: <sip:555@127.0.0.1:5062>\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view ringing_answer =
    "SIP/2.0 180 Ringing\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK7\r\n"
    "From: \"Ann Lee\" <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>;tag=t1\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
    "Contact: <sip:200@127.0.0.1:5060>\r\nContent-Length: 0\r\n\r\n";

class walk_test : public line_test {
 public:
  // What the INVITE callback does for a new caller: the call becomes the line's, then the event.
  void call_in() {
    the_line->active = call_create(*the_line);
    message_ptr request = parse(incoming_invite);
    message_ptr answer = parse(ringing_answer);
    osip_dialog_t* d = nullptr;
    ASSERT_EQ(osip_dialog_init_as_uas(&d, request.get(), answer.get()), 0);
    the_line->active->dialog.reset(d);
    the_line->raise(le::lne_call_in);
  }
  // What a placed INVITE leaves: the dialled number and a call that has no answer yet.
  void placed(std::string_view number) {
    the_line->number = number;
    the_line->active = call_create(*the_line);
    the_line->state = ls::dialing;
  }
  void port(std::string_view text) { ui_process_text(*the_line, text); }
};

// Calls from "Ann Lee" <555> answered, talked and ended by the caller, then one rejected by
// hanging up while it rings; the texts that each dialect gets.
TEST_F(walk_test, ReceivedCallRingsConnectsAndEndsInEveryDialect) {
  const struct {
    ui_dialect dialect;
    std::vector<std::string> ring, answer, end;
  } cases[] = {
      {ui_dialect::plain,
       {"T_OB_DTMF 0", "ci(555,Ann Lee)", "rg1"},
       {"ss", "CONNECTED", "callstate 555,Ann Lee,0", "SCRI", "LED:OFF"},
       {"bz", "display CALL END"}},
      {ui_dialect::old,
       {"T_OB_DTMF 0", "ci(555,Ann Lee)", "rg1"},
       {
           "ss",
           "CONNECTED",
           "callstate 555,Ann Lee,0",
       },
       {"REASON CALLEND", "hu"}},
  };
  for (const auto& c : cases) {
    config().old_ui = c.dialect;
    the_line->state = ls::idle;
    connect();
    received();
    call_in();
    EXPECT_EQ(the_line->state, ls::ringing);
    EXPECT_EQ(texts(), c.ring);
    port("hd ");
    EXPECT_EQ(the_line->state, ls::connected);
    EXPECT_EQ(texts(), c.answer);
    ASSERT_NE(the_line->active, nullptr);
    the_line->raise(le::lne_call_end);
    EXPECT_EQ(the_line->state, ls::call_end);
    std::vector<std::string> ended = texts();
    for (const std::string& t : c.end) EXPECT_THAT(ended, Contains(t));
    if (c.dialect == ui_dialect::plain) {
      // The record of the received call: "I", the caller, when it began, how long it lasted.
      const bool recorded = std::any_of(ended.begin(), ended.end(), [](const std::string& t) {
        return t.starts_with("CDR I 555 \"Ann Lee\" ") && !t.starts_with("CDR I 555 \"Ann Lee\" 0");
      });
      EXPECT_TRUE(recorded) << ::testing::PrintToString(ended);
    }
    EXPECT_EQ(the_line->active, nullptr);
    port("hu ");
    EXPECT_EQ(the_line->state, ls::idle);
    received();
  }
}

TEST_F(walk_test, RingingCallRejectedByHangingUpLeavesARecordOfNoLength) {
  connect();
  the_line->state = ls::idle;
  received();
  call_in();
  received();
  port("hu ");
  EXPECT_EQ(the_line->state, ls::idle);
  EXPECT_EQ(the_line->active, nullptr);
  EXPECT_THAT(texts(), ElementsAre("ss", "idle", "SCRI", "LED:OFF", "CDR I 555 \"Ann Lee\" 0 0"));
}

TEST_F(walk_test, CcpReportsTheCallerAndTheRecordOfAReceivedCall) {
  config().old_ui = ui_dialect::ccp;
  connect();
  the_line->state = ls::idle;
  received();
  call_in();
  EXPECT_THAT(texts(), ElementsAre("T_OB_DTMF 0", "ci(555,Ann Lee)", "rg1",
                                   "STATE CCP/1.0\nphone-state: RINGING\n\n\n"));
  the_line->raise(le::lne_call_end);
  EXPECT_EQ(the_line->state, ls::idle);
  EXPECT_THAT(texts(),
              ElementsAre("INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 555\nname: Ann "
                          "Lee\nstart: 0\nduration: 0\n\n",
                          "STATE CCP/1.0\nphone-state: IDLE\npending: \n\n\n"));
}

// Lifted handset, digits, ringing at the far end, the answer, and hanging up.
TEST_F(walk_test, PlacedCallRingsIsAnsweredAndHungUp) {
  connect();
  the_line->state = ls::idle;
  received();
  port("hd ");
  EXPECT_EQ(the_line->state, ls::dial);
  // Without a registered account the digits cannot leave: the line says so and stays.
  port("555# ");
  EXPECT_EQ(the_line->state, ls::dial);
  EXPECT_THAT(texts(), Contains("display NOT REGISTERED"));
  placed("555");
  the_line->raise(le::lne_remote_ringing);
  EXPECT_EQ(the_line->state, ls::remote_ringing);
  EXPECT_THAT(texts(), ElementsAre("T_OB_DTMF 0", "wt"));
  the_line->raise(le::lne_remote_answer);
  EXPECT_EQ(the_line->state, ls::connected);
  EXPECT_THAT(texts(), ElementsAre("ss", "callstate 555,,0", "SCRI", "LED:OFF", "CONNECTED"));
  port("hu ");
  EXPECT_EQ(the_line->state, ls::idle);
  EXPECT_EQ(the_line->active, nullptr);
  // The record of a call that connected: "O", the number, when it was answered.
  const std::vector<std::string> ended = texts();
  ASSERT_FALSE(ended.empty());
  EXPECT_THAT(ended.back(), ::testing::StartsWith("CDR O 555 \"\" 1"));
  EXPECT_THAT(ended.back(), ::testing::EndsWith(" 0"));
}

TEST_F(walk_test, BusyAndUnansweredCallsTellWhyInEveryDialect) {
  const struct {
    ui_dialect dialect;
    int event, status;
    std::string text;
  } cases[] = {
      {ui_dialect::plain, le::lne_remote_busy, 486, "display LINE BUSY"},
      {ui_dialect::plain, le::lne_remote_busy, 404, "display VACANT NUMBER"},
      {ui_dialect::old, le::lne_remote_busy, 486, "REASON LINEBUSY"},
      {ui_dialect::plain, le::lne_timeout, 0, "display CALL END"},
      {ui_dialect::old, le::lne_timeout, 0, "REASON CALLEND"},
  };
  for (const auto& c : cases) {
    config().old_ui = c.dialect;
    connect();
    received();
    placed("555");
    the_line->last_final_status = c.status;
    the_line->raise(c.event);
    EXPECT_THAT(texts(), Contains(c.text)) << c.text;
    EXPECT_EQ(the_line->active, nullptr);
    port("hu ");
    EXPECT_EQ(the_line->state, ls::idle) << c.text;
    received();
  }
}

// Hanging up while a transfer target is to be dialled gives up the transfer, not the held call.
TEST_F(walk_test, HangingUpBeforeTheTransferTargetKeepsTheHeldCall) {
  connect();
  the_line->state = ls::idle;
  std::unique_ptr<call> held = call_create(*the_line);
  held->pending = pending_kind::held;
  call* kept = &the_line->pending.push_back(std::move(held));
  port("hd ");
  port(":transfer ");
  EXPECT_EQ(the_line->state, ls::ct_dial);
  EXPECT_EQ(the_line->transfer, 1);
  port("hu ");
  EXPECT_EQ(the_line->state, ls::idle);
  EXPECT_EQ(the_line->transfer, 0);
  EXPECT_EQ(the_line->pending.first(), kept);
}

// Hung up with a call on hold, the port is told of it and rings the user back; a user who does
// not come back within the no-answer time leaves the held call to be ended, one who lifts keeps it.
TEST_F(walk_test, HangingUpOnAHeldCallRingsBackAndEndsItWhenNobodyComesBack) {
  connect();
  for (const bool lifted : {false, true}) {
    the_line->state = ls::dial;
    std::unique_ptr<call> held = call_create(*the_line);
    held->pending = pending_kind::held;
    call* kept = &the_line->pending.push_back(std::move(held));
    received();
    port("hu ");
    EXPECT_EQ(the_line->state, ls::idle);
    EXPECT_THAT(texts(), Contains("LED:ON"));  // with "SCRI", the port's ring-back
    ASSERT_TRUE((ktimer_armed<&held_call_recall_timeout>(application_->timers, the_line)));
    if (lifted) port("hd ");
    held_call_recall_timeout(the_line);
    if (lifted) {
      EXPECT_EQ(the_line->pending.first(), kept);
      port("hu ");
      the_line->pending.clear();
      continue;
    }
    EXPECT_TRUE(the_line->pending.empty());
    EXPECT_THAT(texts(), ElementsAre("SCRI", "LED:OFF"));  // the ring-back ends
  }
}

// A Replaces header names the call only by its whole Call-ID and both of its tags.
TEST_F(walk_test, ReplacesNamesACallByItsWholeCallIdAndBothTags) {
  the_line->state = ls::idle;
  call_in();
  const call* ringing = the_line->active.get();
  const struct {
    std::string_view text;
    bool found;
  } cases[] = {
      {"abc@127.0.0.1;to-tag=t1;from-tag=f1", true},
      {"abc@127.0.0.1;from-tag=f1;to-tag=t1", true},
      {"abc@127.0.0.1", false},
      {"abc@127.0.0.1;to-tag=t1", false},
      {"abc@127.0.0.1;to-tag=f1;from-tag=t1", false},
      {"abc;to-tag=t1;from-tag=f1", false},
      {"abc@127.0.0.1x;to-tag=t1;from-tag=f1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(the_line->owner().search_call_by_replaces(c.text) == ringing, c.found) << c.text;
}

// One step of a walk: a port text, a network event, a line timer or the call vanishing.
struct walker {
  walk_test& test;
  line& l;
  std::mt19937 random;

  void step() {
    static constexpr std::array<std::string_view, 20> port_texts = {
        "hd ",        "hu ",        "hu 603",     "hf ",  "hf2",         ":hold ", ":transfer ",
        ":conf ",     ":retrieve ", ":retrieve1", "123 ", "555# ",       "ced ",   "DND ",
        "DISPATCH 1", "DISPATCH 4", "HWF ",       "HWS ", ":btransfer ", "ssack "};
    static constexpr std::array<int, 25> network = {le::lne_timeout,
                                                    le::lne_refresh,
                                                    le::lne_connect,
                                                    le::lne_disconnect,
                                                    le::lne_call_in,
                                                    le::lne_call_end,
                                                    le::lne_remote_busy,
                                                    le::lne_remote_ringing,
                                                    le::lne_remote_in_prog,
                                                    le::lne_remote_answer,
                                                    le::lne_held,
                                                    le::lne_retrieve,
                                                    le::lne_retrieve_fail,
                                                    le::lne_reinvite_fail,
                                                    le::lne_ct_wt_timeout,
                                                    le::lne_local_ring,
                                                    le::lne_local_timeout,
                                                    le::lne_success,
                                                    le::lne_fail,
                                                    le::lne_auth,
                                                    le::lne_reauth,
                                                    le::lne_errid,
                                                    le::lne_invite_fail,
                                                    le::lne_caller_drop_timeout,
                                                    le::lne_noanswer_forward};
    static constexpr std::array<int (*)(line*), 11> timers = {line_hook_on_timer,
                                                              line_hook_off_timer,
                                                              line_hook_flash_timer,
                                                              line_ct_waiting_timeout,
                                                              line_call_end_timeout_timer,
                                                              line_incoming_call_noresponse_timeout,
                                                              line_incoming_call_noanswer_forward,
                                                              lne_caller_drop_call_timer,
                                                              lne_indication_tone_timer,
                                                              line_connect_voxd_timer,
                                                              held_call_recall_timeout};
    switch (pick(7)) {
      case 0:
      case 1:
        ui_process_text(l, port_texts[pick(port_texts.size())]);
        break;
      case 2:
        l.raise(network[pick(network.size())]);
        break;
      case 3:
        timers[pick(timers.size())](&l);
        break;
      case 4:
        // A new caller, or a call placed from the dial state.
        if (!l.active && (l.state == ls::idle || l.state == ls::idle_error)) {
          test.call_in();
        } else if (!l.active && l.state == ls::dial) {
          l.number = "555";
          l.active = call_create(l);
          l.state = ls::dialing;
        }
        break;
      case 5:
        // The call vanishes under the line (its transaction died, its gateway went away).
        if (l.active && pick(2) == 0) call_end(*l.active);
        break;
      case 6:
        // A call put on hold before, waiting on the pending list.
        if (l.pending.count() < 2 && pick(3) == 0) {
          std::unique_ptr<call> held = call_create(l);
          held->pending = pending_kind::held;
          l.pending.push_back(std::move(held));
        }
        break;
    }
  }
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  }
};

// In the default mode and in each of the operating modes 1 to 5.
TEST_F(walk_test, NoOrderOfEventsKeepsALineFromComingBackToRest) {
  connect();
  std::bitset<ls::count> visited;
  for (int mode = 0; mode <= 5; ++mode) {
    select_line_tables(mode);
    for (const ui_dialect dialect : {ui_dialect::plain, ui_dialect::old, ui_dialect::ccp}) {
      config().old_ui = dialect;
      for (unsigned seed = 1; seed <= (mode == 0 ? 150u : 40u); ++seed) {
        walker w{*this, *the_line, std::mt19937(seed)};
        for (int n = 0; n < 40; ++n) {
          w.step();
          visited.set(static_cast<std::size_t>(the_line->state));
          received();  // the port reads as it goes, or the link would block
        }
        // The user puts the handset down, the network ends whatever call there was, the
        // call-end timer runs out; a failed port or a logout comes back first.
        port("HWS ");
        port(":login ");
        for (int round = 0; round < 3; ++round) {
          port("hu ");
          the_line->raise(le::lne_call_end);
          line_call_end_timeout_timer(the_line);
          received();
        }
        const bool at_rest = the_line->state == ls::idle || the_line->state == ls::idle_error ||
                             the_line->state == ls::idle_in_held;
        EXPECT_TRUE(at_rest) << "mode " << mode << " seed " << seed << " state "
                             << line_state_name(the_line->state);
        EXPECT_EQ(the_line->active, nullptr) << "mode " << mode << " seed " << seed;
        // Every call left waiting, held or with a transfer is let go, so each walk begins alike.
        while (call* c = the_line->pending.first()) call_end(*c);
        the_line->transfers.clear();
        application_->timers.clear();
        the_line->transfer = 0;
        the_line->state = ls::idle;
        received();
      }
    }
  }
  // The walks must reach the call states, or they prove nothing.
  for (const int state : {ls::ringing, ls::dialing, ls::remote_ringing, ls::remote_in_prog,
                          ls::connected, ls::call_end, ls::remote_busy, ls::held, ls::ct_dial})
    EXPECT_TRUE(visited.test(static_cast<std::size_t>(state))) << line_state_name(state);
}

}  // namespace
}  // namespace sipua::testing
