#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sipua/settings.h"

namespace sipua {
namespace {

struct parsed {
  int result;
  settings s;
  option_record r;
};

parsed parse(std::vector<std::string> words) {
  words.insert(words.begin(), "sipua");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  parsed p{};
  p.result = parse_command_line(static_cast<int>(words.size()), argv.data(), p.s, p.r);
  return p;
}

TEST(CommandLine, SettingsFromLongAndShortOptions) {
  const struct {
    std::vector<std::string> words;
    std::function<bool(const parsed&)> holds;
    const char* what;
  } cases[] = {
      {{"--dtmf", "90"}, [](auto& p) { return p.s.dtmf_pt == 101; }, "dtmf 90 gives 101"},
      {{"--dtmf", "96"}, [](auto& p) { return p.s.dtmf_pt == 96; }, "dtmf 96 stays"},
      {{"--rereg-inval", "0"}, [](auto& p) { return p.s.register_retry_interval == 10; }, "rereg"},
      {{"--mode", "9"}, [](auto& p) { return p.s.omode == 9; }, "mode 9 kept as a number"},
      {{"--gateway", "1"}, [](auto& p) { return p.s.gateway == 1 && p.s.p2p == 1; }, "gateway 1"},
      {{"--gateway", "2"}, [](auto& p) { return p.s.gateway == 2 && p.s.p2p == 0; }, "gateway 2"},
      {{"--agent", ""}, [](auto& p) { return !p.s.user_agent && p.r.agent == ""; }, "empty agent"},
      {{"--agent", "X"}, [](auto& p) { return p.s.user_agent && p.r.agent == "X"; }, "agent"},
      {{"--pmode", "1"}, [](auto& p) { return p.s.pmode == 1 && p.s.reg_send_star; }, "pmode 1"},
      {{"--pmode", "2"}, [](auto& p) { return p.s.pmode == 2 && !p.s.reg_send_star; }, "pmode 2"},
      {{"--tos", "0xb8"}, [](auto& p) { return p.s.tos == 184; }, "tos in hex"},
      {{"-r", "0x10"}, [](auto& p) { return p.s.disable_route_field == 16; }, "-r hex"},
      {{"-r", "010"}, [](auto& p) { return p.s.disable_route_field == 8; }, "-r octal"},
      {{"-u", "100", "--u1", "200"}, [](auto& p) { return p.r.dial_digits[0] == "200"; }, "u1"},
      {{"--envcfg"}, [](auto& p) { return p.s.syscfg == syscfg_type::environment; }, "envcfg"},
      {{"--syscfg"}, [](auto& p) { return p.s.syscfg == syscfg_type::store; }, "syscfg"},
      {{"--newui"}, [](auto& p) { return p.s.old_ui == ui_dialect::ccp; }, "newui"},
      {{"--nowait"}, [](auto& p) { return p.s.is_waiting == 0; }, "nowait"},
      {{"--xor-crypt"}, [](auto& p) { return p.s.xor_crypt; }, "last entry of the table"},
      {{"--retrieve-disable", "--dnssrv-enable"},
       [](auto& p) { return p.result == 0 && p.s.srv; },
       "accepted"},
      {{"--no-such-option", "-s", "srv"}, [](auto& p) { return p.r.server == "srv"; }, "ignored"},
      {{"--relay-port", "7000", "--relay-encrypt"},
       [](auto& p) { return p.r.relay_port == 7000 && p.r.relay_encrypt; },
       "relay"},
      {{"--gw-prefix4", "9", "--trunk-gw", "10.0.0.1", "--p3", "pw"},
       [](auto& p) {
         return p.r.gw_prefixes[3] == "9" && p.r.trunk_gw == "10.0.0.1" && p.r.passwords[2] == "pw";
       },
       "record fields"},
  };
  for (const auto& c : cases) {
    const parsed p = parse(c.words);
    EXPECT_EQ(p.result, 0) << c.what;
    EXPECT_TRUE(c.holds(p)) << c.what;
  }
}

TEST(CommandLine, ANumberThatIsNoNumberIsNamedAndKeepsTheDefault) {
  const struct {
    std::vector<std::string> words;
    std::function<bool(const parsed&)> holds;
    const char* line;
  } cases[] = {
      {{"--dtmf", "abc"},
       [](auto& p) { return p.s.dtmf_pt == 101; },
       "--dtmf \"abc\" is not a number: using 101"},
      {{"--mode", "3", "--mode", "x"},
       [](auto& p) { return p.s.omode == 3; },
       "--mode \"x\" is not a number: using 3"},
      {{"--tos", "high"},
       [](auto& p) { return p.s.tos == 0; },
       "--tos \"high\" is not a number: using 0"},
      {{"-r", "yes"},
       [](auto& p) { return p.s.disable_route_field == 0; },
       "-r \"yes\" is not a number: using 0"},
      {{"--relay-port", "70000"},
       [](auto& p) { return p.r.relay_port == 0; },
       "--relay-port \"70000\" is not a port (1 to 65535): using 0"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const parsed p = parse(c.words);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.result, 0) << c.line;
    EXPECT_TRUE(c.holds(p)) << c.line;
    EXPECT_EQ(log, std::string(c.line) + "\n");
  }
  // As atoi reads them: what follows the number is ignored, and says nothing.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"--ptime", "20ms"}).s.ptime, 20);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(CommandLine, DefaultsAndNeverNullCredentials) {
  const parsed p = parse({"-s", "10.0.0.1"});
  ASSERT_EQ(p.result, 0);
  EXPECT_EQ(p.s.dtmf_pt, 101);
  EXPECT_EQ(p.s.auth_mode, 1);
  EXPECT_EQ(p.s.max_pending_call, 2);
  for (int i = 0; i < max_numbers; ++i) {
    EXPECT_EQ(p.r.logins[i], "");
    EXPECT_EQ(p.r.passwords[i], "");
    EXPECT_EQ(p.r.names[i], "");
    EXPECT_FALSE(p.r.dial_digits[i].has_value()) << "other fields stay unset";
  }
  EXPECT_FALSE(p.r.proxy.has_value());
}

TEST(CommandLine, HelpEndsTheParseWherePlaced) {
  const parsed help = parse({"-u", "100", "--help", "-s", "srv"});
  EXPECT_EQ(help.result, parse_help);
  EXPECT_FALSE(help.r.server.has_value()) << "nothing after --help is read";
  // As an option's argument it is that argument.
  const parsed argument = parse({"-s", "--help"});
  EXPECT_EQ(argument.result, 0);
  EXPECT_EQ(argument.r.server, "--help");
}

TEST(CommandLine, MissingArgumentRejectsTheLine) {
  EXPECT_EQ(parse({"-s"}).result, -1);
  EXPECT_EQ(parse({"-u", "100", "--proxy"}).result, -1);
}

TEST(CommandLine, SecretsAreKeptAndBlankedInArgv) {
  std::vector<std::string> words = {
      "sipua", "-pglued",   "--p2", "two", "--p3=three", "--relay-passwd",
      "relay", "--rc4-key", "key",  "-p",  "one",        "--p4",
      "four",  "-l",        "login"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  settings s;
  option_record r;
  ASSERT_EQ(parse_command_line(static_cast<int>(words.size()), argv.data(), s, r), 0);
  EXPECT_EQ(r.passwords[0], "one");
  EXPECT_EQ(r.passwords[1], "two");
  EXPECT_EQ(r.passwords[2], "three");
  EXPECT_EQ(r.passwords[3], "four");
  EXPECT_EQ(r.relay_passwd, "relay");
  EXPECT_EQ(s.rc4_key, "key");
  const std::vector<std::string> shown(argv.begin(), argv.end() - 1);
  const std::vector<std::string> blanked = {
      "sipua", "-pxxxxx",   "--p2", "xxx", "--p3=xxxxx", "--relay-passwd",
      "xxxxx", "--rc4-key", "xxx",  "-p",  "xxx",        "--p4",
      "xxxx",  "-l",        "login"};
  EXPECT_EQ(shown, blanked);
}

TEST(CommandLine, ParsesAgainFromTheStart) {
  EXPECT_EQ(parse({"-s", "a"}).r.server, "a");
  EXPECT_EQ(parse({"-s", "b"}).r.server, "b");
}

}  // namespace
}  // namespace sipua
