// A call's one owner and one end, its media session on the line's gateway, and its answer.
#include <gtest/gtest.h>

#include "../line/line_fixture.h"
#include "../voxdcli/fake_voxd.h"
#include "sipua/call.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/osip-additions/rfc3264.h"
#include "sipua/phone.h"
#include "sipua/transfer.h"
#include "sipua/voxdcli.h"

namespace sipua {
namespace {

class call_test : public testing::line_test {
 protected:
  void reconnect() { the_line->media_client = voxdcli::create(gateway_.path()); }
  int sessions_open() const {
    int open = 0;
    for (int n = 0; n < voxd_max_sessions; ++n)
      if (the_line->media_client->get_session(n) != nullptr) ++open;
    return open;
  }

  testing::fake_voxd gateway_{(root_.path() / "tmp/voxd0").string()};
};

TEST_F(call_test, EndingClearsWhicheverPlaceHeldTheCall) {
  alias account(*application_->phone.groups.first());
  contact number(account);
  for (int place = 0; place < 3; ++place) {
    std::unique_ptr<call> made = call_create(*the_line);
    made->number = &number;
    ++number.active_calls;
    call* c = made.get();
    auto session = std::make_unique<ct_session>(*the_line);
    ct_session& transfer = the_line->transfers.push_back(std::move(session));
    if (place == 0) {
      the_line->active = std::move(made);
      transfer.first = c;
    } else if (place == 1) {
      the_line->pending.push_back(std::move(made));
      transfer.first = c;
    } else {
      transfer.second = std::move(made);
    }
    call_end(*c);
    EXPECT_FALSE(the_line->active) << place;
    EXPECT_TRUE(the_line->pending.empty()) << place;
    EXPECT_EQ(transfer.first, nullptr) << place;
    EXPECT_FALSE(transfer.second) << place;
    EXPECT_EQ(number.active_calls, 0) << place;
    the_line->transfers.clear();
  }
  EXPECT_EQ(the_line->call_counter, 3);
}

TEST_F(call_test, ChannelOpensOnTheLinesGateway) {
  reconnect();
  ASSERT_TRUE(the_line->media_client);
  the_line->active = call_create(*the_line);
  call& c = *the_line->active;
  ASSERT_EQ(application_->phone.open_media(c), 0);
  EXPECT_EQ(c.channel_id, 1u);
  const common::channel_info* channel = c.get_channel_info();
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(channel->local_rtp);
  EXPECT_EQ(ntohs(channel->local_rtp->sin_port), 40001);
  call_end(c);
  EXPECT_EQ(sessions_open(), 0);
}

TEST_F(call_test, TheLinesAnswerIsItsCallsAnswer) {
  reconnect();
  add_media(the_line->codecs, 0, "PCMU/8000");
  the_line->active = call_create(*the_line);
  call& c = *the_line->active;
  ASSERT_EQ(application_->phone.open_media(c), 0);
  sdp_message_t* raw = nullptr;
  ASSERT_EQ(sdp_message_init(&raw), 0);
  sdp_ptr offer(raw);
  ASSERT_EQ(sdp_message_parse(offer.get(),
                              "v=0\r\no=peer 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\n"
                              "t=0 0\r\nm=video 5000 RTP/AVP 31\r\nm=audio 4000 RTP/AVP 0\r\n"),
            0);
  gi_set_ptime = 0;
  const auto media_of = [](sdp_ptr sdp) {
    char* text = nullptr;
    if (!sdp || sdp_message_to_str(sdp.get(), &text) != 0) return std::string();
    osip_text owned(text);
    const std::string all(text);
    return all.substr(all.find("m="));
  };
  const std::string by_call = media_of(c.create_local_sdp(*offer));
  EXPECT_EQ(by_call, "m=audio 40001 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
  EXPECT_EQ(media_of(line_create_local_sdp(*the_line, *offer)), by_call);
  call_end(c);
}

TEST_F(call_test, RefusedChannelGivesItsSessionBack) {
  reconnect();
  ASSERT_TRUE(the_line->media_client);
  gateway_.refuse_open = true;
  the_line->active = call_create(*the_line);
  call& c = *the_line->active;
  // Every one of the gateway's sessions would be gone after this many failures.
  for (int attempt = 0; attempt <= voxd_max_sessions; ++attempt) {
    EXPECT_EQ(c.open_media(), -1);
    EXPECT_EQ(application_->phone.open_media(c), -1);
  }
  EXPECT_EQ(c.media_session, -1);
  EXPECT_EQ(sessions_open(), 0);
  gateway_.refuse_open = false;
  EXPECT_EQ(c.open_media(), 0);
}

TEST_F(call_test, SessionOfAReplacedClientIsNotClosedOnTheNewOne) {
  reconnect();
  std::unique_ptr<call> before = call_create(*the_line);
  ASSERT_EQ(before->open_media(), 0);
  // The gateway went away and came back: a new client, whose session numbers start again.
  reconnect();
  the_line->active = call_create(*the_line);
  call& after = *the_line->active;
  ASSERT_EQ(after.open_media(), 0);
  EXPECT_EQ(after.media_session, 0);
  EXPECT_EQ(before->get_channel_info(), nullptr);
  EXPECT_EQ(before->media_session, -1);
  before->close_media();
  before.reset();
  EXPECT_NE(after.get_channel_info(), nullptr);
  EXPECT_EQ(sessions_open(), 1);
  call_end(after);
}

TEST_F(call_test, FailedInviteLeavesNoCallBehind) {
  group& g = *application_->phone.groups.first();
  phone& p = application_->phone;
  EXPECT_EQ(p.invite(*the_line, "555"), -2);  // no account at all
  alias& account = g.accounts.push_back(std::make_unique<alias>(g));
  contact& number = account.contacts.push_back(std::make_unique<contact>(account));
  number.dial_digits = "100";
  account.proxy = "127.0.0.1";
  account.domain = "127.0.0.1";
  EXPECT_EQ(p.invite(*the_line, "555"), -2);  // not registered
  account.state = alias_state::registered;
  // Registered, but the line has no gateway: the call cannot have media.
  EXPECT_EQ(p.invite(*the_line, "555"), -1);
  EXPECT_FALSE(the_line->active);
  EXPECT_EQ(number.active_calls, 0);
  // With a gateway the call gets media, but this phone has no SIP stack to send it with.
  reconnect();
  EXPECT_EQ(p.invite(*the_line, "555"), -1);
  EXPECT_FALSE(the_line->active);
  EXPECT_EQ(sessions_open(), 0);
}

TEST(DtmfDigits, KeysAndTheBlankOnly) {
  const struct {
    std::string_view text;
    bool keys;
  } cases[] = {{"", true}, {"0123456789*#", true}, {" ", true}, {"12A", false}, {"1\r", false}};
  for (const auto& c : cases) EXPECT_EQ(is_dtmf_digits(c.text), c.keys) << c.text;
}

}  // namespace
}  // namespace sipua
