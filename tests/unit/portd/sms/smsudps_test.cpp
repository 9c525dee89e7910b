#include "portd/sms/smsudps.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "portd/sms/sim_exp.h"
#include "tests/unit/portd/sms/sms_fixture.h"

namespace portd {
namespace {

using namespace std::chrono_literals;

class SmsServer : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    client = sms_cli::create(port, 0, "127.0.0.1", server.port(), "dev7", "pw", coding_7bit);
    ASSERT_TRUE(client);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(client->fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
    client_port = ntohs(local.sin_port);
    registration = server.next();
  }

  // The server's command, served, and every datagram that came back.
  std::vector<std::string> ask(std::string_view command) {
    server.send(client_port, command);
    client->receive();
    return server.drain();
  }
  std::string one(std::string_view command) {
    const auto got = ask(command);
    return got.size() == 1 ? got[0] : "(" + std::to_string(got.size()) + " replies)";
  }

  testing::fake_gsm_port port;
  testing::udp_peer server;
  std::unique_ptr<sms_cli> client;
  std::uint16_t client_port = 0;
  std::optional<std::string> registration;
};

TEST_F(SmsServer, RegistersAndResendsReportsUntilAcknowledged) {
  EXPECT_EQ(registration, "req:1;id:dev7;pass:pw;state_fxo:;gsm_state:;fxo_id:;");
  const int first_id = client->report_counter - 1;

  client->new_recv("+4917", "hello");
  const std::string receive =
      "RECEIVE:" + std::to_string(first_id) + ";id:dev7;password:pw;srcnum:+4917;msg:hello";
  EXPECT_EQ(server.drain(), std::vector<std::string>{receive});
  client->emit_gsm_state("ACTIVE");
  EXPECT_EQ(server.drain(),
            std::vector<std::string>{"STATE:" + std::to_string(first_id - 1) +
                                     ";id:dev7;password:pw;gsm_remain_state:ACTIVE"});
  // The server acknowledges the state (whatever its status word says) but not the SMS.
  EXPECT_EQ(ask("STATE " + std::to_string(first_id - 1) + " FAIL"), std::vector<std::string>{});

  std::vector<std::string> resent;
  for (int second = 1; second <= 15; ++second) {
    advance(1s);
    for (const auto& d : server.drain())
      if (!d.starts_with("req:")) resent.push_back(std::to_string(second) + " " + d.substr(0, 7));
  }
  // Sent at 0, 3, 6 and 9 s, dropped at 12 s.
  EXPECT_EQ(resent, (std::vector<std::string>{"3 RECEIVE", "6 RECEIVE", "9 RECEIVE"}));
  EXPECT_TRUE(client->reports.empty());

  client->emit_gsm_record(2, "5551234");
  EXPECT_EQ(server.drain().size(), 1u);
  advance(5s);
  EXPECT_EQ(server.drain().size(), 1u);
  EXPECT_EQ(ask("RECORD " + std::to_string(client->reports.front().id) + " OK").size(), 0u);
  advance(9s);
  EXPECT_EQ(server.drain().size(), 0u);

  advance(1s);  // the registration every 30 s
  EXPECT_EQ(server.drain(),
            std::vector<std::string>{"req:2;id:dev7;pass:pw;state_fxo:;gsm_state:;fxo_id:;"});
}

TEST_F(SmsServer, ServesOnlyTheServersAddress) {
  testing::udp_peer stranger("127.0.0.2");
  stranger.send(client_port, "svr_reboot_dev 1 pw");
  client->receive();
  EXPECT_EQ(port.device_reboots, 0);
  EXPECT_EQ(stranger.drain().size(), 0u);
  // From another port of the server's address it is served.
  testing::udp_peer other_port;
  other_port.send(client_port, "svr_reboot_dev 2 pw");
  client->receive();
  EXPECT_EQ(other_port.drain(), std::vector<std::string>{"svr_reboot_dev 2 ok"});
  EXPECT_EQ(port.device_reboots, 1);
}

TEST_F(SmsServer, LineCommandsAndTheirPasswords) {
  set("GSM_NUMBER", "5550100");
  set("L1_SIM_EXP", "30");
  set("L1_SIM_REMAIN_M", "12");
  set("LINE1_STATE", "IDLE");
  const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"GSM 1 pw",
       "GSM:1;get_gsm_num:5550100;get_exp_time:30;get_remain_time:12;"
       "get_gsm_state:IDLE"},
      {"GSM 2 pwx", "GSMERROR 2 PasswordError"},
      {"get_gsm_num 3 pw", "get_gsm_num 3 5550100"},
      {"get_gsm_num 4 p", "ERROR 4 PasswordError"},
      {"get_exp_time 5 pw", "get_exp_time 5 30"},
      {"get_remain_time 6 pw", "get_remain_time 6 12"},
      {"get_gsm_state 7 pw", "get_remain_time 7 IDLE"},
      {"svr_drop_call 8 pw", "scr_drop_call 8 ok"},
      {"svr_reboot_module 9 pw", "svr_reboot_module 9 ok"},
      {"set_gsm_num 10 5550199 PW", "ERROR 10 5550199 PasswordError"},
      {"set_gsm_num 11 5550199 pw", "set_gsm_num 11 5550199 ok"},
      {"set_exp_time 12 60 pw", "set_exp_time 12 60 ok"},
      {"reset_remain_time 13 pw", "reset_remain_time 13 ok"},
      {"USSD 14 bad *100#", "USSDERROR 14 PasswordError"},
      {"CW 15 bad 1 1", "ERROR 15 PasswordError"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.command), c.reply) << c.command;
  EXPECT_EQ(platform::getsyscfg("GSM_NUMBER"), "5550199");
  EXPECT_EQ(port.drops, 1);
  EXPECT_EQ(port.module_reboots, 1);
  // The new budget of 60 minutes is in force and whole again after the reset.
  ASSERT_NE(sim_exp_of(port.line), nullptr);
  EXPECT_EQ(sim_exp_of(port.line)->budget, 3600);
  EXPECT_EQ(platform::getsyscfg("L1_SIM_REMAIN_M"), "60");
  // The older state key serves when the line's own is missing.
  ASSERT_EQ(platform::unsetsyscfg("LINE1_STATE"), 0);
  set("LINE_STATE", "BUSY");
  EXPECT_EQ(one("get_gsm_state 16 pw"), "get_remain_time 16 BUSY");
  EXPECT_EQ(ask("unknown 17 pw").size(), 0u);
}

