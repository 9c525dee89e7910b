#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sipua/callback.h"
#include "sipua/osip-additions/stack.h"
#include "tests/unit/sipua/line/line_fixture.h"

namespace sipua::testing {
namespace {

message_ptr parse(std::string_view text) {
  osip_message_t* m = nullptr;
  EXPECT_EQ(osip_message_parse2(m, text), 0) << text;
  return message_ptr(m);
}

std::string invite(std::string_view headers, std::string_view type, std::string_view body) {
  std::string text =
      "INVITE sip:200@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK7\r\n"
      "From: <sip:100@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>\r\n"
      "Call-ID: abc@127.0.0.1\r\nCSeq: 1 INVITE\r\n" +
      std::string(headers);
  if (!type.empty()) text += "Content-Type: " + std::string(type) + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

constexpr std::string_view offer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0\r\n";

TEST(IncomingInvite, SdpIsReadOnlyFromAnSdpBodyThatParses) {
  const struct {
    std::string_view type, body;
    int result;
  } cases[] = {{"application/sdp", offer, 0},
               {"Application/SDP", offer, 0},
               {"text/plain", offer, 1},
               {"", "", 1},
               {"application/sdp", "not an sdp", -1}};
  for (const auto& c : cases) {
    sdp_ptr sdp;
    EXPECT_EQ(get_sdp(*parse(invite("", c.type, c.body)), sdp), c.result) << c.type << c.body;
    EXPECT_EQ(sdp != nullptr, c.result == 0);
  }
}

TEST(IncomingInvite, ReplacesIsCopiedOnlyWhenPresent) {
  message_ptr with = parse(invite("Replaces: xyz@h;to-tag=a;from-tag=b\r\n", "", ""));
  message_ptr target = parse(invite("", "", ""));
  ASSERT_EQ(set_replaces_header(*with, *target), 0);
  osip_header_t* copied = nullptr;
  ASSERT_GE(osip_message_header_get_byname(target.get(), "replaces", 0, &copied), 0);
  EXPECT_STREQ(copied->hvalue, "xyz@h;to-tag=a;from-tag=b");
  EXPECT_EQ(set_replaces_header(*parse(invite("", "", "")), *target), -1);
}

class CallerIdentity : public line_test {};

TEST_F(CallerIdentity, HeadersGiveNumberNameAndDtmfKind) {
  connect();
  ASSERT_EQ(texts(), std::vector<std::string>{"RSIP"});  // the link's greeting
  call c(*the_line);
  get_p_asserted_identity(
      *parse(invite("P-Asserted-Identity: \"Ann Lee\" <sip:555@example.net>\r\n", "", "")), c);
  EXPECT_EQ(c.pai_user, "555");
  EXPECT_EQ(c.pai_display, "Ann Lee");
  // Without the header the call keeps what it had.
  get_p_asserted_identity(*parse(invite("", "", "")), c);
  EXPECT_EQ(c.pai_user, "555");

  get_remote_party_id(*parse(invite("Remote-Party-ID: \" 777\"<sip:777@h>\r\n", "", "")), c);
  EXPECT_EQ(c.rpid_number, "777");

  // Only the second Accept names the DTMF kind; one Accept leaves it and says nothing.
  get_remote_party_outband_dtmf_type(*parse(invite("Accept: application/sdp\r\n", "", "")), c);
  EXPECT_EQ(c.dtmf_type, 0);
  EXPECT_TRUE(texts().empty());
  get_remote_party_outband_dtmf_type(
      *parse(invite("Accept: application/sdp\r\nAccept: Application/DTMF-Relay\r\n", "", "")), c);
  EXPECT_EQ(c.dtmf_type, 2);
  EXPECT_EQ(texts(), std::vector<std::string>{"T_OB_DTMF 1"});
}

}  // namespace
}  // namespace sipua::testing
