#include "portd/fxs/fxs_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dsp_requests.h"
#include "tests/unit/portd/fxs/fxs_fixture.h"

namespace portd {
namespace {

namespace rq = platform::dsp_request;
namespace tone = platform::tone;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

class FxsStates : public testing::FxsTest {
 protected:
  // The tone words asked for since the last look.
  std::vector<std::uint32_t> tones() {
    auto words = testing::words_of(rq::tone);
    testing::requests.clear();
    return words;
  }
  bool ringing() const { return channel->dsp_audio.cur_ring == ring_on; }
  // On hook for longer than a flash.
  void end_call() {
    hang_up();
    advance(1s);
  }
  // Into a call that sipua has answered.
  void in_a_call() {
    set("S1_DIGIT_MAP", "xxx");
    lift();
    keys("123");
    ASSERT_TRUE(in(fxs_voip_calling_state));
    sent();
  }
};

TEST_F(FxsStates, AnOutgoingCallFromLiftToHangUp) {
  set("S1_DIGIT_MAP", "xxx");
  lift();
  EXPECT_EQ(sent(), Strings{"hd"});
  EXPECT_TRUE(in(fxs_dial_state));
  EXPECT_EQ(channel->state_name, std::string_view(fxs_state::dial));

  tones();
  text("dl");
  EXPECT_EQ(tones(), (std::vector<std::uint32_t>{tone::off, tone::dial}));
  keys("12");
  EXPECT_EQ(sent(), Strings{});
  EXPECT_EQ(tones(), (std::vector<std::uint32_t>{tone::off, tone::off}));
  keys("3");
  EXPECT_EQ(sent(), Strings{"123"});
  EXPECT_TRUE(in(fxs_voip_calling_state));

  tones();
  text("wt");
  EXPECT_EQ(tones(), (std::vector<std::uint32_t>{tone::off, tone::ringback}));
  end_call();
  EXPECT_EQ(sent(), Strings{"hu"});
  EXPECT_TRUE(in(fxs_idle_state));
  EXPECT_FALSE(channel->off_hook);
}

TEST_F(FxsStates, OnlyTheHookLevelThatStandsCounts) {
  channel_processHook(*channel, 0);
  advance(100ms);
  channel_processHook(*channel, 1);
  advance(100ms);
  channel_processHook(*channel, 0);
  advance(190ms);
  EXPECT_EQ(sent(), Strings{});
  advance(10ms);
  EXPECT_EQ(sent(), Strings{"hd"});

  // Chips above type 2 report the hook the other way round.
  slic = 3;
  channel_processHook(*channel, 0);
  advance(200ms);
  EXPECT_EQ(sent(), Strings{"hu"});
}

TEST_F(FxsStates, NotRegisteredTheHandsetHearsNoServiceAndNothingIsSent) {
  channel->login = false;
  lift();
  EXPECT_EQ(sent(), Strings{});
  EXPECT_TRUE(in(fxs_voip_err_state));
  EXPECT_EQ(tones().back(), tone::no_service);
  keys("12");
  EXPECT_EQ(sent(), Strings{});
  hang_up();
  EXPECT_EQ(sent(), Strings{"hu"});
  EXPECT_TRUE(in(fxs_idle_state));
}

TEST_F(FxsStates, DigitsGoOutAfterTheInterDigitTime) {
  const struct {
    const char* autodial;
    const char* pound_as_digit;
    std::string typed;
    std::chrono::milliseconds wait;
    Strings out;
  } cases[] = {
      {nullptr, nullptr, "555", 5s, {"555"}},  // no map: the time-out dials
      {"2", nullptr, "555", 2s, {"555"}},
      {nullptr, nullptr, "55#", 0s, {"55"}},  // the pound key dials at once, without itself
      {nullptr, "1", "55#", 5s, {"55#"}},     // ... unless it is a digit
  };
  for (const auto& c : cases) {
    if (c.autodial) set("AUTODIAL_TIME", c.autodial);
    if (c.pound_as_digit) set("POUND_KEY_AS_DIGIT", c.pound_as_digit);
    lift();
    sent();
    keys(c.typed);
    if (c.wait > 0s) {
      advance(c.wait - 10ms);
      EXPECT_EQ(sent(), Strings{}) << c.typed;
      advance(10ms);
    }
    EXPECT_EQ(sent(), c.out) << c.typed;
    EXPECT_TRUE(in(fxs_voip_calling_state)) << c.typed;
    end_call();
    sent();
    platform::unsetsyscfg("AUTODIAL_TIME");
    platform::unsetsyscfg("POUND_KEY_AS_DIGIT");
  }
}

TEST_F(FxsStates, DialOutRewritesCutsOrRefusesTheNumber) {
  const struct {
    const char* map;
    std::string digits;
    Strings out;
  } cases[] = {
      {"9xxxx:-9|", "91234", {"1234"}},
      {"", std::string(40, '7'), {std::string(31, '7')}},
      {"0xx:x|", "012", {}},  // a rule that drops the number leaves nothing to call
      {"", "#", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    set("S1_DIGIT_MAP", c.map);
    testing::requests.clear();
    const int result = fxs_dial_out(*channel, c.digits);
    EXPECT_EQ(sent(), c.out) << c.digits;
    EXPECT_EQ(result < 0, c.out.empty()) << c.digits;
    EXPECT_EQ(tones(), c.out.empty() ? std::vector<std::uint32_t>{tone::refused}
                                     : std::vector<std::uint32_t>{})
        << c.digits;
  }
}

TEST_F(FxsStates, PeerToPeerWithoutRegistrationTakesOnlyAnAddress) {
  set("SIP_P2P_ENABLE", "1");
  set("ENDPOINT_TYPE", "SIP");
  channel->login = false;
  EXPECT_EQ(fxs_dial_out(*channel, "192*168*1*7"), dialled);
  EXPECT_EQ(sent(), Strings{"192*168*1*7"});
  EXPECT_EQ(fxs_dial_out(*channel, "1234"), -1);
  EXPECT_EQ(sent(), Strings{});
}

TEST_F(FxsStates, ARefusedNumberEndsInTheCallEndState) {
  set("S1_DIGIT_MAP", "0xx:x|");
  lift();
  sent();
  keys("012");
  EXPECT_EQ(sent(), Strings{});
  EXPECT_TRUE(in(fxs_voip_call_end_state));
  hang_up();
  EXPECT_EQ(sent(), Strings{"hu"});
}

TEST_F(FxsStates, TheHotLineCallsAtOnce) {
  set("L1_HOT_LINE_ENABLE", "1");
  set("L1_HOT_LINE_NUM", "");
  lift();
  EXPECT_EQ(sent(), Strings{"hd"});
  EXPECT_TRUE(in(fxs_dial_state));  // an empty number is no hot line
  hang_up();
  sent();

  set("L1_HOT_LINE_NUM", "600");
  lift();
  EXPECT_EQ(sent(), (Strings{"hd", "600"}));
  EXPECT_TRUE(in(fxs_voip_calling_state));
}

TEST_F(FxsStates, ADefaultPstnRouteWithoutBypassStillDials) {
  set("L1_DFC", "PSTN");
  set("S1_DIGIT_MAP", "xx");
  lift();
  EXPECT_EQ(sent(), Strings{"hd"});
  EXPECT_TRUE(in(fxs_dial_state));
  keys("42");
  EXPECT_EQ(sent(), Strings{"42"});
  end_call();
  EXPECT_EQ(sent(), Strings{"hu"});
}

TEST_F(FxsStates, AnIncomingCallRingsAndIsAnswered) {
  text("rg");
  EXPECT_TRUE(ringing());
  EXPECT_TRUE(in(fxs_voip_incoming_call_state));
  lift();
  EXPECT_FALSE(ringing());
  EXPECT_EQ(sent(), Strings{"hd"});
  EXPECT_TRUE(in(fxs_voip_calling_state));

  text("idle");
  EXPECT_EQ(tones().back(), tone::busy);
  EXPECT_TRUE(in(fxs_voip_call_end_state));
}

TEST_F(FxsStates, ACallerWhoGivesUpStopsTheRinging) {
  text("rg");
  text("idle");
  EXPECT_FALSE(ringing());
  EXPECT_TRUE(in(fxs_idle_state));
}

TEST_F(FxsStates, AShortHookDownInACallIsAFlash) {
  in_a_call();
  channel_processHook(*channel, 1);
  advance(200ms + 500ms);
  EXPECT_TRUE(in(fxs_voip_flashing_state));
  lift();
  EXPECT_EQ(sent(), (Strings{"hd", "hf"}));
  EXPECT_TRUE(in(fxs_voip_calling_state));

  hang_up();
  advance(1s - 10ms);
  EXPECT_EQ(sent(), Strings{});
  advance(10ms);
  EXPECT_EQ(sent(), Strings{"hu"});
  EXPECT_TRUE(in(fxs_idle_state));
}

TEST_F(FxsStates, WithoutHoldEveryHookDownEndsTheCall) {
  set("CALL_HOLD", "0");
  in_a_call();
  hang_up();
  EXPECT_EQ(sent(), Strings{"hu"});
  EXPECT_TRUE(in(fxs_idle_state));
}

TEST_F(FxsStates, KeysInACallGoOutOfBandUnlessTheVoiceCarriesThem) {
  in_a_call();
  keys("5#");
  EXPECT_EQ(sent(), (Strings{"5", "#"}));
  set("ENDPOINT_TYPE", "SIP");
  set("INBAND_DTMF", "1");
  keys("5");
  EXPECT_EQ(sent(), Strings{});
  text("T_OB_DTMF 1");
  keys("5");
  EXPECT_EQ(sent(), Strings{"5"});
}

TEST_F(FxsStates, HoldPlaysMusicAndTheDialToneWaitsTwoMinutes) {
  in_a_call();
  text("music");  // no music file in the root: logged, nothing plays
  EXPECT_EQ(channel->dsp_audio.playing, 0);
  text("dial");
  EXPECT_TRUE(in(fxs_voip_dial_in_calling_state));
  text("dl");
  EXPECT_EQ(tones().back(), tone::dial);
  advance(120s);
  EXPECT_EQ(sent(), Strings{});  // no row for the expiry here
  keys("7");
  text("callstate");
  EXPECT_TRUE(in(fxs_voip_calling_state));

  hang_up();
  advance(1s);
  sent();
  lift();
  sent();
  text("dl");
  advance(120s);
  EXPECT_EQ(sent(), Strings{"hu"});  // in the dial state the line gives up
}

TEST_F(FxsStates, TheSecondCallIsDialledOnTheTimeOutOrThePoundKey) {
  in_a_call();
  text("dial");
  keys("42");
  advance(5s);
  EXPECT_EQ(sent(), Strings{"42"});
  EXPECT_TRUE(in(fxs_voip_calling_state));

  text("dial");
  keys("43#");
  EXPECT_EQ(sent(), Strings{"43"});
}

TEST_F(FxsStates, TheCallWaitingBeepRepeatsUntilTheWaitingCallIsGone) {
  in_a_call();
  tones();
  text("SCRI 555 pending");
  ASSERT_NE(channel->sas, nullptr);
  EXPECT_EQ(tones(), (std::vector<std::uint32_t>{tone::off, tone::second_bit | tone::beep,
                                                 tone::second_bit | tone::off}));
  advance(20s);
  EXPECT_EQ(tones(), (std::vector<std::uint32_t>{tone::second_bit | tone::beep, tone::second_bit}));
  text("SCRI");
  EXPECT_EQ(channel->sas, nullptr);
  EXPECT_EQ(tones(), std::vector<std::uint32_t>{tone::second_bit});
  advance(20s);
  EXPECT_EQ(tones(), std::vector<std::uint32_t>{});
}

TEST_F(FxsStates, LiftingForAWaitingCallFlashesOnlyForAHeldOne) {
  const struct {
    const char* scri;
    Strings out;
  } cases[] = {
      {"SCRI 555 pending", {"hd", "hf"}},         // sipua takes the held call back on "hf"
      {"SCRI PICK UP TO RECONNECT 555", {"hd"}},  // the peer took it back: "hf" would hold it
  };
  for (const auto& c : cases) {
    text(c.scri);
    EXPECT_TRUE(in(fxs_voip_pending_call_state));
    EXPECT_FALSE(ringing());
    advance(500ms);
    EXPECT_TRUE(ringing());
    lift();
    EXPECT_FALSE(ringing());
    EXPECT_EQ(sent(), c.out) << c.scri;
    EXPECT_TRUE(in(fxs_voip_calling_state));
    hang_up();
    advance(1s);
    sent();
  }
}

TEST_F(FxsStates, ADisabledPortPlaysItsToneAndTellsSipuaNothing) {
  channel->disabled = true;
  channel->load_state(fxs_state::disabled, fxs_disable_state, no_timeout, true);
  lift();
  EXPECT_EQ(tones().back(), tone::disabled);
  keys("12");
  hang_up();
  EXPECT_EQ(sent(), Strings{});
  EXPECT_TRUE(in(fxs_disable_state));
}

TEST_F(FxsStates, EnablingAndDisablingNeedTheBypassMode) {
  EXPECT_EQ(channel->emit_event("SCMD_FXS_DISABLE"), -1);  // no row in idle
  lift();
  channel->emit_event("SCMD_FXS_DISABLE");
  EXPECT_TRUE(in(fxs_dial_state));  // not in bypass mode: nothing

  set("FXO_MODE", "pstnbypass");
  channel->emit_event("SCMD_FXS_DISABLE");
  EXPECT_TRUE(in(disabling_fxs_state));
  keys("77#");
  EXPECT_TRUE(in(fxs_disable_state));
  EXPECT_EQ(platform::getsyscfg("L1_FW_NUM_TO_PSTN"), "77");
  EXPECT_EQ(platform::getsyscfg("L1_DISABLE"), "1");
  EXPECT_TRUE(channel->disabled);

  channel->emit_event("SCMD_FXS_ENABLE");
  EXPECT_TRUE(in(fxs_dial_state));
  EXPECT_EQ(channel->state_name, std::string_view(fxs_state::voip_dial));
  EXPECT_EQ(platform::getsyscfg("L1_DISABLE"), "0");
  EXPECT_FALSE(channel->disabled);
}

}  // namespace
}  // namespace portd