TEST_F(SmsServer, AWrongPasswordIsRefusedAndNothingIsDone) {
  const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"USSDEXIT 1 bad", "USSDERROR 1 PasswordError"},
      {"CF 2 bad 0 3 5550100 0", "ERROR 2 PasswordError"},
      {"set_exp_time 3 60 bad", "ERROR 3 PasswordError"},
      {"get_exp_time 4 bad", "ERROR 4 PasswordError"},
      {"get_remain_time 5 bad", "ERROR 5 PasswordError"},
      {"reset_remain_time 6 bad", "ERROR 6 PasswordError"},
      {"get_gsm_state 7 bad", "ERROR 7 PasswordError"},
      {"svr_drop_call 8 bad", "ERROR 8 PasswordError"},
      {"svr_reboot_module 9 bad", "ERROR 9 PasswordError"},
      {"svr_reboot_dev 10", "ERROR 10 PasswordError"},
      {"set_gsm_num 11 5550199", "ERROR 11 5550199 PasswordError"},
      {"GSM 12", "GSMERROR 12 PasswordError"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.command), c.reply) << c.command;
  // An end of the dialogue whose id is not above the last is not carried out either.
  EXPECT_EQ(ask("USSDEXIT 0 pw").size(), 0u);
  EXPECT_EQ(port.ussd_ends, 0);
  EXPECT_EQ(port.services, std::vector<std::string>{});
  EXPECT_EQ(port.drops + port.module_reboots + port.device_reboots, 0);
  EXPECT_EQ(platform::getsyscfg("L1_SIM_EXP"), std::nullopt);
  EXPECT_EQ(platform::getsyscfg("GSM_NUMBER"), std::nullopt);
}

TEST_F(SmsServer, RestartsAreAnsweredBeforeTheyHappen) {
  std::vector<std::string> heard;
  port.on_reboot = [&] { heard = server.drain(); };
  const std::pair<const char*, const char*> cases[] = {
      {"svr_reboot_module 3 pw", "svr_reboot_module 3 ok"},
      {"svr_reboot_dev 4 pw", "svr_reboot_dev 4 ok"}};
  for (const auto& [command, reply] : cases) {
    server.send(client_port, command);
    client->receive();
    EXPECT_EQ(heard, std::vector<std::string>{reply}) << command;
  }
  EXPECT_EQ(port.module_reboots, 1);
  EXPECT_EQ(port.device_reboots, 1);
}

