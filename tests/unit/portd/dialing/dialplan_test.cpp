#include "portd/dialing/dialplan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "portd/core/channel.h"
#include "tests/unit/portd/core/core_fixture.h"

namespace portd {
namespace {

class DialPlan : public testing::CoreTest {
 protected:
  // The results of typing the keys one by one against the FXS map.
  std::vector<int> type(std::string_view map, std::string_view keys) {
    set("S1_DIGIT_MAP", map);
    channel.clear_dial_plan();
    std::vector<int> results;
    for (std::size_t i = 1; i <= keys.size(); ++i)
      results.push_back(match_dial_rule(channel, keys.substr(0, i), false));
    return results;
  }

  portd_channel channel;
};

TEST_F(DialPlan, CompletenessAsTheDigitsComeIn) {
  const struct {
    std::string_view map, keys;
    std::vector<int> results;
  } cases[] = {
      {"9xxxx:-9|", "91234", {0, 0, 0, 0, 1}},
      // The longer rule's lead-in was seen last, so 912 waits.
      {"9xx|9xxxx", "91234", {0, 0, 0, 0, 1}},
      {"xxxx", "1234", {0, 0, 0, 1}},
      {"110:|xxxx", "110", {0, 0, 0}},  // exact: dialled at the time-out
      {"9x.|", "91", {0, 2}},
      {"9.|", "9", {0}},  // no wildcard: an exact rule, which only equals
      {"[2-5]x|", "31", {0, 1}},
      {"[2-5]x|", "61", {0, 0}},
      {"[5-2]x|", "21", {0, 0}},
      {"[5-2]x|", "41", {0, 1}},
      {"[135]x|", "31", {0, 1}},
      {"[2-5x|", "31", {0, 0}},  // a set that never closes matches nothing
      {"", "123", {0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(type(c.map, c.keys), c.results) << c.map << " " << c.keys;
}

TEST(Patterns, OpenEndedAndSets) {
  const struct {
    std::string_view pattern, digits;
    int result;
  } cases[] = {
      {"9.", "9", match_open_ended},      {"9.", "9123", match_open_ended},
      {"12T", "12", match_open_ended},    {"12T", "123", match_incomplete},
      {"9.T", "9", match_open_ended},     {"12", "12", match_complete},
      {"12", "1", match_incomplete},      {"[2-5]x", "51", match_complete},
      {"[5-2]x", "21", match_incomplete}, {"[2-5]x", "61", match_incomplete},
  };
  for (const auto& c : cases)
    EXPECT_EQ(match_digit_pattern(c.pattern, c.digits), c.result) << c.pattern << " " << c.digits;
}

// The lead-in test reads a set as a numeric range either way round; the prefix test of rewriting
// reads it as characters and takes a pattern without wildcards as a prefix.
TEST(Patterns, LeadInsAndPrefixes) {
  const struct {
    std::string_view pattern, digits;
    int lead_in, prefix;
  } cases[] = {
      {"9xxxx", "9", 1, 0},   {"9xxxx", "91", 0, 0},  {"91xx", "91", 1, 0},  {"9", "9", 1, 1},
      {"92", "9", 0, 0},      {"9xx", "", 0, 0},      {"[2-5]x", "3", 1, 0}, {"[2-5]x", "6", 0, 0},
      {"[5-2]x", "2", 1, 0},  {"[3-3]x", "7", 1, 0},  {"[135]x", "1", 0, 0}, {"55", "5512", 0, 1},
      {"5x", "5512", 0, 0},   {"5x", "51", 0, 1},     {"9.", "912", 0, 2},   {"56", "5512", 0, 0},
      {"[5-2]x", "21", 0, 0}, {"[5-2]x", "31", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matched_prefix(c.pattern, c.digits), c.lead_in) << c.pattern << " " << c.digits;
    EXPECT_EQ(get_matching_prefix(c.pattern, c.digits), c.prefix) << c.pattern << " " << c.digits;
  }
}

TEST_F(DialPlan, TheCompletingRuleRewritesTheNumber) {
  EXPECT_EQ(type("9xxxx:-9|", "91234").back(), 1);
  EXPECT_EQ(channel.dial_plan.matched_entry, "9xxxx:-9");
  EXPECT_TRUE(channel.dial_plan.best_prefix.empty());
  std::string number = "91234";
  EXPECT_EQ(dial_plan_matching(number, "", channel.dial_plan.matched_entry), plan_applied);
  EXPECT_EQ(number, "1234");

  type("110:|xxxx", "110");
  EXPECT_TRUE(channel.dial_plan.exact_match);
}

TEST(Rewriting, ActionsOnTheNumber) {
  const struct {
    std::string_view map, number;
    int result;
    std::string_view rewritten;
  } cases[] = {
      {"9xx:9+0", "912", plan_applied, "0912"},
      {"0x.:-0+86", "0123", plan_applied, "86123"},
      {"x.:+0-9", "912", plan_applied, "012"},
      {"9x.:-9", "912", plan_applied, "12"},
      {"-9", "812", plan_no_rule, "812"},
      {"-9|", "812", plan_applied, "812"},  // the empty last rule keeps any number
      {"9xx:x", "912", plan_applied, ""},
      {"*xx:star_cmd|", "*12", plan_star_cmd, "*12"},
      {"*xx:STAR_CMD", "*12", plan_star_cmd, "*12"},
      {"9xx:9-9", "912", plan_applied, "912"},  // a lead keeps the number whole
      {"8xx:8-9", "812", plan_no_rule, "812"},  // and the strip must fit it too
      {"+1", "5", plan_applied, "15"},
      {"-", "5", plan_applied, "5"},
      {"|", "5", plan_applied, "5"},
      {"55:+1|", "5512", plan_applied, "15512"},  // a plain pattern is a prefix
      {"56:+1", "5512", plan_no_rule, "5512"},
      {"", "123", plan_no_rule, "123"},
  };
  for (const auto& c : cases) {
    std::string number(c.number);
    EXPECT_EQ(dial_plan_matching(number, c.map, ""), c.result) << c.map;
    EXPECT_EQ(number, c.rewritten) << c.map;
  }
}

TEST(Rewriting, NeverLongerThanANumber) {
  std::string number(120, '1');
  EXPECT_EQ(dial_plan_matching(number, "+" + std::string(20, '9'), ""), plan_applied);
  EXPECT_EQ(number.size(), number_max);
}

TEST_F(DialPlan, MapsOfTheGsmPort) {
  std::string number = "*12";
  EXPECT_EQ(get_voip_dial_plan(0), "*xx:star_cmd|");
  EXPECT_EQ(dial_plan_matching(number, get_voip_dial_plan(0), ""), plan_star_cmd);
  number = "123";
  EXPECT_EQ(dial_plan_matching(number, get_voip_dial_plan(0), ""), plan_applied);
  EXPECT_EQ(number, "123");

  set("L1_V_DIGIT_MAP", "9x.:-9|");
  EXPECT_EQ(get_voip_dial_plan(0), "*xx:star_cmd|9x.:-9|");

  set("ENDPOINT_TYPE", "H323");
  set("H323_FXO_CONFIG_MODE", "SINGLE_MODE");
  set("H323_FXO_PHONE_NUM", "8001");
  EXPECT_EQ(get_pstn_dial_plan(0), "8001:-8001|");
  number = "8001555";
  EXPECT_EQ(dial_plan_matching(number, get_pstn_dial_plan(0), ""), plan_applied);
  EXPECT_EQ(number, "555");

  set("L1_P_DIGIT_MAP", "9x.");
  EXPECT_EQ(get_pstn_dial_plan(0), "9x.|8001:-8001|");

  set("H323_FXO_CONFIG_MODE", "GROUP_MODE");
  set("H323_FXO_L1_IN_G2", "1");
  set("H323_FXO_GROUP2_NUMBER", "77");
  set("H323_FXO_GROUP3_NUMBER", "88");
  EXPECT_EQ(get_default_dial_plan(0), "77:-77|");
}

TEST_F(DialPlan, LoadedMapFile) {
  EXPECT_EQ(parse_dial_plan("10, 4\n20,2"), "010xxxx:|020xx:|");
  EXPECT_EQ(parse_dial_plan(" 05 ,0x3\n9xx:|"), "05xxx:|9xx:|");
  EXPECT_EQ(parse_dial_plan("1,9000"), "01" + std::string(map_max - 2, 'x'));
  EXPECT_EQ(parse_dial_plan("1 2,1\n,2\n\n3,-1"), "01x:|0xx:|03:|");
  // A count that is no number reads as none, and is named.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(parse_dial_plan("10,four"), "010:|");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("/tmp/digit_map count \"four\" is not a number: using 0\n"), std::string::npos)
      << log;

  std::ofstream(platform::system_path("/tmp/digit_map")) << "10, 4\n";
  load_digit_map();
  EXPECT_EQ(use_load_digit_map(), 0);
  set("USE_LOADED_DIGIT_MAP", "1");
  EXPECT_EQ(use_load_digit_map(), 1);
  EXPECT_EQ(get_digit_map("9xx|"), "010xxxx:|9xx|");
  // The FXS map is then followed by the loaded rules.
  EXPECT_EQ(type("9xx", "0101234").back(), 1);
  set("USE_LOADED_DIGIT_MAP", "0");
}

}  // namespace
}  // namespace portd
