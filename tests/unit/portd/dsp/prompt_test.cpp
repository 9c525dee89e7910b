#include "portd/dsp/prompt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "framework/timer.h"
#include "tests/unit/portd/dsp/dsp_fixture.h"

namespace portd {
namespace {

using testing::DspTest;

std::vector<std::uint8_t> bytes(std::size_t count, std::uint8_t first = 0) {
  std::vector<std::uint8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The voice devices are plain files in the root, so the frames written can be read back.
class Prompts : public DspTest {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    ASSERT_EQ(audio_dev_init(), 0);
    // The tests run the feed by hand; the interval timer must not run it behind their back.
    framework::register_itimer(nullptr, nullptr);
    for (int hw : {0, 1}) write_file("/dev/qvdsp" + std::to_string(hw), {});
    port0.register_audio(0);
    port1.register_audio(1);
  }
  void TearDown() override {
    port0.dsp_stop_music();
    port1.dsp_stop_music();
    framework::stop_itimer();
    DspTest::TearDown();
  }
  // The A-law data of every frame written to a port's device, in order.
  std::vector<std::vector<std::uint8_t>> frames(int hw) {
    std::ifstream in(root.path().string() + "/dev/qvdsp" + std::to_string(hw), std::ios::binary);
    const std::vector<std::uint8_t> all{std::istreambuf_iterator<char>(in), {}};
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = 0; at + voice_frame_size <= all.size(); at += voice_frame_size) {
      std::vector<std::uint8_t> data;
      for (std::size_t i = 0; i < voice_frame_data; i += 2) {
        data.push_back(all[at + 7 + i]);
        data.push_back(all[at + 6 + i]);
      }
      out.push_back(data);
    }
    return out;
  }
  static void tick() {
    dsp_play_audio(&audio_dev);
    audio_dev_service();
  }

  dsp_audio port0;
  dsp_audio port1;
};

TEST(VoiceFrame, HeaderCountsAndSwappedPairs) {
  dsp_audio audio;
  voice_frame frame;
  const std::uint8_t data[] = {0x11, 0x22, 0x33};
  build_voice_frame(audio, data, frame);
  EXPECT_EQ(frame[0], 1);
  EXPECT_EQ(frame[1], 0);
  EXPECT_EQ(frame[2], 40);
  EXPECT_EQ(frame[3], 0) << "sequence";
  EXPECT_EQ(frame[4] | frame[5] << 8, 40) << "time stamp";
  EXPECT_EQ(frame[6], 0x22);
  EXPECT_EQ(frame[7], 0x11);
  EXPECT_EQ(frame[8], 0xD5) << "beyond the data is A-law silence";
  EXPECT_EQ(frame[9], 0x33);
  EXPECT_EQ(frame[86], 0);
  EXPECT_EQ(frame[127], 0);
  build_voice_frame(audio, data, frame);
  EXPECT_EQ(frame[3], 1);
  EXPECT_EQ(frame[4] | frame[5] << 8, 80);
  audio.frame_ts = 0xFFF0;
  audio.frame_seq = 0xFF;
  build_voice_frame(audio, data, frame);
  EXPECT_EQ(frame[3], 0xFF);
  EXPECT_EQ(frame[4] | frame[5] << 8, 0x18) << "both counters wrap";
}

TEST_F(Prompts, AShortPromptPlaysOnceAndStops) {
  const auto data = bytes(200);
  ASSERT_EQ(port0.dsp_play_music(data, 0), 0);
  EXPECT_EQ(testing::words_of(platform::dsp_request::codec).back(),
            platform::dsp_value::codec_alaw);
  tick();
  const auto written = frames(0);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], std::vector<std::uint8_t>(data.begin(), data.begin() + 80));
  EXPECT_EQ(written[1], std::vector<std::uint8_t>(data.begin() + 80, data.begin() + 160));
  EXPECT_EQ(std::vector<std::uint8_t>(written[2].begin(), written[2].begin() + 40),
            std::vector<std::uint8_t>(data.begin() + 160, data.end()));
  EXPECT_EQ(port0.playing, 0);
  EXPECT_GE(port0.voice_fd, 0) << "a finished prompt keeps its device until the next stop";
  tick();
  EXPECT_EQ(frames(0).size(), 3u);
  EXPECT_EQ(audio_dev.itimer_running, 1) << "a port that merely finished keeps the timer";
  port0.dsp_stop_music();
  EXPECT_EQ(port0.voice_fd, -1);
  EXPECT_EQ(audio_dev.itimer_running, 0);
}

