#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/store.h"
#include "portd/bypass/bypass.h"
#include "portd/starcodes/star_codes.h"
#include "portd/starcodes/star_tables.h"
#include "tests/unit/portd/core/core_fixture.h"
#include "tests/unit/portd/fxs/fxs_fixture.h"
#include "tests/unit/portd/starcodes/board_events.h"

namespace portd::testing {
namespace {

// One state that takes every star-code event, for a probe that remembers which came.
constexpr auto take = record_event;
constexpr portd_state_entry every_code[] = {
    {"SCMD_GET_NW_IP", take},    {"SCMD_GET_PC_IP", take},        {"SCMD_SET_NW_IP", take},
    {"SCMD_SET_PC_IP", take},    {"SCMD_GET_NW_IP_CN", take},     {"SCMD_GET_NW_IP_EN", take},
    {"SCMD_GET_PC_IP_EN", take}, {"SCMD_SET_NW_NETMASK", take},   {"SCMD_SET_GW", take},
    {"SCMD_EXEC_CMD_W", take},   {"SCMD_SET_NW_DHCP_MODE", take}, {"SCMD_RESET_SYSCFG", take},
};

class StarTables : public ::testing::Test {
 protected:
  void SetUp() override { reset_star_cmd_tables(); }
  void TearDown() override { reset_star_cmd_tables(); }
  platform::testing::temp_root root;
};

TEST_F(StarTables, ModesReplacementsAndDisabledCodes) {
  struct setting {
    const char* key;
    const char* value;
  };
  const struct {
    std::vector<setting> settings;
    std::string code;
    std::string event;  // empty: no code (-1)
  } cases[] = {
      {{}, "*01", "SCMD_GET_NW_IP_EN"},  // the vendor table is searched first
      {{}, "*00", "SCMD_GET_NW_IP_CN"},
      {{}, "*03", "SCMD_SET_NW_IP"},
      {{}, "*07", ""},
      {{}, "*0", ""},
      {{{"PORTD_OP_MODE", "3"}}, "*08", "SCMD_SET_NW_NETMASK"},
      {{{"PORTD_OP_MODE", "3"}}, "*01", "SCMD_GET_NW_IP"},
      {{{"PORTD_OP_MODE", "4"}}, "*01", "SCMD_GET_NW_IP"},
      {{{"PORTD_OP_MODE", "4"}}, "*00", ""},
      {{{"STAR_CMD_GET_LAN_IP", "  *901"}}, "*901", "SCMD_GET_NW_IP_EN"},
      {{{"STAR_CMD_GET_LAN_IP", "*901"}}, "*01", ""},
      {{{"STAR_CMD_EXEC_CMD_W", ""}}, "*20", "SCMD_EXEC_CMD_W"},
      {{{"STAR_CMD_EXEC_CMD_W", ""}, {"PORTD_SCMD_EMPTY_DISABLE", "1"}}, "*20", ""},
      {{{"STAR_CMD_RESET_SYSCFG", ""}, {"PORTD_SCMD_EMPTY_DISABLE", "1"}},
       "*40627731064",
       "SCMD_RESET_SYSCFG"},
  };
  for (const auto& c : cases) {
    for (const auto& s : c.settings) platform::setsyscfg(s.key, s.value);
    reset_star_cmd_tables();
    event_probe probe;
    probe.load_state("ANY", every_code, no_timeout, true);
    fxs_star_cmd_init(probe);
    const int result = fxs_matching_star_cmd(probe, c.code);
    if (c.event.empty()) {
      EXPECT_EQ(result, -1) << c.code;
      EXPECT_TRUE(probe.events.empty()) << c.code;
    } else {
      EXPECT_EQ(result, 0) << c.code;
      EXPECT_EQ(probe.events, std::vector<std::string>{c.event}) << c.code;
    }
    for (const auto& s : c.settings) platform::unsetsyscfg(s.key);
  }
}

TEST_F(StarTables, KeysSinceTheLastStarReachTheMatcher) {
  static std::vector<std::string> seen;
  seen.clear();
  event_probe probe;
  star_cmd_init(probe);
  probe.star.matcher = [](portd_channel&, std::string_view code) {
    seen.emplace_back(code);
    return -1;
  };
  for (const char key : std::string("12*01")) star_cmd_key_press(probe, key);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "12", "*", "*0", "*01"}));
}

