/*
 * Drives the file-backed audio device through recording and playback on a clock that the test
 * moves, so packet counts at a given millisecond are exact. Environment variables name the sound
 * file and the output pattern, and they are set before audio_file_init is called. A poll callback
 * then collects or supplies packets while clock.advance fires the timers, and the results are
 * compared with the bytes on disk.
 */
#include "voxd/devices/audio_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/unit/platform/temp_root.h"
#include "tests/unit/voxd/codecs/coder_fixture.h"
#include "tests/unit/voxd/devices/test_clock.h"
#include "voxd/codecs/g711.h"
#include "voxd/devices/audio_device.h"

namespace voxd {
namespace {

using namespace std::chrono_literals;
using testing::rtp_packet;
using testing::scoped_env;

class AudioFile : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (root.path() / name).string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a device can open the path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  static std::vector<std::uint8_t> contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  platform::testing::temp_root root;  // hosted: no real-time scheduling is asked for
  testing::test_clock clock;
};

TEST_F(AudioFile, AtMostFourDevices) {
  scoped_env sound("AUFILE", (root.path() / "none.pcm").string());
  EXPECT_NE(audio_file_init(3), nullptr);
  EXPECT_EQ(audio_file_init(4), nullptr);
  const auto device = audio_file_init(0);
  EXPECT_EQ(device->info().name, "audio_file");
  EXPECT_EQ(device->info().formats.size(), 3u);
}

TEST_F(AudioFile, RecordingLoopsTheSoundFileAtTheAudioRate) {
  std::vector<std::uint8_t> sound(1000);
  // The pattern repeats after 251 bytes, not after a packet's 320, so a packet read from the wrong
  // offset does not compare equal.
  for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<std::uint8_t>(i * 7 % 251);
  scoped_env env("AUFILE", file("sound.pcm", sound));
  scoped_env no_output("AUFILEPAT", std::nullopt);
  const auto device = audio_file_init(0);
  media_fmt f = create_g711alaw_codec()->format();  // 20 ms: 320 bytes of linear samples
  const int h = device->open(&f, 0, 1);
  ASSERT_GE(h, 0);

  std::vector<std::vector<std::uint8_t>> packets;
  auto* line = static_cast<audio_device&>(*device).line(h);
  device->poll(h, device_readable, [&](media_device&, int events, std::uint32_t) {
    EXPECT_EQ(events, device_readable);
    packets.push_back(line->read_buffer);
  });
  clock.advance(1ms);  // the first packet at once
  ASSERT_EQ(packets.size(), 1u);
  clock.advance(58ms);  // then one per 20 ms from the start
  EXPECT_EQ(packets.size(), 3u);
  // This reaches 60 ms, where the fourth packet is due. Were the pace counted from the first
  // packet at 1 ms, it would come only at 61.
  clock.advance(1ms);
  EXPECT_EQ(packets.size(), 4u);
  clock.advance(20ms);
  ASSERT_EQ(packets.size(), 5u);

  // Three packets of 320 bytes end at 960, so the fourth takes the last 40 bytes and then 280 from
  // the start. The fifth goes on at 280: nothing is padded or dropped at the wrap.
  std::vector<std::uint8_t> fourth(sound.begin() + 960, sound.end());
  fourth.insert(fourth.end(), sound.begin(), sound.begin() + 280);
  EXPECT_EQ(packets[3], fourth);
  EXPECT_EQ(packets[4], std::vector<std::uint8_t>(sound.begin() + 280, sound.begin() + 600));
  device->close(h);
}

TEST_F(AudioFile, AnEmptySoundFileRecordsSilence) {
  scoped_env env("AUFILE", file("empty.pcm", {}));
  const auto device = audio_file_init(1);
  media_fmt f = create_g711ulaw_codec()->format();
  const int h = device->open(&f, 0, 1);
  int packets = 0;
  auto* line = static_cast<audio_device&>(*device).line(h);
  device->poll(h, device_readable, [&](media_device&, int, std::uint32_t) {
    ++packets;
    EXPECT_EQ(line->read_buffer, std::vector<std::uint8_t>(320, 0));
  });
  clock.advance(100ms);
  // Due by 1, 20, 40, 60, 80 and 100 ms.
  EXPECT_EQ(packets, 6);  // at once, then every 20 ms
}

TEST_F(AudioFile, PlaybackPacesAndWritesTheNamedFile) {
  scoped_env env("AUFILE", (root.path() / "none.pcm").string());
  // The pattern is a setting, never a format: only "%d" is replaced.
  const std::string pattern = (root.path() / "out%d-%s.raw").string();
  // The 2 in the variable's name is the device number; the "%d" in its value becomes 0 in the file
  // read below.
  scoped_env pat("AUFILEPAT2", pattern);
  const auto device = audio_file_init(2);
  media_fmt f = create_g711alaw_codec()->format();
  const int h = device->open(&f, 0, 2);
  ASSERT_GE(h, 0);
  int ticks = 0;
  device->poll(h, device_writable, [&](media_device& d, int, std::uint32_t) {
    // One packet of voice on the first tick, nothing after.
    if (++ticks == 1) d.write(h, rtp_packet(8, 0, std::vector<std::uint8_t>(160, 0xaa)));
  });
  clock.advance(1ms);  // 20 ms of voice
  clock.advance(20ms);
  EXPECT_EQ(ticks, 2);
  clock.advance(20ms);  // without data, a tick per 10 ms of silence
  EXPECT_EQ(ticks, 4);
  device->close(h);

  const auto written = contents((root.path() / "out0-%s.raw").string());
  // 160 A-law bytes become 320 bytes of linear samples. The three ticks without data add 10 ms of
  // silence each, 80 samples or 160 bytes, which makes 800.
  ASSERT_EQ(written.size(), 320u + 3 * 160u);
  EXPECT_EQ(testing::linear_at(written, 0), alaw2linear(0xaa));
  EXPECT_EQ(written.back(), 0);
}

TEST_F(AudioFile, ALineClosedFromItsCallbackStopsCleanly) {
  scoped_env env("AUFILE", (root.path() / "none.pcm").string());
  const auto device = audio_file_init(0);
  media_fmt f = create_g711alaw_codec()->format();
  const int h = device->open(&f, 0, 3);
  int calls = 0;
  device->poll(h, device_readable, [&](media_device& d, int, std::uint32_t) {
    ++calls;
    // The line goes away while its own callback is still running, so the device must not touch it
    // or arm another timer for it after the callback returns.
    d.close(h);
  });
  clock.advance(100ms);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace voxd
