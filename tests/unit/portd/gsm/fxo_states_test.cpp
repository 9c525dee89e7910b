// The GSM port's roads: a GSM caller forwarded, dialling in two stages or stopped; a VoIP call
// placed on the GSM network; and what a call must never leave to the next.
#include <gtest/gtest.h>

#include "platform/store.h"
#include "tests/unit/portd/gsm/gsm_fixture.h"

namespace portd::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class FxoStates : public GsmTest {
 protected:
  void SetUp() override {
    GsmTest::SetUp();
    registered_port();
  }
  // A GSM call rings with the caller's number and the activity poll finds it ringing.
  void gsm_rings(std::string_view number = "5551234") {
    reply("RING");
    reply("+CLIP: \"" + std::string(number) + "\",129");
    reply("+CPAS: 3");
  }
  void keys(std::string_view typed) {
    for (const char key : typed)
      fxo_channel_processKey(*channel, key == '*' ? 10 : key == '#' ? 11 : key - '0');
  }
  // The module is free when the VoIP call asks.
  void voip_rings(std::string_view text_line = "rg") {
    text(text_line);
    reply("+CPAS: 0");
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    if (!channel->dsp_audio.prompt_name.empty()) out.push_back(channel->dsp_audio.prompt_name);
    return out;
  }
};

TEST_F(FxoStates, AGsmCallerDialsAVoipNumberAfterTheAnswer) {
  set("L1_V_DIGIT_MAP", "6xx");
  gsm_rings();
  EXPECT_TRUE(in(fxo_dial_state));
  advance(milliseconds(1000));
  EXPECT_TRUE(has(lines(), "ATA"));
  keys("60");
  EXPECT_EQ(sent(), std::vector<std::string>{"hd"});
  keys("0");
  EXPECT_EQ(sent(), (std::vector<std::string>{"RPID 5551234", "600"}));
  EXPECT_TRUE(in(fxo_calling_state));
  keys("5#");  // the GSM caller's keys in the call go to the VoIP side
  EXPECT_EQ(sent(), (std::vector<std::string>{"5", "#"}));
  // The VoIP side answers and ends at once: both legs go, and the answer still queued for the
  // GSM leg goes with them, so that it cannot answer the next caller.
  text("CONNECTED");
  text("idle");
  for (const auto& command : channel->gsm->queue) EXPECT_NE(command.text, "ATA");
  EXPECT_EQ(sent(), (std::vector<std::string>{"hd", "hu"}));
  advance(milliseconds(1000));
  EXPECT_TRUE(has(lines(), "ATH"));
}

TEST_F(FxoStates, AFixedVoipNumberTakesTheCallUnansweredUntilVoipAnswers) {
  set("L1_FW_NUM_TO_VOIP", "700");
  set("CID_FW_PREFIX", "9");
  gsm_rings();
  EXPECT_EQ(sent(), (std::vector<std::string>{"hd", "RPID 95551234", "700"}));
  EXPECT_TRUE(in(fxo_waiting_answer_state));
  advance(milliseconds(1000));
  EXPECT_FALSE(has(lines(), "ATA"));
  text("CONNECTED");
  advance(milliseconds(1000));
  EXPECT_TRUE(has(lines(), "ATA"));
  EXPECT_TRUE(in(fxo_calling_state));
}

TEST_F(FxoStates, EachFailedForwardModeDoesItsOwnThing) {
  set("L1_FW_NUM_TO_VOIP", "700");
  const struct {
    const char* mode;
    portd_state_table then;
    const char* prompt;
    bool answered;
  } modes[] = {{"0", fxo_reject_state, "", false},
               {"1", fxo_idle_state, "/usr/au/not_found", true},
               {"2", fxo_dial2_state, "", true}};
  for (const auto& m : modes) {
    set("PSTN_FW_FAIL", m.mode);
    gsm_rings();
    text("display VACANT NUMBER");
    text("bz");
    EXPECT_TRUE(in(m.then)) << m.mode;
    if (*m.prompt != 0) {
      EXPECT_EQ(channel->dsp_audio.prompt_name, m.prompt) << m.mode;
    }
    advance(milliseconds(1000));
    EXPECT_EQ(has(lines(), "ATA"), m.answered) << m.mode;
    if (m.then.data() == fxo_dial2_state.data()) {
      text("idle");  // sipua's end of the failed VoIP call leaves the GSM caller dialling
      EXPECT_TRUE(in(fxo_dial2_state));
    }
    // The GSM caller hangs up; the next caller starts afresh.
    reply("NO CARRIER");
    advance(seconds(5));
    EXPECT_TRUE(in(fxo_idle_state)) << m.mode;
    EXPECT_FALSE(channel->vacant_number);
    sent();
    lines();
  }
}

