#include "portd/fxs/fxs_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "tests/unit/portd/fxs/fxs_fixture.h"

namespace portd {
namespace {

namespace rq = platform::dsp_request;

// A state that takes every event a text can raise and notes it with its argument.
std::vector<std::string> raised;
int note(portd_state_machine&, std::string_view event, std::string_view arg) {
  raised.push_back(std::string(event) + "|" + std::string(arg));
  return 0;
}
constexpr portd_state_entry noting_rows[] = {
    {"ZELINFO_DL_TONE", note}, {"ZELINFO_WT_TONE", note}, {"ZELINFO_BZ_TONE", note},
    {"ZELINFO_RG", note},      {"ZELINFO_SS", note},      {"ZELINFO_HD", note},
    {"ZELINFO_HU", note},      {"ZELINFO_CI", note},      {"ZELINFO_SCRI", note},
    {"ZELINFO_CSTATE", note},  {"ZELINFO_IDLE", note},    {"ZELINFO_RSIP", note},
    {"ZELINFO_MUSIC", note},   {"ZELINFO_DIAL", note},
};

class FxsTexts : public testing::FxsTest {
 protected:
  void SetUp() override {
    FxsTest::SetUp();
    raised.clear();
    channel->load_state("NOTING", noting_rows, no_timeout, true);
  }
};

TEST_F(FxsTexts, EachPrefixRaisesItsEventWithTheRestOfTheText) {
  const struct {
    std::string_view text;
    std::string event;  // "" for none
  } cases[] = {
      {"  dl \n", "ZELINFO_DL_TONE|"},
      {"wt", "ZELINFO_WT_TONE|"},
      {"bz", "ZELINFO_BZ_TONE|"},
      {"rg1", "ZELINFO_RG|1"},
      {"ss", "ZELINFO_SS|"},
      {"hd", "ZELINFO_HD|"},
      {"hu", "ZELINFO_HU|"},
      {"ci(555,Ann)", "ZELINFO_CI|(555,Ann)"},
      {"SCRI", "ZELINFO_SCRI|"},
      {"SCRI 555 pending", "ZELINFO_SCRI| 555 pending"},
      {"callstate 3", "ZELINFO_CSTATE| 3"},
      {"idle", "ZELINFO_IDLE|"},
      {"FAIL", "ZELINFO_RSIP|"},
      {"music", "ZELINFO_MUSIC|"},
      {"dial", "ZELINFO_DIAL|"},
      {"DL", ""},  // prefixes keep their case
      {"fw555", ""},
      {"", ""},
      {"   ", ""},
      {"display VACANT NUMBER", ""},
      {std::string_view("\x01\xff garbage"), ""},
  };
  for (const auto& c : cases) {
    raised.clear();
    text(c.text);
    EXPECT_EQ(raised,
              c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event})
        << c.text;
  }
}

TEST_F(FxsTexts, UnknownEmptyAndOverlongTextsChangeNothing) {
  channel->dial_number = "123";
  channel->input = "12";
  for (const std::string& line :
       {std::string(), std::string(300, 'x'), std::string("XYZZY"), std::string("DTMF"),
        std::string("DTMF A"), std::string("CDRX")}) {
    testing::requests.clear();
    text(line);
    // "CDR" matches over its length, and with no reversal pending it sends nothing either.
    EXPECT_EQ(testing::requests.size(), 0u) << line;
  }
  EXPECT_EQ(raised, std::vector<std::string>{});
  EXPECT_EQ(channel->dial_number, "123");
  EXPECT_EQ(channel->input, "12");
  EXPECT_TRUE(channel->login);
  EXPECT_EQ(sent(), std::vector<std::string>{});
}

TEST_F(FxsTexts, BusyAndIdleForgetTheDigits) {
  const struct {
    std::string_view text;
    bool forgets;
  } cases[] = {{"bz", true}, {"bzz", true}, {"idle", true}, {"idle 1", false}, {"dl", false}};
  for (const auto& c : cases) {
    channel->dial_number = "123";
    channel->input = "12";
    text(c.text);
    EXPECT_EQ(channel->dial_number.empty(), c.forgets) << c.text;
    EXPECT_EQ(channel->input.empty(), c.forgets) << c.text;
  }
}

TEST_F(FxsTexts, RegistrationSetsLoginStatusAndEndsACall) {
  text("SVRD1");
  EXPECT_TRUE(channel->login);
  EXPECT_EQ(platform::getsyscfg("STATUS_FXS0"), "LOGIN");
  EXPECT_EQ(platform::getsyscfg("WD_TIMER"), "1000");
  text("RSIP");
  EXPECT_FALSE(channel->login);
  EXPECT_EQ(platform::getsyscfg("STATUS_FXS0"), "LOGOUT");
  EXPECT_EQ(platform::getsyscfg("WD_TIMER"), "100");
  EXPECT_EQ(raised, std::vector<std::string>{"ZELINFO_IDLE|"});
}

TEST_F(FxsTexts, ConnectedReversesThePolarityUntilTheCallRecord) {
  text("CONNECTED");
  EXPECT_EQ(testing::words_of(rq::line_state), std::vector<std::uint32_t>{line_state::reversed});
  EXPECT_TRUE(channel->reversed);
  testing::requests.clear();
  text("CDR O 555 \"Ann\" 1700000000 42");
  EXPECT_EQ(testing::words_of(rq::line_state), std::vector<std::uint32_t>{line_state::normal});
  EXPECT_FALSE(channel->reversed);
}

TEST_F(FxsTexts, AKeyFromTheNetworkIsPlayedAndDetectionReturnsAfterIt) {
  text("DTMF 7");
  EXPECT_EQ(testing::words_of(rq::dtmf_detect), (std::vector<std::uint32_t>{2, 0}));
  const auto keys = testing::words_of(rq::dtmf_key);
  ASSERT_EQ(keys.size(), 2u);  // the null request that ends a sounding key, then the key
  EXPECT_EQ(keys[1], platform::dsp_value::key_play_flags | 7);
  text("DTMF #");
  EXPECT_EQ(channel->dsp_audio.dtmf_queue, "7#");

  testing::requests.clear();
  handle_dtmf_ack(*channel, platform::dsp_event::key_played);
  EXPECT_EQ(testing::words_of(rq::dtmf_key).back(), platform::dsp_value::key_play_flags | 12);
  EXPECT_TRUE(testing::words_of(rq::dtmf_detect).empty());
  handle_dtmf_ack(*channel, platform::dsp_event::key_played);
  EXPECT_EQ(channel->dsp_audio.dtmf_queue, "");
  EXPECT_EQ(testing::words_of(rq::dtmf_detect).back() & 1, 1u);  // detection is on again
}

TEST_F(FxsTexts, OutOfBandDtmfFollowsItsFlagInEitherCase) {
  const struct {
    std::string_view text;
    bool on;
  } cases[] = {
      {"t_ob_dtmf 1", true}, {"T_OB_DTMF 0", false}, {"T_OB_DTMF 1", true}, {"T_OB_DTMF", false}};
  for (const auto& c : cases) {
    text(c.text);
    EXPECT_EQ(channel->out_of_band_dtmf, c.on) << c.text;
  }
}

}  // namespace
}  // namespace portd
