// Transfer sessions as their events arrive: the outcome of a REFER of ours by its answer and its
// NOTIFY, a peer that hangs up half way, calls ending under a session, and the Replaces value.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sipua/call.h"
#include "sipua/line/steps.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/transfer.h"
#include "tests/unit/sipua/line/line_fixture.h"
#include "tests/unit/sipua/line/sip_message.h"

namespace sipua::testing {
namespace {

using ::testing::Contains;
namespace ls = line_state;

// The call with 555 that we answered: its dialog is Call-ID abc, their tag f1, ours t1.
constexpr std::string_view invite_from_555 =
    "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK7\r\n"
    "From: <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
    "Contact: <sip:555@127.0.0.1:5062>\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view ok_from_us =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK7\r\n"
    "From: <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>;tag=t1\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
    "Contact: <sip:200@127.0.0.1:5060>\r\nContent-Length: 0\r\n\r\n";

std::string in_dialog(std::string_view method, std::string_view body) {
  return std::string(method) +
         " sip:200@127.0.0.1:5060 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK9\r\n"
         "From: <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>;tag=t1\r\n"
         "Call-ID: abc@127.0.0.1\r\nCSeq: 2 " +
         std::string(method) +
         "\r\nEvent: refer\r\nContent-Type: message/sipfrag\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class session_test : public line_test {
 protected:
  std::unique_ptr<call> answered_call() {
    std::unique_ptr<call> c = call_create(*the_line);
    message_ptr request = parse(invite_from_555);
    message_ptr answer = parse(ok_from_us);
    osip_dialog_t* d = nullptr;
    EXPECT_EQ(osip_dialog_init_as_uas(&d, request.get(), answer.get()), 0);
    c->dialog.reset(d);
    return c;
  }
  // A blind transfer of the call with 555 that is waiting for the peer's NOTIFY.
  ct_session& referred(int state = ct_state::waiting_notify) {
    ct_session& s = ct_session_start_refer(*the_line, answered_call(), nullptr);
    s.state = state;
    return s;
  }
  bool release_armed(ct_session& s) {
    return ktimer_armed<&ct_session_release_timer>(application_->timers, &s);
  }
};

TEST(Sipfrag, StatusLineGivesItsCode) {
  const struct {
    std::string_view body;
    int status;
  } cases[] = {{"SIP/2.0 200 OK\r\n", 200},
               {"SIP/2.0 486 Busy Here", 486},
               {"SIP/2.0 100 Trying\r\n", 100},
               {"SIP/2.0 20 OK", 0},
               {"SIP/2.0 2000 OK", 0},
               {"HTTP/1.1 200 OK", 0},
               {"", 0}};
  for (const auto& c : cases) EXPECT_EQ(sipfrag_status(c.body), c.status) << c.body;
}

// A failure said in any final class ends the transfer: the call comes back, the user is rung.
TEST_F(session_test, FailedNotifyGivesTheCallBackAndRingsTheUser) {
  connect();
  const struct {
    std::string_view sipfrag;
    bool fails;
  } cases[] = {{"SIP/2.0 486 Busy Here\r\n", true},
               {"SIP/2.0 503 Service Unavailable\r\n", true},
               {"SIP/2.0 302 Moved\r\n", true},
               {"SIP/2.0 603 Decline\r\n", true},
               {"SIP/2.0 180 Ringing\r\n", false}};
  for (const auto& c : cases) {
    the_line->state = ls::idle;
    ct_session& s = referred();
    call* transferred = s.first;
    received();
    message_ptr notify = parse(in_dialog("NOTIFY", c.sipfrag));
    EXPECT_TRUE(transfer_notify_received(application_->phone, *notify)) << c.sipfrag;
    if (!c.fails) {
      EXPECT_EQ(s.state, ct_state::waiting_notify) << c.sipfrag;
      EXPECT_EQ(s.first, transferred);
      the_line->transfers.clear();
      continue;
    }
    EXPECT_EQ(s.state, ct_state::finished) << c.sipfrag;
    EXPECT_EQ(the_line->active.get(), transferred) << c.sipfrag;
    EXPECT_EQ(s.first, nullptr);
    EXPECT_EQ(the_line->state, ls::ct_failed) << c.sipfrag;
    EXPECT_THAT(texts(), Contains("display TRANSFER FAILED")) << c.sipfrag;
    ASSERT_TRUE(release_armed(s));
    ct_session_release_timer(&s);  // the session leaves; the call stays the line's
    EXPECT_TRUE(the_line->transfers.empty());
    EXPECT_EQ(the_line->active.get(), transferred);
    the_line->active.reset();
  }
}

// A line in another call, or one where the user is dialling, is not rung: the call waits on
// hold, and a number dialled then cannot end it.
TEST_F(session_test, CallComingBackToABusyLineWaitsOnHold) {
  connect();
  for (const int state : {ls::connected, ls::dial}) {
    the_line->state = state;
    if (state == ls::connected) the_line->active = call_create(*the_line);
    call* talking = the_line->active.get();
    ct_session& s = referred(ct_state::waiting_refer_response);
    call* transferred = s.first;
    EXPECT_EQ(ct_session_raise(s, ct_event::refer_failed), 0);
    EXPECT_EQ(the_line->active.get(), talking) << state;
    EXPECT_EQ(the_line->pending.first(), transferred) << state;
    EXPECT_EQ(transferred->pending, pending_kind::held) << state;
    EXPECT_EQ(the_line->state, state);
    the_line->transfers.clear();
    the_line->pending.clear();
    the_line->active.reset();
    application_->timers.clear();
  }
}

// The transferred party may hang up before it says how the transfer went; the session must
// end rather than wait for ever, and ignore what follows.
TEST_F(session_test, PeerHangingUpHalfWayEndsTheSession) {
  connect();
  for (const int state : {ct_state::waiting_refer_response, ct_state::waiting_notify}) {
    ct_session& s = referred(state);
    message_ptr bye = parse(in_dialog("BYE", ""));
    EXPECT_TRUE(transfer_bye_received(application_->phone, *bye)) << state;
    EXPECT_EQ(s.state, ct_state::finished) << state;
    EXPECT_EQ(s.first, nullptr) << state;
    EXPECT_FALSE(s.kept) << state;
    EXPECT_TRUE(release_armed(s)) << state;
    EXPECT_EQ(ct_session_raise(s, ct_event::notify_success), -1);  // finished: ignored
    ct_session_release_timer(&s);
    EXPECT_TRUE(the_line->transfers.empty());
  }
}

// The party who asked for the transfer hung up while the target was called: whatever the
// target answers, the session ends, and an answering target's call does not stay up.
TEST_F(session_test, TransferAskedByAPartyThatLeftEndsWhateverTheTargetAnswers) {
  for (const int event : {ct_event::second_failed, ct_event::second_answered}) {
    ct_session& s = ct_session_start_invite(*the_line, call_create(*the_line));
    ASSERT_EQ(s.first, nullptr);  // the line had no call left
    EXPECT_EQ(ct_session_raise(s, event), 0) << event;
    EXPECT_EQ(s.state, ct_state::finished) << event;
    if (event == ct_event::second_answered) {
      EXPECT_FALSE(s.second);
    }
    EXPECT_FALSE(the_line->active) << event;
    EXPECT_TRUE(release_armed(s)) << event;
    ct_session_release_timer(&s);
    EXPECT_TRUE(the_line->transfers.empty()) << event;
  }
}

TEST_F(session_test, EndingACallReleasesItFromItsSession) {
  ct_session& s = ct_session_start_refer(*the_line, answered_call(), call_create(*the_line));
  call* consultation = s.second.get();
  call_end(*consultation);
  EXPECT_FALSE(s.second);
  ASSERT_NE(s.first, nullptr);
  call_end(*s.first);
  EXPECT_EQ(s.first, nullptr);
  EXPECT_FALSE(s.kept);
  // A BYE for a call that no session holds any more is not a session's.
  message_ptr bye = parse(in_dialog("BYE", ""));
  EXPECT_FALSE(transfer_bye_received(application_->phone, *bye));
}

// Taking back a held call never frees the line's call in progress, which a transfer session
// asked by its far party points at.
TEST_F(session_test, TakingBackKeepsTheCallInProgress) {
  the_line->active = answered_call();
  ct_session& s = ct_session_start_invite(*the_line, call_create(*the_line));
  std::unique_ptr<call> held = call_create(*the_line);
  held->pending = pending_kind::held;
  const call* kept_aside = held.get();
  EXPECT_NE(steps::take_back(*the_line, std::move(held)), 0);
  EXPECT_EQ(the_line->active.get(), s.first);
  EXPECT_NE(the_line->pending.search([&](const call& c) { return &c == kept_aside; }), nullptr);
}

// The value goes into the target URI raw: the URI's writer escapes it, once.
TEST_F(session_test, ReplacesValueIsTheDialogAsItStands) {
  std::unique_ptr<call> c = answered_call();
  EXPECT_EQ(replaces_text(*c), "abc@127.0.0.1;to-tag=f1;from-tag=t1");
  EXPECT_EQ(replaces_text(*call_create(*the_line)), "");
}

}  // namespace
}  // namespace sipua::testing