TEST_F(SmsServer, UssdAndCallServices) {
  EXPECT_EQ(ask("USSD 5 pw *100#").size(), 0u);
  EXPECT_EQ(port.ussd, std::vector<std::string>{"*100#"});
  // While busy a newer request is neither served nor answered.
  EXPECT_EQ(ask("USSD 6 pw *101#").size(), 0u);
  EXPECT_EQ(port.ussd.size(), 1u);
  client->report_ussd("+CUSD: 0,\"00420061006C\",72\r");
  EXPECT_EQ(server.drain(), std::vector<std::string>{"USSD 5 Bal"});
  // The same id again is answered from memory; a plain-text answer is taken as it stands.
  EXPECT_EQ(one("USSD 5 pw *100#"), "USSD 5 Bal");
  ask("USSD 7 pw *102#");
  client->report_ussd("+CUSD: 1,\"Top up: 1\",0");
  EXPECT_EQ(server.drain(), std::vector<std::string>{"USSD 7 Top up: 1"});
  client->report_ussd(",\"USSD send failed!\",15");
  EXPECT_EQ(server.drain(), std::vector<std::string>{"USSD 7 USSD send failed!"});

  EXPECT_EQ(ask("USSDEXIT 8 pw").size(), 0u);
  EXPECT_EQ(port.ussd_ends, 1);
  client->report_ussd("OK");
  EXPECT_EQ(server.drain(), std::vector<std::string>{"USSDEXIT 8"});
  // The dialogue ends by itself 300 s after the last new request.
  ask("USSD 9 pw *103#");
  client->report_ussd("+CUSD: 0,\"x\",0");
  server.drain();
  advance(300s);
  EXPECT_EQ(port.ussd_ends, 2);

  // Call services: the same id may repeat, a lower one is ignored; the result goes back once.
  ask("CF 10 pw 2 3 +4930123 20");
  ask("CW 10 pw 1 0");
  ask("CW 9 pw 0 0");
  EXPECT_EQ(port.services, (std::vector<std::string>{"CF 2 3 +4930123 20", "CW 1"}));
  client->report_call_service("CWOK 10");
  client->report_call_service("CWOK 10");
  EXPECT_EQ(server.drain(), std::vector<std::string>{"CWOK 10"});
}

TEST_F(SmsServer, ARefusedForwardNumberIsAnsweredAtOnce) {
  // The AT builder refuses what is no telephone number: the server hears so now, and the
  // module's next result, which belongs to some other command, is not taken for this one.
  for (const char* number : {"555;ATD1", "12\"3", "+"}) {
    const std::string command = std::string("CF 20 pw 0 3 ") + number + " 0";
    EXPECT_EQ(one(command), "CFERROR 20") << number;
    client->report_call_service("CWOK 20");
    EXPECT_EQ(server.drain(), std::vector<std::string>{}) << number;
  }
  EXPECT_EQ(port.services, std::vector<std::string>{});
  // A number the builder takes is carried out and its result awaited.
  EXPECT_EQ(ask("CF 21 pw 0 3 5550100 0").size(), 0u);
  client->report_call_service("CFOK 21");
  EXPECT_EQ(server.drain(), std::vector<std::string>{"CFOK 21"});
}

TEST_F(SmsServer, AnswersToTheRequesterAreLoggedAsSuch) {
  // A broadcast address refuses a socket without the broadcast option, so the send fails.
  ask("USSD 30 pw *100#");
  sockaddr_in refused{};
  refused.sin_family = AF_INET;
  refused.sin_port = htons(9);
  refused.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  client->ussd.requester = refused;
  gsm_debug = true;
  ::testing::internal::CaptureStderr();
  client->report_ussd("+CUSD: 0,\"Bal 5\",0");
  client->report_ussd("OK");
  client->ussd.report_pending = true;
  client->report_call_service("CWOK 30");
  const std::string log = ::testing::internal::GetCapturedStderr();
  gsm_debug = false;
  EXPECT_NE(log.find("sendto :USSD 30 Bal 5\n"), std::string::npos) << log;
  const std::string failure = "sendto error:Permission denied\n";
  std::size_t failures = 0;
  for (auto at = log.find(failure); at != std::string::npos; at = log.find(failure, at + 1))
    ++failures;
  EXPECT_EQ(failures, 3u) << log;  // the answer, the end of the dialogue, the result
}

