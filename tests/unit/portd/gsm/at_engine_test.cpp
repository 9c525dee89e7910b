// The AT engine: the builders that refuse outside text, the queue's pacing and its wait, the SMS
// as one command, and the cutting of serial input into lines.
#include "portd/gsm/at_engine.h"

#include <gtest/gtest.h>

#include "tests/unit/portd/gsm/gsm_fixture.h"

namespace portd::testing {
namespace {

using std::chrono::milliseconds;

TEST(AtBuilders, RefuseWhatWouldChangeTheCommand) {
  const struct {
    std::string_view number;
    std::optional<std::string> dial;
  } dials[] = {{"+4930123*#", "ATD+4930123*#;"},
               {"12,34pW5ABCD", "ATD12,34pW5ABCD;"},
               {"1;\rAT+CFUN=0", std::nullopt},
               {"1%3B", std::nullopt},
               {"", std::nullopt},
               {"12 34", std::nullopt},
               {std::string(at::dial_max + 1, '1'), std::nullopt}};
  for (const auto& c : dials) EXPECT_EQ(at::dial(c.number), c.dial) << c.number;

  EXPECT_EQ(at::ussd_dial("*100#"), "AT+USSD=*100#");
  EXPECT_EQ(at::ussd_dial("*100#\r"), std::nullopt);
  EXPECT_EQ(at::tone('5'), "AT+VTS=5");
  EXPECT_EQ(at::tone(';'), std::nullopt);
  EXPECT_EQ(at::tone('\r'), std::nullopt);
  EXPECT_EQ(at::call_forward(2, 3, "+4930", 20), "AT+CCFC=2,3,\"+4930\",145,7,\"\",128,20");
  EXPECT_EQ(at::call_forward(2, 3, "4930", 0), "AT+CCFC=2,3,\"4930\"");
  EXPECT_EQ(at::call_forward(0, 4, "", 0), "AT+CCFC=0,4");
  EXPECT_EQ(at::call_forward(0, 3, "49\",\"1", 0), std::nullopt);
  EXPECT_EQ(at::call_forward(0, 3, "++49", 0), std::nullopt);
  EXPECT_EQ(at::ussd_request("*100#"), "AT+CUSD=1,\"*100#\"");
  for (std::string_view bad : {"a\"b", "a\\b", "a\rb", "a\x1a"})
    EXPECT_EQ(at::ussd_request(bad), std::nullopt) << bad;
  EXPECT_EQ(at::imei_write("356938035643809"), "AT+EGMR=1,7,\"356938035643809\"");
  EXPECT_EQ(at::imei_write("35693803564380x"), std::nullopt);
  EXPECT_TRUE(at::is_ussd("#21#"));
  EXPECT_FALSE(at::is_ussd("#21"));
}

class AtQueue : public GsmTest {
 protected:
  void SetUp() override {
    GsmTest::SetUp();
    registered_port();
  }
};

TEST_F(AtQueue, PacesCommandsByTheDelayOfTheOneBefore) {
  ASSERT_EQ(gsm_push_cmd("AT+A", 500), 0);
  ASSERT_EQ(gsm_push_cmd("AT+B", 1000), 0);
  ASSERT_EQ(gsm_push_cmd("AT+C", 1000), 0);
  advance(milliseconds(1000));
  EXPECT_EQ(lines(), std::vector<std::string>{"AT+A"});
  advance(milliseconds(500));
  EXPECT_EQ(lines(), std::vector<std::string>{"AT+B"});
  advance(milliseconds(900));
  EXPECT_TRUE(lines().empty());
  advance(milliseconds(100));
  EXPECT_EQ(lines(), std::vector<std::string>{"AT+C"});
  // Delay 0 jumps the queue.
  gsm_push_cmd("AT+D", 1000);
  gsm_push_cmd("AT+E", 1000);
  gsm_push_cmd("ATH", delay_head);
  advance(milliseconds(1000));
  EXPECT_EQ(lines(), std::vector<std::string>{"ATH"});
}

TEST_F(AtQueue, RefusesLineBreaksAndControlBytesInsideACommand) {
  for (std::string_view bad : {"AT\r+CFUN=0", "AT\n", "AT\x1a", "AT\x1b", ""})
    EXPECT_EQ(gsm_push_cmd(bad, delay_default), -1);
  EXPECT_EQ(gsm_push_cmd("AT" + std::string(command_max, 'A'), delay_default), -1);
  EXPECT_TRUE(channel->gsm->queue.empty());
}

TEST_F(AtQueue, AWaitHoldsTheQueueUntilItsAnswerOrAnErrorOrFiftyFiveSeconds) {
  set_call_wait(*channel->gsm, 2);
  gsm_push_cmd("ATH", delay_default);
  advance(milliseconds(1000));
  EXPECT_EQ(lines(), std::vector<std::string>{"AT+CCWA=1,2"});
  advance(milliseconds(5000));
  EXPECT_TRUE(lines().empty());
  reply("+CCWA: 1,1");
  advance(milliseconds(1000));
  EXPECT_EQ(lines(), std::vector<std::string>{"ATH"});

  // The network refuses the query: the queue moves on at once, not after 55 s.
  set_call_wait(*channel->gsm, 2);
  gsm_push_cmd("ATH", delay_default);
  advance(milliseconds(2000));
  lines();
  reply("+CME ERROR: 30");
  advance(milliseconds(1000));
  EXPECT_EQ(lines(), std::vector<std::string>{"ATH"});

  // No answer at all.
  set_call_forward(*channel->gsm, 1, 2, {}, 0);
  gsm_push_cmd("ATH", delay_default);
  advance(milliseconds(2000));
  lines();
  advance(milliseconds(52000));
  EXPECT_TRUE(lines().empty());
  advance(milliseconds(2000));
  EXPECT_EQ(lines(), std::vector<std::string>{"ATH"});
}

struct sms_result {
  std::vector<int> statuses;
};

TEST_F(AtQueue, AnSmsGoesOutWholeAndItsResultGoesToItsSender) {
  const std::uint8_t pdu[] = {0x00, 0x11, 0x00, 0x0B};
  auto result = std::make_shared<sms_result>();
  const auto done = [result](int status) { result->statuses.push_back(status); };
  ASSERT_EQ(send_sms_pdu(*channel->gsm, pdu, done), 0);
  gsm_push_cmd("AT+CSQ", delay_default);
  advance(milliseconds(1000));
  EXPECT_EQ(lines(), std::vector<std::string>{"AT+CMGS=3"});
  advance(milliseconds(500));
  EXPECT_EQ(lines(), std::vector<std::string>{"0011000B"});  // nothing between the two
  reply("AT+CMGS=3\r");
  reply("> 0011000B");
  reply("+CMGS: 7");
  EXPECT_EQ(result->statuses, std::vector<int>{0});
  advance(milliseconds(1000));
  EXPECT_EQ(lines(), std::vector<std::string>{"AT+CSQ"});

  // Refused twice, then taken: written three times, one result.
  result->statuses.clear();
  send_sms_pdu(*channel->gsm, pdu, done);
  int writes = 0;
  for (std::string_view answer : {"+CMS ERROR: 38", "+CMS ERROR: 38", "OK"}) {
    advance(milliseconds(1500));
    for (const auto& line : lines()) writes += line == "0011000B";
    reply("AT+CMGS=3");
    reply(answer);
  }
  EXPECT_EQ(writes, 3);
  EXPECT_EQ(result->statuses, std::vector<int>{0});

  // Error 28 is final at once; plain errors give 500 after the third try.
  result->statuses.clear();
  send_sms_pdu(*channel->gsm, pdu, done);
  advance(milliseconds(1500));
  reply("+CMS ERROR: 28");
  EXPECT_EQ(result->statuses, std::vector<int>{28});
  result->statuses.clear();
  send_sms_pdu(*channel->gsm, pdu, done);
  for (int i = 0; i < 3; ++i) {
    advance(milliseconds(1500));
    reply("ERROR");
  }
  EXPECT_EQ(result->statuses, std::vector<int>{500});

  // A module that never answers.
  result->statuses.clear();
  send_sms_pdu(*channel->gsm, pdu, done);
  advance(milliseconds(57000));
  EXPECT_EQ(result->statuses, std::vector<int>{500});
}

class ussd_recorder : public gsm_sms_client {
 public:
  explicit ussd_recorder(std::vector<std::string>& seen) : seen_(seen) {}
  void ussd_report(std::string_view line) override { seen_.emplace_back(line); }

