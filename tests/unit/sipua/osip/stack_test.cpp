#include "sipua/osip-additions/stack.h"

#include <osip2/osip_time.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/settings.h"

namespace sipua {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view invite_text =
    "INVITE sip:12#3@example.org SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\r\n"
    "Content-Type: application/sdp\r\n"
    "Allow: INVITE\r\n"
    "Route: <sip:10.0.0.9;lr>\r\n"
    "From: <sip:100@example.org>;tag=11\r\n"
    "To: <sip:200@example.org>\r\n"
    "User-Agent: test\r\n"
    "Call-ID: 7@10.0.0.2\r\n"
    "CSeq: 2 INVITE\r\n"
    "Contact: <sip:100@10.0.0.2>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Length: 6\r\n"
    "\r\n"
    "v=%23\n";

message_ptr parse(std::string_view text) {
  osip_message_t* m = nullptr;
  if (osip_message_parse2(m, text) != 0) return nullptr;
  return message_ptr(m);
}

std::vector<std::string> header_names(const std::string& text) {
  std::vector<std::string> names;
  const std::size_t end = text.find("\r\n\r\n");
  for (std::size_t at = text.find("\r\n") + 2; at < end + 2;) {
    const std::size_t eol = text.find("\r\n", at);
    names.push_back(text.substr(at, text.find(':', at) - at));
    at = eol + 2;
  }
  return names;
}

TEST(Serialise, HeadersInOrderAndRouteLeftOutOnlyWhenAsked) {
  message_ptr m = parse(invite_text);
  ASSERT_TRUE(m);
  std::string text;
  ASSERT_EQ(osip_message_to_str_route(*m, text, false), 0);
  const std::vector<std::string> expected = {
      "Via",     "Route",      "From",         "To",    "Call-ID",      "CSeq",
      "Contact", "User-agent", "Max-forwards", "Allow", "Content-Type", "Content-Length"};
  EXPECT_EQ(header_names(text), expected) << text;
  EXPECT_NE(text.find("Content-Length:     6\r\n\r\nv=%23\n"), std::string::npos) << text;
  EXPECT_NE(text.find("INVITE sip:12%233@"), std::string::npos) << "escaped by default";

  ASSERT_EQ(osip_message_to_str_route(*m, text, true), 0);
  EXPECT_EQ(text.find("Route"), std::string::npos);
  ASSERT_EQ(osip_message_to_str(*m, text), 0);
  EXPECT_NE(text.find("Route: <sip:10.0.0.9;lr>"), std::string::npos) << "the routes were kept";

  osip_message_t no_from{};
  EXPECT_EQ(osip_message_to_str_route(no_from, text, false), -1);
}

TEST(Serialise, PoundLiteralOnceSetButNotInTheBody) {
  // The setting cannot be cleared, so it is tried in a child of its own.
  EXPECT_EXIT(
      {
        set_osip_pound_as_alphanum(true);
        message_ptr m = parse(invite_text);
        std::string text;
        const bool ok = m && osip_message_to_str(*m, text) == 0 &&
                        text.find("INVITE sip:12#3@") == 0 && text.find("v=%23") != text.npos &&
                        osip_is_alphanum('#');
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(osip_is_alphanum('#'));
  EXPECT_TRUE(osip_is_alphanum('z'));
  EXPECT_FALSE(osip_is_alphanum('%'));
}

TEST(Serialise, BinaryBodyIsCarriedWhole) {
  message_ptr m = parse(
      "INFO sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK2\r\nFrom: "
      "<sip:a@b>;tag=1\r\n"
      "To: <sip:c@b>\r\nCall-ID: 1@b\r\nCSeq: 3 INFO\r\n\r\n");
  ASSERT_TRUE(m);
  const char event[] = {0, 10, 0, static_cast<char>(0xa0)};
  ASSERT_EQ(osip_message_set_body2(*m, event), 0);
  std::string text;
  ASSERT_EQ(osip_message_to_str(*m, text), 0);
  const std::size_t head = text.find("\r\n\r\n") + 4;
  ASSERT_EQ(text.size(), head + 4);
  EXPECT_EQ(text.substr(head), std::string(event, 4));
  EXPECT_NE(text.find("Content-Length:     4\r\n"), std::string::npos) << text;
}

TEST(Serialise, ATelephoneEventIsWholeAlsoWhenSentAgain) {
  message_ptr m = parse(
      "INFO sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK2\r\nFrom: "
      "<sip:a@b>;tag=1\r\n"
      "To: <sip:c@b>\r\nCall-ID: 1@b\r\nCSeq: 3 INFO\r\n\r\n");
  ASSERT_TRUE(m);
  std::string text;
  EXPECT_EQ(osip_message_to_str2(*m, text), -1);  // no event to carry
  const char digit_zero[] = {0, 0, 0, static_cast<char>(0xa0)};
  ASSERT_EQ(osip_message_set_body2(*m, digit_zero), 0);
  osip_message_set_content_length(m.get(), "4");
  for (int send = 0; send < 2; ++send) {  // the stack's second send reads its kept text
    ASSERT_EQ(osip_message_to_str2(*m, text), 0);
    const std::size_t head = text.find("\r\n\r\n") + 4;
    ASSERT_EQ(text.size(), head + 4) << send;
    EXPECT_EQ(text.substr(head), std::string(digit_zero, 4));
    EXPECT_NE(text.find("Content-Length:     4\r\n"), std::string::npos) << text;
  }
}

TEST(Parse, RejectsMessagesWithoutTheHeadersEveryHandlerReads) {
  const std::string via = "Via: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK3\r\n";
  const std::string from = "From: <sip:a@b>;tag=1\r\n", to = "To: <sip:c@b>\r\n";
  const std::string id = "Call-ID: 9@b\r\n", cseq = "CSeq: 1 OPTIONS\r\n";
  const std::string start = "OPTIONS sip:c@b SIP/2.0\r\n";
  const struct {
    std::string text;
    bool good;
  } cases[] = {
      {start + via + from + to + id + cseq + "\r\n", true},
      {"SIP/2.0 200 OK\r\n" + via + from + to + id + cseq + "\r\n", true},
      {start + from + to + id + cseq + "\r\n", false},
      {start + via + to + id + cseq + "\r\n", false},
      {start + via + from + id + cseq + "\r\n", false},
      {start + via + from + to + cseq + "\r\n", false},
      {start + via + from + to + id + "\r\n", false},
      {"SIP/2.0 200 OK\r\n" + from + to + id + cseq + "\r\n", false},
      {"", false},
      {std::string("\x01\x01\x00\x08", 4), false},
      {"garbage\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    osip_message_t* m = nullptr;
    EXPECT_EQ(osip_message_parse2(m, c.text), c.good ? 0 : -1) << c.text;
    EXPECT_EQ(m != nullptr, c.good);
    if (m) osip_message_free(m);
  }
}

TEST(Parse, AddsAContentLengthAndReplacesAMessagePassedIn) {
  osip_message_t* m = nullptr;
  ASSERT_EQ(osip_message_parse2(m, invite_text), 0);
  ASSERT_EQ(
      osip_message_parse2(m,
                          "OPTIONS sip:c@b SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK\r\n"
                          "From: <sip:a@b>;tag=1\r\nTo: <sip:c@b>\r\nCall-ID: 9@b\r\n"
                          "CSeq: 1 OPTIONS\r\n\r\n"),
      0);
  message_ptr owned(m);
  ASSERT_NE(m->content_length, nullptr);
  EXPECT_STREQ(m->content_length->value, "0");
}

class Transactions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(osip_init(&stack_), 0);
    osip_set_cb_send_message(stack_, &Transactions::sent);
    set_osip_timer_value(200ms, 2000ms, 0ms, 0ms);
    lengths().clear();
  }
  void TearDown() override {
    for (osip_transaction_t* t : made_) {
      osip_remove_transaction(stack_, t);
      osip_transaction_free(t);
    }
    osip_release(stack_);
    set_osip_timer_value(500ms, 4000ms, 0ms, 0ms);
  }
  static std::vector<int>& lengths() {
    static std::vector<int> seen;
    return seen;
  }
  // The send callback's duty: our timer E in place of the stack's.
  static int sent(osip_transaction_t* t, osip_message_t*, char*, int, int) {
    osip_nict_adjust_timer_e(*t);
    lengths().push_back(t->nict_context->timer_e_length);
    return 0;
  }
  osip_transaction_t* start(std::string_view text, osip_fsm_type_t type) {
    osip_message_t* m = parse(text).release();
    osip_transaction_t* t = nullptr;
    EXPECT_EQ(osip_transaction_init(&t, type, stack_, m), 0);
    apply_osip_timers(*t);
    made_.push_back(t);
    osip_event_t* event = osip_new_outgoing_sipmessage(m);
    event->transactionid = t->transactionid;
    osip_transaction_add_event(t, event);
    return t;
  }
  // Makes timer E due now and lets the stack act on it.
  void fire_timer_e(osip_transaction_t* t) {
    osip_gettimeofday(&t->nict_context->timer_e_start, nullptr);
    t->nict_context->timer_e_start.tv_sec -= 1;
    osip_timers_nict_execute(stack_);
    osip_nict_execute(stack_);
  }
  osip_t* stack_ = nullptr;
  std::vector<osip_transaction_t*> made_;
};

constexpr std::string_view options_text =
    "OPTIONS sip:c@b SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK77\r\n"
    "From: <sip:a@b>;tag=1\r\nTo: <sip:c@b>\r\nCall-ID: 9@b\r\nCSeq: 2 OPTIONS\r\n\r\n";

TEST_F(Transactions, NonInviteRetransmitsAtT1DoublingToT2ThenFourSecondsOnceProceeding) {
  osip_transaction_t* t = start(options_text, NICT);
  EXPECT_EQ(osip_next_timeout(*stack_, 5000), 0) << "an event is queued";
  osip_nict_execute(stack_);
  for (int i = 0; i < 5; ++i) fire_timer_e(t);
  EXPECT_EQ(lengths(), (std::vector<int>{200, 400, 800, 1600, 2000, 2000}));

  constexpr std::string_view trying_text =
      "SIP/2.0 100 Trying\r\nVia: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bK77\r\n"
      "From: <sip:a@b>;tag=1\r\nTo: <sip:c@b>\r\nCall-ID: 9@b\r\nCSeq: 2 OPTIONS\r\n\r\n";
  osip_event_t* trying = osip_parse(trying_text.data(), trying_text.size());
  ASSERT_NE(trying, nullptr);
  ASSERT_EQ(osip_find_transaction_and_add_event(stack_, trying), 0);
  osip_nict_execute(stack_);
  fire_timer_e(t);
  EXPECT_EQ(lengths().back(), 4000);
  EXPECT_EQ(t->nict_context->timer_f_length, 32000);
}

TEST_F(Transactions, InviteTimersFromTheSettings) {
  set_osip_timer_value(0ms, 0ms, 0ms, 10000ms);
  std::string text(invite_text);
  osip_transaction_t* t = start(text, ICT);
  EXPECT_EQ(t->ict_context->timer_a_length, 200);
  EXPECT_EQ(t->ict_context->timer_b_length, 10000);
  EXPECT_EQ(t->ict_context->timer_d_length, 32000);
  set_osip_timer_value(0ms, 0ms, 0ms, 32000ms);
}

TEST_F(Transactions, IdleStackWaitsNoLongerThanTheCap) {
  EXPECT_EQ(osip_next_timeout(*stack_, 1500), 1500);
}

TEST(StrNCmp, NeedsThePatternInBoth) {
  EXPECT_EQ(str_n_cmp("G729a/8000", "G729/8000", "729"), 1);
  EXPECT_EQ(str_n_cmp("G729a/8000", "PCMU/8000", "729"), 0);
  EXPECT_EQ(str_n_cmp({}, "729", "729"), 0);
}

}  // namespace
}  // namespace sipua
