#include "portd/sms/sms_commands.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "portd/sms/sim_exp.h"
#include "portd/sms/smsudps.h"
#include "tests/unit/portd/sms/sms_fixture.h"

namespace portd {
namespace {

using namespace std::chrono_literals;
using strings = std::vector<std::string>;

class ReceivedSms : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    client = sms_cli::create(port, 0, "127.0.0.1", server.port(), "dev", "pw", coding_7bit);
    ASSERT_TRUE(client);
    server.drain();
    set_sms_port(&port);
  }
  void TearDown() override {
    set_sms_port(nullptr);
    CoreTest::TearDown();
  }
  void receive(std::string sender, std::string text) {
    pdu record;
    record.sender = std::move(sender);
    record.text = std::move(text);
    handle_sms(port, client.get(), record);
  }
  // The text of the RECEIVE report that reached the server.
  std::string reported() {
    const auto all = server.drain();
    if (all.size() != 1) return "(" + std::to_string(all.size()) + " reports)";
    return all[0].substr(all[0].find(";msg:") + 5);
  }

  testing::fake_gsm_port port;
  testing::udp_peer server;
  std::unique_ptr<sms_cli> client;
};

TEST_F(ReceivedSms, InfoIsAnsweredToTheSender) {
  set("@version", "v2 ");
  set("@eth0_ip", "10.0.0.2");
  receive("+4917", "info please");
  ASSERT_EQ(port.pdus.size(), 1u);
  const std::string expected = "v2 LAN=10.0.0.2\nPC=\n";
  const auto ucs2 = utf8toucs2(expected, 140);
  EXPECT_EQ(to_hex(port.pdus[0].pdu),
            "001100049194710008"
            "00" +
                to_hex(bytes{static_cast<std::uint8_t>(ucs2->size())}) + to_hex(*ucs2));
  EXPECT_EQ(reported(), "info please");
}

TEST_F(ReceivedSms, ResetAndRebootNeedTheAdminPassword) {
  set("KEEP", "me");
  // An empty admin password matches nothing, not even an empty one.
  set("ADMIN_PASSWORD", "");
  receive("1", "RESET ");
  receive("1", "REBOOT ");
  advance(3s);
  EXPECT_EQ(port.device_reboots, 0);
  EXPECT_EQ(platform::getsyscfg("KEEP"), "me");
  server.drain();

  set("ADMIN_PASSWORD", "s3cret");
  receive("1", "reboot s3cre");
  receive("1", "REBOOT s3cret!");
  EXPECT_EQ(port.device_reboots, 0);
  receive("1", "REBOOT s3cret");
  EXPECT_EQ(port.device_reboots, 1);
  server.drain();

  receive("1", "reset:s3cret");
  // The password never reaches the server's report.
  EXPECT_EQ(reported(), "reset:***");
  EXPECT_EQ(platform::getsyscfg("KEEP"), std::nullopt);
  advance(1999ms);
  EXPECT_EQ(port.device_reboots, 1);
  advance(1ms);
  EXPECT_EQ(port.device_reboots, 2);
}

TEST_F(ReceivedSms, SmsDialModes) {
  set("SMS_MODE", "DIAL");
  set("SMS_PREFIX", "9");
  const struct {
    const char* mode;
    const char* sender;
    const char* text;
    strings texts;
  } cases[] = {
      {"3", "555", "123 ", {"hd", "9123*555"}},
      {"1", "+4917", "+(49)301#", {"PNUM +4917", "hd", "949301"}},
      {"2", "555", "*21#", {"hd", "9*21"}},
      {"0", "555", "123", {}},
      // Text or sender that is no dial string never becomes a port text.
      {"1", "555", "12\nhu 3", {}},
      {"1", "555", "RPID x1", {}},
      {"1", "Bank", "123", {}},
  };
  for (const auto& c : cases) {
    set("SMS_DIAL_ENABLE", c.mode);
    port.texts.clear();
    receive(c.sender, c.text);
    EXPECT_EQ(port.texts, c.texts) << c.mode << " " << c.text;
  }
  EXPECT_EQ(platform::getsyscfg("L1_T_FW_NUM_TO_PSTN"), "555");
  EXPECT_EQ(port.waits, 3);
  // Only an idle line dials.
  set("SMS_DIAL_ENABLE", "3");
  port.line.in_use = true;
  port.texts.clear();
  receive("555", "123");
  EXPECT_EQ(port.texts, strings{});
}

TEST_F(ReceivedSms, RelayToSip) {
  set("SMS_MODE", "RELAY");
  receive("555", "no target");
  EXPECT_EQ(port.texts, strings{});
  EXPECT_EQ(reported(), "no target");
  set("SMS_FW_NUM", "200");
  receive("+4917", "hi there");
  EXPECT_EQ(port.texts, strings{"MSG 200\n+4917\nhi there"});
}

class SimBudget : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    set_sms_port(&port);
    sim_charges_since_save = 0;
  }
  void TearDown() override {
    set_sms_port(nullptr);
    CoreTest::TearDown();
  }
  // A call placed from the VoIP side that lasts the given time.
  void call(std::chrono::milliseconds length, bool from_voip = true) {
    sim_exp* b = sim_exp_of(port.line);
    if (from_voip) sim_exp_voip_call(b);
    start_sim_exp_counting(b);
    advance(length);
    sim_exp_set(b);
  }
  testing::fake_gsm_port port;
};