 private:
  std::vector<std::string>& seen_;
};

TEST_F(AtQueue, AUssdRequestWithoutAnswerIsReportedFailed) {
  std::vector<std::string> seen;
  channel->gsm->sms_cli = std::make_unique<ussd_recorder>(seen);
  gsm_push_cmd2(*at::ussd_request("*100#"), delay_default, "+CUSD:", term_cr);
  advance(milliseconds(1000));
  reply("+CUSD: 0,\"Balance\",15");
  EXPECT_EQ(seen, std::vector<std::string>{"+CUSD: 0,\"Balance\",15"});
  gsm_push_cmd2(*at::ussd_request("*100#"), delay_default, "+CUSD:", term_cr);
  advance(milliseconds(57000));
  EXPECT_EQ(seen.back(), ",\"USSD send failed!\",15");
  EXPECT_TRUE(channel->gsm->awaited.empty());
}

TEST_F(AtQueue, DialsOnlyNumbersAndEndsTheCallOfARefusedOne) {
  EXPECT_EQ(gsm_atd(*channel->gsm, "1;\rAT+CFUN=0"), -1);
  EXPECT_TRUE(channel->gsm->queue.empty());
  EXPECT_EQ(gsm_atd(*channel->gsm, "*100#"), 0);
  EXPECT_EQ(gsm_atd(*channel->gsm, "#21"), 0);
  advance(milliseconds(3000));
  EXPECT_EQ(lines(), (std::vector<std::string>{"AT+USSD=*100#", "ATD#21;"}));
}

TEST(TtyLines, GivesTheSameLinesHoweverTheInputIsSplit) {
  const std::string input = "\r\n+CREG: 0,1\r\n\r\nOK\r\nAT+CMGS=3\r\r\n> ";
  const std::vector<std::string> whole = [&] {
    tty_lines cutter;
    auto out = cutter.feed(input);
    for (auto& line : cutter.feed("\r\n")) out.push_back(line);
    return out;
  }();
  EXPECT_EQ(whole, (std::vector<std::string>{"\r", "+CREG: 0,1\r", "\r", "OK\r", "AT+CMGS=3\r\r",
                                             "> \r"}));
  for (std::size_t size = 1; size <= 5; ++size) {
    tty_lines cutter;
    std::vector<std::string> got;
    const std::string all = input + "\r\n";
    for (std::size_t at = 0; at < all.size(); at += size)
      for (auto& line : cutter.feed(std::string_view(all).substr(at, size))) got.push_back(line);
    // A chunk that ends in a line feed hands its whole text over; the lines are the same.
    std::string joined_whole, joined_got;
    for (auto& l : whole) joined_whole += l + "|";
    for (auto& l : got) joined_got += l + "|";
    EXPECT_EQ(joined_got, joined_whole) << size;
  }
}

}  // namespace
}  // namespace portd::testing