TEST_F(FxoStates, PasswordsAndTrustListsDecideWhoReachesVoip) {
  set("L1_FW_TO_VOIP_PASSWD", "4321");
  set("L1_FW2VOIP_AUTH_MODE", "PASSWD_TRUSTLIST");
  set("L1_PSTN_TRUST_NUM_15", "5550000");
  set("L1_V_DIGIT_MAP", "6xx");
  pstn_trust_list_init(*channel);
  gsm_rings("5550000");  // trusted: straight to dialling
  EXPECT_TRUE(in(fxo_dial_state));
  reply("NO CARRIER");
  sent();
  gsm_rings("5559999");  // not trusted: the password first
  EXPECT_TRUE(in(fxo_pstn_auth_state));
  ::testing::internal::CaptureStderr();
  keys("4321#");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("key=4"), std::string::npos) << log;
  EXPECT_TRUE(in(fxo_dial_state));
  reply("NO CARRIER");
  gsm_rings("5559999");
  keys("1111#");
  EXPECT_EQ(channel->dsp_audio.prompt_name, "/usr/au/wrong_pw");
  advance(seconds(2));
  EXPECT_TRUE(in(fxo_idle_state));

  set("L1_FW2VOIP_AUTH_MODE", "TRUSTLIST");
  sent();
  lines();
  gsm_rings("5559999");
  EXPECT_TRUE(in(fxo_reject_state));
  advance(milliseconds(1000));
  EXPECT_TRUE(has(lines(), "ATH"));
  advance(milliseconds(1100));
  EXPECT_TRUE(in(fxo_idle_state));

  set("L1_DISABLE_IN", "1");
  reply("RING");
  advance(milliseconds(1000));
  EXPECT_TRUE(has(lines(), "ATH"));
}

// A mode the port does not know, or a password mode with no password, is a setting that went
// wrong: it refuses every caller it would have checked, and the log says which setting.
TEST_F(FxoStates, ACheckThatCannotBeMetRefusesTheCallAndSaysWhy) {
  set("L1_FW_NUM_TO_PSTN", "666");
  for (const char* mode : {"passwd", "PASSWD"}) {
    set("L1_FW2PSTN_AUTH_MODE", mode);
    set("L1_FW2VOIP_AUTH_MODE", mode);
    sent();
    lines();
    ::testing::internal::CaptureStderr();
    voip_rings();
    advance(milliseconds(3000));
    EXPECT_TRUE(in(fxo_idle_state)) << mode;
    EXPECT_TRUE(has(sent(), "hu")) << mode;
    for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("ATD")) << mode << line;
    gsm_rings();
    EXPECT_TRUE(in(fxo_reject_state)) << mode;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("L1_FW2PSTN_AUTH_MODE"), std::string::npos) << log;
    EXPECT_NE(log.find("L1_FW2VOIP_AUTH_MODE"), std::string::npos) << log;
    advance(seconds(3));
  }
  // Set right again, the same caller passes.
  set("L1_FW_TO_PSTN_PASSWD", "99");
  voip_rings();
  EXPECT_TRUE(in(fxo_voip_auth_state));
}

TEST_F(FxoStates, AnUnregisteredLineTellsTheCallerAndHangsUpWhenACheckStandsGuard) {
  channel->login = false;
  set("L1_FW2VOIP_AUTH_MODE", "TRUSTLIST");
  gsm_rings();
  advance(milliseconds(1500));
  EXPECT_EQ(channel->dsp_audio.prompt_name, "/usr/au/login_fail");
  text("idle");  // sipua ends the unregistered line's call at once: the prompt still plays
  EXPECT_TRUE(in(fxo_login_fail_state));
  advance(seconds(6));
  EXPECT_TRUE(in(fxo_idle_state));
  EXPECT_TRUE(has(sent(), "hu"));

  // Without a check the caller may dial, as on a registered line.
  set("L1_FW2VOIP_AUTH_MODE", "");
  gsm_rings();
  advance(milliseconds(1500));
  EXPECT_TRUE(in(fxo_dial_state));
}

