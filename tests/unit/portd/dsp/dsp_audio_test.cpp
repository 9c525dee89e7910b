#include "portd/dsp/dsp_audio.h"

#include <gtest/gtest.h>

#include "common/byte_io.h"
#include "tests/unit/portd/dsp/dsp_fixture.h"

namespace portd {
namespace {

namespace rq = platform::dsp_request;
using testing::DspTest;
using testing::requests;
using testing::words_of;

class Audio : public DspTest {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    audio.register_audio(0);
    audio.ctl_fd = 7;
  }
  dsp_audio audio;
};

struct ring_fields {
  int freq, on1, off1, on2, off2, pairs;
};
ring_fields read_ring(const ring_descriptor& d) {
  common::byte_reader in(d);
  in.le16();
  ring_fields f{};
  f.freq = in.u8();
  in.u8();
  f.on1 = in.le16();
  f.off1 = in.le16();
  f.on2 = in.le16();
  f.off2 = in.le16();
  in.u8();
  f.pairs = in.u8();
  return f;
}

TEST_F(Audio, RingsOnceAndLeavesACacheThatLetsTheNextLineStateThrough) {
  EXPECT_EQ(audio.gen_ring(ring_on), 0);
  EXPECT_EQ(audio.gen_ring(ring_on), 0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].code, rq::ring_cadence);
  const auto f = read_ring(*reinterpret_cast<const ring_descriptor*>(requests[0].arg.data()));
  EXPECT_EQ(f.freq, 25);
  EXPECT_EQ(f.on1, 1200);
  EXPECT_EQ(f.off1, 4000);
  EXPECT_EQ(f.on2, 1200);
  EXPECT_EQ(f.off2, 4000);
  EXPECT_EQ(f.pairs, 2);

  audio.gen_ring(ring_off);
  EXPECT_EQ(words_of(rq::ring), std::vector<std::uint32_t>{0});
  EXPECT_EQ(audio.dsp_line_state, line_state::ring_stopped);
  audio.qvdsp_loopstat_set(line_state::normal);
  EXPECT_EQ(words_of(rq::line_state), std::vector<std::uint32_t>{0});
}

TEST_F(Audio, RingParametersFollowTheSettingsWithTheirFloors) {
  const struct {
    const char *key, *value;
    int freq, off1, on2, off2;
  } cases[] = {
      {"RING_FREQ", "200", 25, 4000, 1200, 4000},
      {"RING_FREQ", "10", 25, 4000, 1200, 4000},
      {"RING_FREQ", "0x14", 20, 4000, 1200, 4000},
      {"RING_CADENCE_ONE_OFF", "100", 25, 350, 1200, 1000},
      {"RING_CADENCE_ONE_OFF", "2000", 25, 2000, 1200, 2000},
      {"RING_CADENCE_TWO_OFF", "500", 25, 4000, 1200, 1000},
      {"RING_CADENCE_ONE_ON", "800", 25, 4000, 800, 4000},
  };
  for (const auto& c : cases) {
    for (const char* key :
         {"RING_FREQ", "RING_CADENCE_ONE_ON", "RING_CADENCE_ONE_OFF", "RING_CADENCE_TWO_OFF"})
      platform::unsetsyscfg(key);
    set(c.key, c.value);
    const auto f = read_ring(get_ring_parameters());
    EXPECT_EQ(f.freq, c.freq) << c.key << "=" << c.value;
    EXPECT_EQ(f.off1, c.off1) << c.key << "=" << c.value;
    EXPECT_EQ(f.on2, c.on2) << c.key << "=" << c.value;
    EXPECT_EQ(f.off2, c.off2) << c.key << "=" << c.value;
  }
}

TEST_F(Audio, PlayedKeysMuteTheInputAndSoundByTheirCodes) {
  EXPECT_EQ(audio.dsp_play_dtmf('5'), 0);
  EXPECT_EQ(words_of(rq::gain), std::vector<std::uint32_t>{0x1A1});
  EXPECT_EQ(words_of(rq::agc), std::vector<std::uint32_t>{0x100});
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[2].arg.empty()) << "a null request ends a key still sounding";
  EXPECT_EQ(requests[3].word(), 0x8105u);
  EXPECT_EQ(audio.dtmf_pending, 1);

  const struct {
    char key;
    std::uint32_t word;
  } codes[] = {{'0', 0x810B}, {'*', 0x810A}, {'#', 0x810C}, {'9', 0x8109}};
  for (const auto& c : codes) {
    requests.clear();
    EXPECT_EQ(audio.gen_dtmf(c.key), 0);
    EXPECT_EQ(words_of(rq::dtmf_key).back(), c.word) << c.key;
  }
}

TEST_F(Audio, AKeyThatCannotSoundChangesNothing) {
  for (const char key : {'A', 'D', '\0', 'x'}) {
    EXPECT_EQ(audio.dsp_play_dtmf(key), -1);
    EXPECT_TRUE(requests.empty()) << "key " << int(key);
    EXPECT_TRUE(audio.dtmf_queue.empty());
    EXPECT_EQ(audio.muted, 0);
  }
}

TEST_F(Audio, TheQueueHoldsAHundredAndTwentyEightKeys) {
  for (int i = 0; i < 128; ++i) ASSERT_EQ(audio.dsp_play_dtmf('1'), 0) << i;
  EXPECT_EQ(audio.dsp_play_dtmf('2'), -1);
  EXPECT_EQ(audio.dtmf_queue.size(), 128u);
  EXPECT_EQ(words_of(rq::dtmf_key).size(), 2u) << "only the first key sounds at once";
}

