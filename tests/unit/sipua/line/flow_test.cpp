// A line across more than one call: what a transfer leaves behind when its consultation call is
// gone or keys were pressed in it, the busy text of each failed call, and the timers of a state
// that the line has left.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "line_fixture.h"
#include "sip_message.h"
#include "sipua/call.h"
#include "sipua/callback.h"
#include "sipua/line/steps.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/transfer.h"
#include "sipua/uitrans.h"

namespace sipua::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
namespace ls = line_state;
namespace le = line_event;

// Our INVITE to 555 and the far end's answers to it.
std::string to_555(std::string_view first_line, std::string_view to_tag) {
  std::string text = std::string(first_line) +
                     "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK5\r\n"
                     "From: <sip:200@127.0.0.1>;tag=a1\r\nTo: <sip:555@127.0.0.1>";
  if (!to_tag.empty()) text += ";tag=" + std::string(to_tag);
  return text +
         "\r\nCall-ID: out@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
         "Contact: <sip:555@127.0.0.1:5064>\r\nContent-Length: 0\r\n\r\n";
}

class flow_test : public line_test {
 protected:
  flow_test() {
    connect();
    the_line->state = ls::idle;
    received();
  }
  void port(std::string_view text) { ui_process_text(*the_line, text); }
  // What a placed INVITE leaves: the dialled number and a call that has no answer yet.
  call& placed(std::string_view number) {
    the_line->number = number;
    the_line->active = call_create(*the_line);
    the_line->state = ls::dialing;
    return *the_line->active;
  }
  call& pending(pending_kind kind) {
    std::unique_ptr<call> c = call_create(*the_line);
    c->pending = kind;
    return the_line->pending.push_back(std::move(c));
  }
  bool call_end_armed() const {
    return ktimer_armed<&line_call_end_timeout_timer>(application_->timers, the_line);
  }
};

// The consultation call of a transfer ends before the transfer is made: the transfer is over,
// so that a later hang-up in another call ends that call and refers nobody. Only a busy target
// keeps it, for ":transfer" to go back to the held call; taking the held call back ends it too.
TEST_F(flow_test, ATransferEndsWithItsConsultationCall) {
  const struct {
    int state, event;
    std::string_view then;
    int transfer_after_event;
  } cases[] = {
      {ls::connected, le::lne_call_end, "", 0},                 // the target hung up
      {ls::remote_ringing, le::lne_timeout, "", 0},             // the target never answered
      {ls::remote_busy, le::lne_remote_busy, ":retrieve ", 1},  // busy, then taken back
  };
  for (const auto& c : cases) {
    pending(pending_kind::waiting);
    placed("777");
    the_line->state = c.state == ls::remote_busy ? ls::dialing : c.state;
    the_line->transfer = 1;
    the_line->transfer_target = "777";
    the_line->raise(c.event);
    EXPECT_EQ(the_line->transfer, c.transfer_after_event) << c.event;
    if (!c.then.empty()) {
      port(c.then);
      EXPECT_EQ(the_line->state, ls::connected) << c.event;
      EXPECT_EQ(the_line->transfer, 0) << c.event;
    }
    the_line->active.reset();
    the_line->pending.clear();
    application_->timers.clear();
    the_line->transfer = 0;
    received();
  }
}