TEST(KeypadAddress, OnlyFourNumbersUpTo255) {
  for (const char* good : {"192.168.0.5", "0.0.0.0", "255.255.255.255"})
    EXPECT_TRUE(is_ipv4_text(good)) << good;
  for (const char* bad : {"192.168.0", "192.168.0.256", "1..2.3", "1.2.3.4.", ".1.2.3", "1.2.3.4.5",
                          "1234.1.1.1", ""})
    EXPECT_FALSE(is_ipv4_text(bad)) << bad;
}

// The telephone with the real tables, dialling star codes from the dial state.
class StarCodes : public FxsTest {
 protected:
  void SetUp() override {
    FxsTest::SetUp();
    reset_star_cmd_tables();
    fxs_star_cmd_init(*channel);
    lift();
    sent();
    ASSERT_TRUE(in(fxs_dial_state));
  }
  void TearDown() override {
    reset_star_cmd_tables();
    FxsTest::TearDown();
  }
  static std::optional<std::string> get(const char* key) { return platform::getsyscfg(key); }
};

TEST_F(StarCodes, ResetIsNotDialledAfterwards) {
  keys("*32610574");
  EXPECT_EQ(get("ETH0_MODE"), "AUTO");
  EXPECT_EQ(get("ETH1_IPADDR"), "192.168.8.1");
  EXPECT_EQ(get("DHCP_END"), "192.168.8.120");
  EXPECT_EQ(get("VLAN_ID"), "");
  advance(std::chrono::seconds(default_autodial_time + 1));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(channel->input.empty());
  keys("5");  // the line goes on dialling from an empty number
  EXPECT_EQ(channel->input, "5");
}

TEST_F(StarCodes, KeypadAddressIsCheckedBeforeItIsStored) {
  keys("*03");
  ASSERT_TRUE(in(set_nw_port_ip_state));
  EXPECT_EQ(channel->emit_event("PoundKeyPress", "#"), -1);  // nothing typed
  keys("192*168#");
  EXPECT_FALSE(get("ETH0_IPADDR"));
  channel->input = "300.1.1.1";
  channel->emit_event("PoundKeyPress", "#");
  EXPECT_FALSE(get("ETH0_IPADDR"));
  EXPECT_FALSE(get("ETH0_MODE"));
  channel->input.clear();
  keys("192*168*0*5#");
  EXPECT_EQ(get("ETH0_IPADDR"), "192.168.0.5");
  EXPECT_EQ(get("ETH0_MODE"), "FIXED");
  EXPECT_TRUE(in(set_nw_port_ip_state));
  hang_up();
  EXPECT_TRUE(in(fxs_idle_state));
  EXPECT_EQ(sent(), std::vector<std::string>{"hu"});
}

TEST_F(StarCodes, RemoteAdministrationStartsThePrograms) {
  board_events board(root.path());
  ASSERT_TRUE(board.listening());
  const std::string bin = root.path().string() + "/usr/bin/";
  keys("*20");
  ASSERT_TRUE(in(exec_cmd_state));
  keys("1*2*3*4*80#");
  keys("*18");
  keys("#");  // still entering an address, and no program chosen: nothing starts
  hang_up();
  lift();
  platform::setsyscfg("OVRA_SVR_ADDR", "10.0.0.9:23");
  keys("*18");
  keys("#");
  keys("#");  // the program was started: a second pound key starts nothing
  EXPECT_EQ(board.lines(),
            (std::vector<std::string>{"system exec " + bin + "ovra-web 1.2.3.4:80",
                                      "system exec " + bin + "ovra-telnet 10.0.0.9:23"}));
}

TEST_F(StarCodes, CodesThatCannotActHereAreDialledAsTyped) {
  // Without PSTN bypass, switching to the PSTN line and enabling or disabling the port do
  // nothing: their keys are an ordinary number, whose closing pound key is not dialled.
  const struct {
    const char* typed;
    const char* number;
  } cases[] = {{"*123#", "*123"}, {"*301#", "*301"}, {"*311#", "*311"}};
  for (const auto& [typed, number] : cases) {
    keys(typed);
    EXPECT_EQ(sent(), std::vector<std::string>{number}) << typed;
    hang_up();
    advance(std::chrono::seconds(2));  // on hook for longer than a flash
    lift();
    sent();
  }
}

TEST_F(StarCodes, UnknownCodeIsDialled) {
  keys("*77");
  EXPECT_EQ(channel->input, "*77");
  keys("*12");  // no PSTN bypass configured: the code changes nothing
  EXPECT_TRUE(in(fxs_dial_state));
}

}  // namespace
}  // namespace portd::testing