TEST_F(SimBudget, ChargesInUnitsAndSurvivesARestart) {
  set("L1_SIM_EXP", "5");
  set("L1_SIM_EXP_UNIT", "60");
  sim_exp_init(port.line);
  ASSERT_NE(sim_exp_of(port.line), nullptr);
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN_M"), "5");
  call(61s);
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN"), "180");
  call(30s, false);  // received from the GSM side: not counted
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN"), "180");
  set("L1_SIM_EXP_UNIT", "");
  call(61s);
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN"), "119");
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN_M"), "1");

  // A restart starts from what is left.
  sim_exp_init(port.line);
  EXPECT_EQ(sim_exp_of(port.line)->budget, 119);
  EXPECT_FALSE(sim_exp_spent(port.line));
  call(400s);
  EXPECT_EQ(sim_exp_of(port.line)->budget, 0);
  EXPECT_TRUE(sim_exp_spent(port.line));
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN_M"), "0");

  // Reset: the full budget again, and a later restart agrees.
  sim_exp_reset(sim_exp_of(port.line));
  EXPECT_EQ(sim_exp_of(port.line)->budget, 300);
  sim_exp_init(port.line);
  EXPECT_EQ(sim_exp_of(port.line)->budget, 300);
}

TEST_F(SimBudget, LimitsAndOddValues) {
  sim_exp_init(port.line);
  EXPECT_EQ(sim_exp_of(port.line), nullptr);
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN_M"), "NO LIMIT");
  EXPECT_FALSE(sim_exp_spent(port.line));

  // A remainder gone negative is a spent budget, never a freed record or no limit.
  set("L1_SIM_EXP", "10");
  set("L1_SIM_REMAIN", "-30");
  sim_exp_init(port.line);
  ASSERT_NE(sim_exp_of(port.line), nullptr);
  EXPECT_TRUE(sim_exp_spent(port.line));

  // A limit lifted while the record stays is not charged down to 0.
  set("L1_SIM_REMAIN", "");
  sim_exp_init(port.line);
  ASSERT_EQ(platform::unsetsyscfg("L1_SIM_EXP"), 0);
  sim_exp_reset(sim_exp_of(port.line));
  call(10s);
  EXPECT_EQ(sim_exp_of(port.line)->budget, no_limit);
  EXPECT_FALSE(sim_exp_spent(port.line));
}

// A budget or remainder that is no number spends nothing: it blocks the calls, and says so. The
// unit and the warning threshold take their defaults. Each value is named once.
TEST_F(SimBudget, ValuesThatAreNoNumbersAreNamed) {
  ::testing::internal::CaptureStderr();
  set("L1_SIM_EXP", "ten");
  sim_exp_init(port.line);
  sim_exp_init(port.line);
  ASSERT_NE(sim_exp_of(port.line), nullptr);
  EXPECT_TRUE(sim_exp_spent(port.line));
  sim_exp_reset(sim_exp_of(port.line));
  EXPECT_TRUE(sim_exp_spent(port.line));
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN_M"), "0");

  set("L1_SIM_EXP", "10");
  set("L1_SIM_REMAIN", "lots");
  sim_exp_init(port.line);
  EXPECT_TRUE(sim_exp_spent(port.line));

  set("L1_SIM_REMAIN", "");
  set("L1_SIM_EXP_UNIT", "min");
  set("L1_SIM_STRP_TIME", "soon");
  set("L1_SIM_STRP_NUM", "5550100");
  sim_exp_init(port.line);
  call(61s);
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN"), "539");  // charged by the second
  advance(10s);
  EXPECT_EQ(port.pdus.size(), 1u) << "9 minutes left warn, as at the default of 10";

  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string blocked = ": the budget is spent and VoIP calls to the GSM line are refused\n";
  for (const std::string& line :
       {"L1_SIM_EXP \"ten\" is not a number" + blocked,
        "L1_SIM_REMAIN \"lots\" is not a number" + blocked,
        std::string("L1_SIM_EXP_UNIT \"min\" is not a number: using 1\n"),
        std::string("L1_SIM_STRP_TIME \"soon\" is not a number: using 10\n")}) {
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "named once: " << line << log;
  }
}

TEST_F(SimBudget, WarnsOnceBelowTheThreshold) {
  set("L1_SIM_EXP", "12");
  set("L1_SIM_ID", "simA");
  sim_exp_init(port.line);
  call(60s);  // 11 minutes left: above the default 10
  advance(11s);
  EXPECT_EQ(port.pdus.size(), 0u);
  call(60s);  // 10 left, no number yet: nothing sent, tried again next time
  advance(11s);
  EXPECT_EQ(port.pdus.size(), 0u);
  set("L1_SIM_STRP_NUM", "5550100");
  call(60s);
  advance(9s);
  EXPECT_EQ(port.pdus.size(), 0u);
  advance(1s);
  ASSERT_EQ(port.pdus.size(), 1u);
  const std::string text = "simA have 9 minutes to be expired!";
  EXPECT_EQ(to_hex(port.pdus[0].pdu).substr(26), to_hex(*utf8toucs2(text, 140)));
  call(60s);
  advance(11s);
  EXPECT_EQ(port.pdus.size(), 1u);
}

}  // namespace
}  // namespace portd