TEST_F(Prompts, ALoopingPromptStartsAgainInTheSameTick) {
  const auto data = bytes(160);
  port0.dsp_play_music(data, 1);
  tick();
  const auto written = frames(0);
  ASSERT_EQ(written.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(written[i][0], data[i % 2 * 80]) << "frame " << i;
  EXPECT_EQ(port0.playing, 1);
}

TEST_F(Prompts, TwoPortsShareTheTimer) {
  port0.dsp_play_music(bytes(800), 1);
  port1.dsp_play_music(bytes(800), 1);
  tick();
  EXPECT_EQ(frames(0).size(), 4u);
  EXPECT_EQ(frames(1).size(), 4u);
  port0.dsp_stop_music();
  EXPECT_EQ(audio_dev.itimer_running, 1);
  port1.dsp_stop_music();
  EXPECT_EQ(audio_dev.itimer_running, 0);
}

TEST_F(Prompts, FilesAreFoundWithTheLanguageSuffixFirst) {
  write_file("/usr/au/music.au", bytes(3, 1));
  write_file("/usr/au/music.fr", bytes(5, 1));
  std::vector<std::uint8_t> buffer;
  EXPECT_EQ(load_file("/usr/au/music", buffer, ""), 3) << "no language: only the .au form";
  EXPECT_EQ(load_file("/usr/au/music", buffer, "fr"), 5);
  set("LANG", "fr");
  EXPECT_EQ(load_file("/usr/au/music", buffer, ""), 5);
  EXPECT_EQ(load_file("/usr/au/music", buffer, "de"), 3);
  EXPECT_EQ(load_file("/usr/au/music", buffer, "../../usr/au/music.fr"), 3)
      << "a language that leaves the folder is not a language";
  EXPECT_EQ(load_file("/usr/au/none", buffer, "fr"), -1);
  EXPECT_EQ(load_file("/usr/au/" + std::string(60, 'x'), buffer, ""), -1) << "over-long path";
}

TEST_F(Prompts, AnAddressIsReadOutFileByFileThenTheDeviceCloses) {
  write_file("/usr/au/digit/1.en_US", std::vector<std::uint8_t>(100, 0x01));
  write_file("/usr/au/digit/1.au", std::vector<std::uint8_t>(100, 0x0F));
  write_file("/usr/au/digit/dot.au", std::vector<std::uint8_t>(50, 0x02));
  write_file("/usr/au/digit/2.au", std::vector<std::uint8_t>(90, 0x03));
  port0.language = "en_US";
  ASSERT_EQ(port0.dsp_play_digit("1.2"), 0);
  EXPECT_EQ(testing::words_of(platform::dsp_request::tone).back(), 0u) << "the tone stops";
  for (int i = 0; i < 10 && port0.voice_fd >= 0; ++i) tick();
  EXPECT_EQ(port0.voice_fd, -1);
  EXPECT_EQ(port0.playing, 0);
  const auto written = frames(0);
  std::vector<std::uint8_t> heard;
  for (const auto& f : written) heard.push_back(f[0]);
  EXPECT_EQ(heard, (std::vector<std::uint8_t>{0x01, 0x01, 0x02, 0x03, 0x03}));
}

TEST_F(Prompts, AReadOutStopsAtALetter) {
  write_file("/usr/au/digit/1.au", std::vector<std::uint8_t>(80, 0x01));
  write_file("/usr/au/digit/2.au", std::vector<std::uint8_t>(80, 0x02));
  ASSERT_EQ(port0.dsp_play_digit("1x2"), 0);
  for (int i = 0; i < 10 && port0.voice_fd >= 0; ++i) tick();
  EXPECT_EQ(port0.voice_fd, -1);
  ASSERT_EQ(frames(0).size(), 1u);
  EXPECT_EQ(port0.dsp_play_digit("x"), -1);
  EXPECT_EQ(port0.voice_fd, -1);
}

TEST_F(Prompts, AScheduledPromptPlaysOnTimeAndTheLastOneWins) {
  write_file("/usr/au/enter.au", bytes(80));
  write_file("/usr/au/passwd.au", bytes(80, 9));
  port0.ivr("/usr/au/enter", 0, -1);
  advance(std::chrono::milliseconds(300));
  port0.ivr("/usr/au/passwd", 0, -1);
  advance(std::chrono::milliseconds(400));
  EXPECT_EQ(port0.playing, 0);
  advance(std::chrono::milliseconds(200));
  ASSERT_EQ(port0.playing, 1);
  tick();
  ASSERT_EQ(frames(0).size(), 1u);
  EXPECT_EQ(frames(0)[0][0], 9);

  port0.dsp_stop_music();
  port0.ivr("/usr/au/enter", 0, 100);
  port0.dsp_stop_music();
  advance(std::chrono::milliseconds(600));
  EXPECT_EQ(port0.playing, 0) << "a stop cancels the scheduled prompt";
}

TEST_F(Prompts, DisabledPlaybackRefusesEveryStart) {
  disable_audio_itimer();
  EXPECT_EQ(port0.dsp_play_music(bytes(80), 0), -1);
  EXPECT_EQ(port0.dsp_play_digit("1"), -1);
  EXPECT_EQ(port0.voice_fd, -1);
  audio_re_register_itimer();
  framework::register_itimer(nullptr, nullptr);
}

TEST_F(Prompts, AMissingDeviceReleasesTheBuffer) {
  std::filesystem::remove(root.path() / "dev/qvdsp0");
  EXPECT_EQ(port0.dsp_play_music(bytes(80), 1), -1);
  EXPECT_TRUE(port0.prompt_buf.empty());
  EXPECT_EQ(port0.playing, 0);
}

}  // namespace
}  // namespace portd