// Keys pressed in the consultation call while the target plays its early media do not become
// the target: hanging up refers the held party to the party called.
TEST_F(flow_test, KeysPressedInAConsultationCallAreNotItsTarget) {
  application_->phone.server = "127.0.0.1";
  application_->phone.contact_address = "127.0.0.1:5060";
  ASSERT_EQ(application_->phone.init(), 0);
  call& held = pending(pending_kind::held);
  held.dialog = answered_from_555("held@127.0.0.1");
  call& consultation = placed("777");
  message_ptr progress = parse(
      "SIP/2.0 183 Session Progress\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK6\r\n"
      "From: <sip:200@127.0.0.1>;tag=a1\r\nTo: <sip:777@127.0.0.1>;tag=b1\r\n"
      "Call-ID: consult@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
      "Contact: <sip:777@127.0.0.1:5064>\r\nContent-Length: 0\r\n\r\n");
  osip_dialog_t* d = nullptr;
  ASSERT_EQ(osip_dialog_init_as_uac(&d, progress.get()), 0);
  consultation.dialog.reset(d);
  the_line->state = ls::remote_in_prog;
  the_line->transfer = 1;
  the_line->transfer_target = "777";
  port("5 ");
  EXPECT_EQ(the_line->state, ls::remote_in_prog);
  port("hu ");
  EXPECT_EQ(the_line->state, ls::idle);
  ASSERT_EQ(the_line->transfers.count(), 1);

  // The REFER waits in its transaction for the stack's next turn.
  osip_t* stack = application_->phone.stack.get();
  ASSERT_EQ(osip_list_size(&stack->osip_nict_transactions), 1);
  auto* t = static_cast<osip_transaction_t*>(osip_list_get(&stack->osip_nict_transactions, 0));
  osip_event_t* sent = static_cast<osip_event_t*>(osip_fifo_tryget(t->transactionff));
  ASSERT_NE(sent, nullptr);
  osip_header_t* refer_to = nullptr;
  ASSERT_GE(osip_message_header_get_byname(sent->sip, "refer-to", 0, &refer_to), 0);
  EXPECT_THAT(std::string(refer_to->hvalue), HasSubstr("sip:777@"));
  osip_event_free(sent);
  osip_remove_transaction(stack, t);
  osip_transaction_free(t);
  the_line->transfers.clear();
}

// The busy text is that of the call that failed: a 5xx or 6xx after a 404 is no vacant number.
TEST_F(flow_test, EachFailedCallShowsItsOwnReason) {
  const struct {
    std::string_view status, shown;
  } calls[] = {
      {"404 Not Found", "display VACANT NUMBER"},
      {"503 Service Unavailable", "display LINE BUSY"},
      {"404 Not Found", "display VACANT NUMBER"},
      {"603 Decline", "display LINE BUSY"},
      {"408 Request Timeout", "display NO ANSWER"},
      {"500 Server Internal Error", "display LINE BUSY"},
      {"486 Busy Here", "display LINE BUSY"},
  };
  for (const auto& c : calls) {
    stack_transaction invite(*application_, ICT, to_555("INVITE sip:555@127.0.0.1 SIP/2.0", ""));
    placed("555").invite_transaction = invite.get();
    message_ptr answer = parse(to_555("SIP/2.0 " + std::string(c.status), "b1"));
    if (answer->status_code < 500)
      ict_status_4xx_received(0, invite.get(), answer.get());
    else
      ict_status_err_received(0, invite.get(), answer.get());
    EXPECT_EQ(the_line->state, ls::remote_busy) << c.status;
    EXPECT_THAT(texts(), Contains(c.shown)) << c.status;
    port("hu ");
    EXPECT_EQ(the_line->state, ls::idle) << c.status;
  }
}

// A timer belongs to the state it was armed for: a held call taken back from busy tone or from a
// call that ended is not interrupted 30 s later by that state's time-out (an indication tone in
// the call).
TEST_F(flow_test, LeavingAStateDisarmsItsTimer) {
  const struct {
    int event, state;
    std::string_view leave;
  } cases[] = {
      {le::lne_remote_busy, ls::remote_busy, ":retrieve "},
      {le::lne_timeout, ls::call_end, "hf "},
  };
  for (const auto& c : cases) {
    pending(pending_kind::waiting);
    placed("555");
    the_line->raise(c.event);
    ASSERT_EQ(the_line->state, c.state);
    EXPECT_TRUE(call_end_armed()) << c.leave;
    port(c.leave);
    EXPECT_EQ(the_line->state, ls::connected) << c.leave;
    EXPECT_FALSE(call_end_armed()) << c.leave;
    received();
    port("hu ");
    the_line->pending.clear();
    application_->timers.clear();
    received();
  }
}

}  // namespace
}  // namespace sipua::testing
