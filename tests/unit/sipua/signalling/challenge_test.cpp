// Challenges to our re-INVITEs: each request is answered with credentials a few times only, so
// a server that challenges everything cannot keep us sending, while one that challenges every
// re-INVITE once still lets each of them through.
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "../voxdcli/fake_voxd.h"
#include "sipua/alias.h"
#include "sipua/call.h"
#include "sipua/callback.h"
#include "sipua/contact.h"
#include "sipua/group.h"
#include "sipua/voxdcli.h"
#include "tests/unit/sipua/line/line_fixture.h"
#include "tests/unit/sipua/line/sip_message.h"

namespace sipua::testing {
namespace {

// The answer to the call that we placed to 555: Call-ID abc, our tag t1, theirs f1.
constexpr std::string_view answer_from_555 =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK3\r\n"
    "From: <sip:200@127.0.0.1>;tag=t1\r\nTo: <sip:555@127.0.0.1>;tag=f1\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 2 INVITE\r\n"
    "Contact: <sip:555@127.0.0.1:5062>\r\nContent-Length: 0\r\n\r\n";
// What the far end answers a re-INVITE of ours with.
constexpr std::string_view challenge =
    "SIP/2.0 401 Unauthorized\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
    "From: <sip:200@127.0.0.1>;tag=t1\r\nTo: <sip:555@127.0.0.1>;tag=f1\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 2 INVITE\r\n"
    "WWW-Authenticate: Digest realm=\"far\", nonce=\"n1\"\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view accepted =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
    "From: <sip:200@127.0.0.1>;tag=t1\r\nTo: <sip:555@127.0.0.1>;tag=f1\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 3 INVITE\r\n"
    "Contact: <sip:555@127.0.0.1:5062>\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view local_sdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0\r\n";

class reinvite_challenge : public line_test {
 protected:
  reinvite_challenge() {
    EXPECT_EQ(application_->phone.init(), 0);
    application_->phone.contact_address = "127.0.0.1:5060";
    the_line->media_client = voxdcli::create(gateway_.path());
    group& g = the_line->owner();
    account_ = &g.accounts.push_back(std::make_unique<alias>(g));
    account_->server = account_->proxy = account_->domain = "127.0.0.1";
    account_->state = alias_state::registered;
    contact& number = account_->contacts.push_back(std::make_unique<contact>(*account_));
    number.dial_digits = number.login = "200";
    number.password = "pw";
    account_->current = &number;
    the_line->account = account_;

    std::unique_ptr<call> c = call_create(*the_line);
    osip_dialog_t* d = nullptr;
    EXPECT_EQ(osip_dialog_init_as_uac(&d, parse(answer_from_555).get()), 0);
    c->dialog.reset(d);
    sdp_message_t* sdp = nullptr;
    EXPECT_EQ(sdp_message_init(&sdp), 0);
    c->local_sdp.reset(sdp);
    EXPECT_EQ(sdp_message_parse2(*sdp, local_sdp), 0);
    c->account = account_;
    c->number = &number;
    EXPECT_EQ(application_->phone.open_media(*c), 0);
    the_line->active = std::move(c);
  }

  // Challenges the call's re-INVITE until no answer comes: how many requests answered.
  int answered_challenges(int at_most) {
    int answered = 0;
    while (answered < at_most && the_line->active && the_line->active->reinvite_transaction) {
      osip_transaction_t* challenged = the_line->active->reinvite_transaction;
      ict_status_4xx_received(0, challenged, parse(challenge).get());
      if (!the_line->active || the_line->active->reinvite_transaction == challenged ||
          the_line->active->reinvite_transaction == nullptr)
        break;
      ++answered;
    }
    return answered;
  }

  fake_voxd gateway_{(root_.path() / "tmp/voxd0").string()};
  alias* account_ = nullptr;
};

TEST_F(reinvite_challenge, EachReInviteIsAnsweredFiveTimesThenFails) {
  // A server that challenges only once lets every new re-INVITE through, however many.
  for (int n = 0; n < 8; ++n) {
    const int kind = n % 2 == 0 ? phone::hold : phone::retrieve;
    ASSERT_EQ(application_->phone.reinvite(*the_line, kind), 0) << n;
    ASSERT_EQ(answered_challenges(1), 1) << n;
    osip_transaction_t* answer = the_line->active->reinvite_transaction;
    ict_status_2xx_received(0, answer, parse(accepted).get());
    ASSERT_TRUE(the_line->active) << n;
    EXPECT_EQ(the_line->active->reinvite_transaction, nullptr) << n;
  }
  // One that challenges every request gets five answers, and then the re-INVITE has failed;
  // the call goes on as it was.
  ASSERT_EQ(application_->phone.reinvite(*the_line, phone::hold), 0);
  EXPECT_EQ(answered_challenges(50), 5);
  EXPECT_EQ(the_line->last_final_status, 401);
  ASSERT_TRUE(the_line->active);
  EXPECT_EQ(the_line->active->reinvite_transaction, nullptr);
}

}  // namespace
}  // namespace sipua::testing
