// The GSM port's own DTMF detector, fed with keys that sox makes and speech that espeak-ng
// makes, through the A-law coding that the DSP delivers.
#include "portd/gsm/dtmf_detect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/unit/portd/dsp/dsp_fixture.h"

namespace portd::testing {
namespace {

using std::chrono::milliseconds;

constexpr int samples_per_tick = 80;  // 10 ms

// Raw 16-bit 8 kHz mono audio that a command wrote to path.
std::vector<std::int16_t> made_by(const std::string& command, const std::string& path) {
  EXPECT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                       static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
  return out;
}

// G.711 A-law compression, as the DSP codes the line's audio.
std::uint8_t linear2alaw(std::int16_t sample) {
  constexpr int segment_end[] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int value = sample >> 3;
  int mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    value = -value - 1;
  }
  int segment = 0;
  while (segment < 8 && value > segment_end[segment]) ++segment;
  if (segment >= 8) return static_cast<std::uint8_t>(0x7F ^ mask);
  int code = segment << 4;
  code |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
  return static_cast<std::uint8_t>(code ^ mask);
}

class DtmfDetector : public DspTest {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    keys.clear();
    dtmf_detect_init(detector, this, [](void* owner, int code) {
      static_cast<DtmfDetector*>(owner)->keys.push_back(code);
    });
  }
  void TearDown() override {
    detector.gap_timer.reset();
    DspTest::TearDown();
  }
  // Plays the audio through the A-law path in real time, then half a second of silence.
  void play(const std::vector<std::int16_t>& audio) {
    std::vector<std::int16_t> padded = audio;
    padded.resize(audio.size() + 4000, 0);
    for (std::size_t at = 0; at < padded.size(); at += samples_per_tick) {
      for (std::size_t i = at; i < std::min(padded.size(), at + samples_per_tick); ++i)
        dtmf_decode(detector, alaw2linear(linear2alaw(padded[i])));
      advance(milliseconds(10));
    }
  }
  std::string tmp(const char* name) const { return root.path().string() + "/" + name; }

  dtmf_detector detector;
  std::vector<int> keys;
};

TEST(AlawExpansion, MatchesTheStandardTable) {
  EXPECT_EQ(alaw2linear(0xD5), 8);
  EXPECT_EQ(alaw2linear(0x55), -8);
  EXPECT_EQ(alaw2linear(0xAA), 32256);
  EXPECT_EQ(alaw2linear(0x2A), -32256);
}

TEST_F(DtmfDetector, HearsEverySoxKeyOnceAndTheCodesThatReachThePort) {
  const std::string keypad = "123A456B789C*0#D";
  const std::string file = tmp("keys.raw");
  const auto audio = made_by("sox -n -r 8000 -b 16 -e signed -c 1 " + file +
                                 " synth 0.1 sine 697 sine 1209 remix 1,2 gain -n -6",
                             file);
  ASSERT_FALSE(audio.empty());
  const double rows[] = {697, 770, 852, 941};
  const double columns[] = {1209, 1336, 1477, 1633};
  for (std::size_t k = 0; k < keypad.size(); ++k) {
    keys.clear();
    const std::string command = "sox -n -r 8000 -b 16 -e signed -c 1 " + file +
                                " synth 0.08 sine " + std::to_string(rows[k / 4]) + " sine " +
                                std::to_string(columns[k % 4]) + " remix 1,2 gain -n -8";
    play(made_by(command, file));
    ASSERT_EQ(keys.size(), 1u) << keypad[k];
    EXPECT_EQ(keys[0], keycode_conver(keypad[k])) << keypad[k];
  }
}

TEST_F(DtmfDetector, ShortOrFaintTonesAndSpeechAreNoKeys) {
  const std::string file = tmp("tone.raw");
  play(made_by("sox -n -r 8000 -b 16 -e signed -c 1 " + file +
                   " synth 0.02 sine 697 sine 1209 remix 1,2 gain -n -6",
               file));
  play(made_by("sox -n -r 8000 -b 16 -e signed -c 1 " + file +
                   " synth 0.1 sine 697 sine 1209 remix 1,2 gain -n -36",
               file));
  EXPECT_TRUE(keys.empty());
  const std::string wav = tmp("speech.wav");
  const std::string raw = tmp("speech.raw");
  for (const char* text : {"Please enter the number you wish to call, then press the pound key.",
                           "one two three four five six seven eight nine zero star pound"}) {
    ASSERT_EQ(std::system(("espeak-ng -w " + wav + " \"" + text + "\" 2>/dev/null").c_str()), 0);
    play(made_by("sox " + wav + " -r 8000 -b 16 -e signed -c 1 " + raw, raw));
  }
  EXPECT_TRUE(keys.empty());
}

TEST(DtmfGap, IsHeldBetweenTwentyAndOneHundredMilliseconds) {
  platform::testing::temp_root root;
  const struct {
    const char* value;
    int gap;
  } cases[] = {{"5", 20}, {"500", 100}, {"45", 45}, {"", 60}, {"soon", 60}};
  for (const auto& c : cases) {
    platform::setsyscfg("DTMF_MIN_T_GAP", c.value);
    EXPECT_EQ(dtmf_min_gap_ms(), c.gap) << c.value;
  }
}

}  // namespace
}  // namespace portd::testing
