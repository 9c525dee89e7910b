#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sipua/callback.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/retransmit.h"
#include "tests/unit/sipua/line/line_fixture.h"

namespace sipua::testing {
namespace {

message_ptr parse(std::string_view text) {
  osip_message_t* m = nullptr;
  EXPECT_EQ(osip_message_parse2(m, text), 0) << text;
  return message_ptr(m);
}

std::string response(std::string_view status, std::string_view to_tag, std::string_view cseq) {
  std::string text = "SIP/2.0 " + std::string(status) +
                     "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
                     "From: <sip:100@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>";
  if (!to_tag.empty()) text += ";tag=" + std::string(to_tag);
  return text + "\r\nCall-ID: 1@127.0.0.1\r\nCSeq: " + std::string(cseq) +
         "\r\nContent-Length: 0\r\n\r\n";
}

std::string request(std::string_view method, std::string_view to_tag, std::string_view cseq) {
  std::string text = std::string(method) +
                     " sip:200@127.0.0.1 SIP/2.0\r\n"
                     "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK2\r\n"
                     "From: <sip:100@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>";
  if (!to_tag.empty()) text += ";tag=" + std::string(to_tag);
  return text + "\r\nCall-ID: 1@127.0.0.1\r\nCSeq: " + std::string(cseq) +
         "\r\nContent-Length: 0\r\n\r\n";
}

TEST(Retransmit, AckAndCancelMatchTheStoredAnswer) {
  resend_msg ok;
  ok.message = parse(response("200 OK", "t1", "2 INVITE"));
  const struct {
    std::string ack;
    bool matches;
  } cases[] = {{request("ACK", "t1", "2 ACK"), true},
               {request("ACK", "t9", "2 ACK"), false},  // another To tag
               {request("ACK", "t1", "3 ACK"), false},
               {request("ACK", "", "2 ACK"), false}};  // a tag must be present
  for (const auto& c : cases) EXPECT_EQ(resend_msg_ack_cmp(ok, *parse(c.ack)), c.matches) << c.ack;
  EXPECT_TRUE(resend_msg_cancel_cmp(ok, *parse(request("CANCEL", "", "2 CANCEL"))));
  EXPECT_FALSE(resend_msg_cancel_cmp(ok, *parse(request("CANCEL", "", "5 CANCEL"))));
}

TEST(Retransmit, RepeatedInviteIsRecognisedByteForByte) {
  rerecv_msg kept;
  kept.message = parse(request("INVITE", "", "2 INVITE"));
  EXPECT_TRUE(rerecv_msg_inv_cmp(kept, *parse(request("INVITE", "", "2 INVITE"))));
  std::string other = request("INVITE", "", "2 INVITE");
  other.replace(other.find("z9hG4bK2"), 8, "z9hG4bK3");  // only the branch differs
  EXPECT_FALSE(rerecv_msg_inv_cmp(kept, *parse(other)));

  rerecv_msg ack;
  ack.message = parse(request("ACK", "t1", "2 ACK"));
  EXPECT_TRUE(rerecv_msg_inv_resp_cmp(ack, *parse(response("200 OK", "t1", "2 INVITE"))));
  EXPECT_FALSE(rerecv_msg_inv_resp_cmp(ack, *parse(response("200 OK", "t2", "2 INVITE"))));
  EXPECT_FALSE(rerecv_msg_inv_resp_cmp(kept, *parse(response("200 OK", "", "2 INVITE"))));
}

TEST(Retransmit, CancelStopsTheRingingAnswerButNotTheCrossedOk) {
  app a;
  resend_add(a, *parse(response("180 Ringing", "t1", "2 INVITE")), "127.0.0.1", 5060);
  resend_add(a, *parse(response("200 OK", "t1", "2 INVITE")), "127.0.0.1", 5060);
  // The stack repeats its last answer for a repeated INVITE; it is kept once.
  resend_add(a, *parse(response("200 OK", "t1", "2 INVITE")), "127.0.0.1", 5060);
  ASSERT_EQ(a.phone.resends.count(), 2);
  EXPECT_EQ(transport_resend_filter(a, *parse(request("CANCEL", "", "2 CANCEL"))), 0);
  ASSERT_EQ(a.phone.resends.count(), 1);
  EXPECT_EQ(a.phone.resends.first()->message->status_code, 200);
  EXPECT_EQ(transport_resend_filter(a, *parse(request("ACK", "t1", "2 ACK"))), 0);
  EXPECT_TRUE(a.phone.resends.empty());
  EXPECT_EQ(a.timers.size(), 0u);  // every repetition timer went with its item
}

TEST(Responses, ToTagIsAddedOnlyWhenAbsent) {
  auto with_tag = parse(response("200 OK", "mine", "2 BYE"));
  add_to_tag_once(*with_tag, "new");
  auto without = parse(response("200 OK", "", "2 OPTIONS"));
  add_to_tag_once(*without, "new");
  std::string a, b;
  ASSERT_EQ(osip_message_to_str(*with_tag, a), 0);
  ASSERT_EQ(osip_message_to_str(*without, b), 0);
  EXPECT_NE(a.find("tag=mine"), std::string::npos);
  EXPECT_EQ(a.find("tag=new"), std::string::npos);
  EXPECT_NE(b.find("tag=new"), std::string::npos);
}

class InfoBody : public line_test {};

TEST_F(InfoBody, FirstKeywordLineBecomesOnePortText) {
  connect();
  texts();  // what the link says on connecting
  const struct {
    std::string_view body, text;
  } cases[] = {
      {"Signal= 5\r\nDuration=160\r\n", "DTMF 5"},
      {"signal=\r\nSignal=7\r\n", "DTMF 7"},  // an empty value does not end the parse
      {"calling-number: 555\r\n", "SCRI 555 pending"},
      {"stop CallWaitingTone\r\n", "SCRI"},
      {"PTT=1", "PTT 1"},     // the first line counts without a line end
      {"x\r\nsignal=9", ""},  // a later line only with one
  };
  for (const auto& c : cases) {
    parse_sip_body(c.body, *the_line);
    const auto got = texts();
    if (c.text.empty())
      EXPECT_TRUE(got.empty()) << c.body;
    else
      EXPECT_EQ(got, std::vector<std::string>{std::string(c.text)}) << c.body;
  }
}

TEST(Headers, EventKindsAndMessageId) {
  const auto m = parse(
      "NOTIFY sip:200@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\n"
      "From: <sip:100@h>;tag=1\r\nTo: <sip:200@h>\r\nCall-ID: 1@h\r\nCSeq: 2 NOTIFY\r\n"
      "Event: refer;id=3\r\nMessage-ID: 77\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(get_header_byname(*m, "event"), 1);
  EXPECT_EQ(get_header_byname(*m, "subscription-state"), -1);
  EXPECT_EQ(get_mid(*m), "77");
  EXPECT_EQ(get_username_from_msg(*m), "100");
}

}  // namespace
}  // namespace sipua::testing