TEST_F(SmsServer, PasswordsNeverReachTheLogCopy) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"USSD 5 secret *100#", "USSD 5 *** *100#"},
      {"set_gsm_num 1 555 secret", "set_gsm_num 1 555 ***"},
      {"PASSWORD 3 secret\n", "PASSWORD 3 ***\n"},
      {"req:1;id:d;pass:secret;state_fxo:;", "req:1;id:d;pass:***;state_fxo:;"},
      {"RECEIVE:9;id:d;password:secret;srcnum:1;msg:x",
       "RECEIVE:9;id:d;password:***;srcnum:1;msg:x"},
      {"MSG 1 0 text", "MSG 1 0 text"},
      // The client's own password, wherever words are split otherwise or the command is unknown.
      {"set_gsm_num 1 555\r\nx y pw", "set_gsm_num 1 555\r\nx *** ***"},
      {"SMS 3 pw 555 text", "SMS 3 *** 555 text"},
  };
  for (const auto& c : cases) EXPECT_EQ(client->masked(c.text), c.shown) << c.text;
}

TEST(SmsSignature, Tokens) {
  platform::testing::temp_root root;
  const struct {
    const char* setting;
    const char* text;
    int expected;
  } cases[] = {
      {"", "anything", 1},       {"bank;shop", "your shop order", 1},
      {"bank;shop", "hello", 0}, {"a;;b", "x a;b y", 1},
      {"a;;b", "a b", 0},        {";never", "hello", 1},
      {"code;", "your code", 1},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(platform::setsyscfg("SMS_MSG_IGNATURE", c.setting), 0);
    EXPECT_EQ(check_ignature(c.text), c.expected) << c.setting << " / " << c.text;
  }
}

TEST(SmsServerStart, NeedsEveryServerSetting) {
  platform::testing::temp_root root;
  testing::fake_gsm_port port;
  const std::pair<const char*, const char*> complete[] = {{"SMS_SENDER", "1"},
                                                          {"SMS_SERVER", "127.0.0.1"},
                                                          {"SMS_PORT", "9"},
                                                          {"SMS_CLI_ID", "d"},
                                                          {"SMS_CLI_PASSWD", "p"}};
  for (const auto& [key, value] : complete) ASSERT_EQ(platform::setsyscfg(key, value), 0);
  EXPECT_NE(sms_init(port, 0), nullptr);
  ASSERT_EQ(platform::setsyscfg("SMS_CLI_PASSWD", ""), 0);
  EXPECT_EQ(sms_init(port, 0), nullptr);
  ASSERT_EQ(platform::setsyscfg("SMS_CLI_PASSWD", "p"), 0);
  ASSERT_EQ(platform::setsyscfg("SMS_SENDER", "0"), 0);
  EXPECT_EQ(sms_init(port, 0), nullptr);
}

// A server port that is no port starts no client, and the log says why; resends that are no
// number take their defaults. Each is named.
TEST(SmsServerStart, NumbersThatAreNoneAreNamed) {
  platform::testing::temp_root root;
  testing::fake_gsm_port port;
  const std::pair<const char*, const char*> settings[] = {
      {"SMS_SENDER", "1"},     {"SMS_SERVER", "127.0.0.1"}, {"SMS_CLI_ID", "d"},
      {"SMS_CLI_PASSWD", "p"}, {"RETRY_INTERVAL", "often"}, {"MAX_RETRIES", "x3"}};
  for (const auto& [key, value] : settings) ASSERT_EQ(platform::setsyscfg(key, value), 0);
  ::testing::internal::CaptureStderr();
  for (const char* bad : {"70000", "0", "sms"}) {
    ASSERT_EQ(platform::setsyscfg("SMS_PORT", bad), 0);
    EXPECT_EQ(sms_init(port, 0), nullptr) << bad;
  }
  ASSERT_EQ(platform::setsyscfg("SMS_PORT", "9"), 0);
  const auto client = sms_init(port, 0);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->retry_interval, default_retry_interval);
  EXPECT_EQ(client->max_retries, default_retries);
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const std::string_view line :
       {"SMS_PORT \"70000\" is not a port (1 to 65535): no SMS server client runs\n",
        "SMS_PORT \"0\" is not a port (1 to 65535): no SMS server client runs\n",
        "SMS_PORT \"sms\" is not a port (1 to 65535): no SMS server client runs\n",
        "RETRY_INTERVAL \"often\" is not a number: using 3\n",
        "MAX_RETRIES \"x3\" is not a number: using 3\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

TEST(SmsStarCodes, AddressReadOut) {
  testing::fake_gsm_port port;
  EXPECT_EQ(handle_star_cmd(port, "*01"), 2);
  EXPECT_EQ(handle_star_cmd(port, "*02"), 2);
  EXPECT_EQ(handle_star_cmd(port, "*03"), 0);
  EXPECT_EQ(handle_star_cmd(port, "*011"), 0);
  EXPECT_EQ(port.spoken, (std::vector<std::string>{"eth0 en_US", "eth1 zh_CN"}));
}

}  // namespace
}  // namespace portd