TEST_F(Audio, DroppingWaitingKeysBringsDetectionAndTheMicrophoneBack) {
  audio.dsp_play_dtmf('1');
  audio.dsp_play_dtmf('2');
  requests.clear();
  audio.clear_dtmf_buf();
  EXPECT_TRUE(audio.dtmf_queue.empty());
  EXPECT_EQ(audio.dtmf_pending, 0);
  EXPECT_EQ(words_of(rq::dtmf_detect), (std::vector<std::uint32_t>{2, 0, 7}));
  EXPECT_EQ(words_of(rq::gain), std::vector<std::uint32_t>{0x1B0});
  EXPECT_EQ(audio.muted, 0);

  requests.clear();
  audio.clear_dtmf_buf();
  EXPECT_TRUE(requests.empty()) << "an empty queue switches nothing";
}

TEST_F(Audio, TheUnmuteTimerRestoresTheGainASecondAfterTheLastKey) {
  audio.dsp_play_dtmf('1');
  advance(std::chrono::milliseconds(500));
  audio.gen_dtmf('2');
  advance(std::chrono::milliseconds(900));
  EXPECT_EQ(audio.muted, 1);
  advance(std::chrono::milliseconds(200));
  EXPECT_EQ(audio.muted, 0);
  EXPECT_EQ(words_of(rq::agc).back(), 0x11Fu);
}

TEST_F(Audio, UnmutedGainComesFromTheSettings) {
  const struct {
    const char *primary, *fallback;
    std::uint32_t word;
  } cases[] = {{nullptr, nullptr, 0x1B0}, {"-100", nullptr, 0x1FC}, {"6", nullptr, 0x106},
               {"", "0x10", 0x110},       {nullptr, "-96", 0x1A0},  {"57", "3", 0x1FC}};
  for (const auto& c : cases) {
    platform::unsetsyscfg("SYSCFG_QVDSP0_CGC_E");
    platform::unsetsyscfg("QVDSP0_CGC_E");
    if (c.primary) set("SYSCFG_QVDSP0_CGC_E", c.primary);
    if (c.fallback) set("QVDSP0_CGC_E", c.fallback);
    EXPECT_EQ(unmuted_gain_word(0), c.word)
        << (c.primary ? c.primary : "-") << " " << (c.fallback ? c.fallback : "-");
  }
}

TEST_F(Audio, DetectionWordsDependOnInBandDtmf) {
  audio.enable_dtmf_detect(3);
  EXPECT_EQ(words_of(rq::dtmf_detect), (std::vector<std::uint32_t>{2, 0, 7}));
  requests.clear();
  set("ENDPOINT_TYPE", "SIP");
  set("INBAND_DTMF", "1");
  audio.enable_dtmf_detect(3);
  audio.dtmf_decode_detect(3, 1);
  audio.dtmf_encode_detect(3, 0);
  EXPECT_EQ(words_of(rq::dtmf_detect), (std::vector<std::uint32_t>{2, 0, 3, 2, 0, 1, 2}));
}

TEST_F(Audio, LineStatesAndTheirSideEffects) {
  audio.qvdsp_loopstat_set(line_state::standby);
  EXPECT_EQ(words_of(rq::line_state), std::vector<std::uint32_t>{0}) << "no 48 V standby";
  EXPECT_EQ(words_of(rq::dtmf_detect), (std::vector<std::uint32_t>{2, 0}));

  requests.clear();
  audio.qvdsp_loopstat_set(line_state::standby);
  EXPECT_TRUE(words_of(rq::line_state).empty()) << "the same state again is not sent";
  EXPECT_EQ(words_of(rq::dtmf_detect).size(), 2u) << "detection follows every time";

  set("FXS_48V_STANDBY", "1");
  audio.dsp_line_state = -1;
  requests.clear();
  audio.qvdsp_loopstat_set(line_state::standby);
  EXPECT_EQ(words_of(rq::line_state), std::vector<std::uint32_t>{2});

  slic = 2;
  requests.clear();
  audio.qvdsp_loopstat_set(line_state::normal);
  audio.line_reverse();
  EXPECT_TRUE(words_of(rq::line_state).empty());
  EXPECT_EQ(words_of(rq::dtmf_detect).size(), 3u);
}

TEST_F(Audio, ToneWordsAndAFailedToneKeepsTheLastOne) {
  audio.gen_tone(platform::tone::dial);
  audio.gen_tone_2(platform::tone::beep);
  EXPECT_EQ(words_of(rq::tone), (std::vector<std::uint32_t>{1, 0x80000005}));
  EXPECT_EQ(audio.cur_tone, platform::tone::dial);
  testing::fail_requests = true;
  EXPECT_EQ(audio.gen_tone(platform::tone::ringback), -1);
  EXPECT_EQ(audio.cur_tone, platform::tone::dial);
}

TEST(AudioWords, EchoCancellerTaps) {
  const struct {
    int value;
    std::optional<std::uint32_t> word;
  } cases[] = {{0, 0},    {8, 16},  {16, 32},          {17, 64},         {48, 96},
               {64, 128}, {70, {}}, {0x0210, 0x10220}, {0x0100, 0x10100}};
  for (const auto& c : cases) EXPECT_EQ(echo_canceller_word(c.value), c.word) << c.value;
}

TEST(AudioWords, GpioRecords) {
  EXPECT_EQ(gpio_ctl_record(0x13, 1), (gpio_record{0x01, 0x00, 0x08, 0x00, 0x08, 0x00, 0, 0}));
  EXPECT_EQ(gpio_ctl_record(0x1005, 0), (gpio_record{0x00, 0x01, 0x20, 0x00, 0x00, 0x00, 0, 0}));
  EXPECT_EQ(gpio_config2_record(), (gpio_record{0, 0, 0xC0, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(gpio_config_word(0x8005), 0x51u);
  EXPECT_EQ(gpio_config_word(0x23), 0x231u);
}

}  // namespace
}  // namespace portd