TEST_F(FxoStates, AVoipCallDialsTheGsmNumberItWasGiven) {
  set("L1_FW_NUM_TO_PSTN", "666");
  set("L1_T_FW_NUM_TO_PSTN", "555");
  voip_rings();
  EXPECT_TRUE(in(fxo_calling_state));
  advance(milliseconds(2000));
  EXPECT_TRUE(has(lines(), "ATD555;"));
  EXPECT_EQ(platform::getsyscfg("L1_T_FW_NUM_TO_PSTN"), "");
  reply("+CPAS: 4");
  EXPECT_TRUE(has(sent(), "hd"));
  // Keys from VoIP reach the GSM network; the far end's hang-up ends the VoIP leg.
  text("DTMF 7");
  advance(milliseconds(3000));
  EXPECT_TRUE(has(lines(), "AT+VTS=7"));
  reply("NO CARRIER");
  EXPECT_TRUE(has(sent(), "hu"));
  EXPECT_TRUE(in(fxo_idle_state));

  voip_rings();
  advance(milliseconds(4000));
  EXPECT_TRUE(has(lines(), "ATD666;"));
}

TEST_F(FxoStates, AVoipCallerWithoutAConfiguredNumberDialsItWithKeys) {
  set("L1_P_DIGIT_MAP", "5xxx");
  voip_rings();
  EXPECT_TRUE(in(voip_user_dialing2_state));
  EXPECT_TRUE(has(sent(), "hd"));
  for (const char* key : {"DTMF 5", "DTMF 1", "DTMF 2"}) text(key);
  EXPECT_TRUE(in(voip_user_dialing2_state));
  text("DTMF 3");  // the map is filled
  EXPECT_TRUE(in(fxo_calling_state));
  advance(milliseconds(3000));
  EXPECT_TRUE(has(lines(), "ATD5123;"));
  text("idle");
  // Without keys the dial tone is repeated for about 30 s, then the call ends.
  voip_rings();
  sent();
  advance(seconds(31));
  EXPECT_TRUE(in(fxo_idle_state));
  EXPECT_TRUE(has(sent(), "hu"));
}

TEST_F(FxoStates, ARefusedNumberEndsTheCallAndIsNotKeptForTheNext) {
  set("L1_FW2PSTN_AUTH_MODE", "TRUSTLIST");
  voip_rings("fw5550001");  // the VoIP caller is not trusted: refused
  EXPECT_TRUE(in(fxo_idle_state));
  EXPECT_TRUE(channel->forward_number.empty());
  set("L1_FW2PSTN_AUTH_MODE", "");
  voip_rings();  // the next caller dials by himself: nothing is dialled for him
  EXPECT_TRUE(in(voip_user_dialing2_state));
  advance(milliseconds(2000));
  for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("ATD")) << line;
  text("idle");
  sent();

  // A number that would carry a command is not dialled, and the VoIP leg ends.
  voip_rings("fw1;\rAT+CFUN=0");
  EXPECT_TRUE(in(fxo_idle_state));
  EXPECT_TRUE(has(sent(), "hu"));
  advance(milliseconds(3000));
  for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("ATD")) << line;
}

TEST_F(FxoStates, TheVoipCallersPasswordIsAskedForAndNotLogged) {
  set("L1_FW_TO_PSTN_PASSWD", "99");
  set("L1_FW2PSTN_AUTH_MODE", "PASSWD");
  set("L1_FW_NUM_TO_PSTN", "666");
  voip_rings();
  EXPECT_TRUE(in(fxo_voip_auth_state));
  EXPECT_TRUE(has(sent(), "hd"));
  ::testing::internal::CaptureStderr();
  text("DTMF 9");
  text("DTMF 9");
  text("DTMF #");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("DTMF 9"), std::string::npos) << log;
  EXPECT_TRUE(in(fxo_calling_state));
  // The next caller must enter it again, and a wrong one is refused.
  text("idle");
  voip_rings();
  EXPECT_FALSE(channel->keys_from_text);
  text("DTMF 1");
  text("DTMF #");
  EXPECT_TRUE(in(fxo_idle_state));
}

TEST(MsgRelay, TakesTheNumberAfterUserAndIdWhateverTheCommandWord) {
  const struct {
    std::string_view text;
    std::optional<std::string> number, message;
  } cases[] = {{"MSG alice 17 5550001\nhello\nthere", "5550001", "hello\nthere"},
               {"MSG#2 alice 17 5550001\r\nhi", "5550001", "hi"},
               {"MSG alice 17", std::nullopt, std::nullopt},
               {"MSG alice 17 5550001", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    const auto got = parse_msg_info(c.text);
    EXPECT_EQ(got.has_value(), c.number.has_value()) << c.text;
    if (got && c.number) {
      EXPECT_EQ(got->number, *c.number);
      EXPECT_EQ(got->message, *c.message);
    }
  }
}

}  // namespace
}  // namespace portd::testing
