#include "voxd/devices/sound_devices.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "framework/app.h"
#include "framework/options.h"
#include "platform/sound.h"
#include "tests/unit/platform/temp_root.h"
#include "tests/unit/voxd/codecs/coder_fixture.h"
#include "tests/unit/voxd/devices/test_clock.h"
#include "voxd/devices/audio_device.h"
#include "voxd/gateway/options.h"

namespace voxd {
namespace {

using namespace std::chrono_literals;
using testing::rtp_packet;
using testing::scoped_env;

// A sound driver whose answers the test chooses, and that keeps every request it got.
struct sent_request {
  std::uint32_t code;
  long value;
};
std::vector<sent_request> sent;
int answered_speed = 8000;
int fake_sound_ioctl(int, std::uint32_t code, void* arg) {
  if (code == platform::oss_request::speed) {
    sent.push_back({code, *static_cast<int*>(arg)});
    *static_cast<int*>(arg) = answered_speed;
    return 0;
  }
  if (code == platform::oss_request::set_format || code == platform::oss_request::channels) {
    sent.push_back({code, *static_cast<int*>(arg)});
    return 0;
  }
  sent.push_back({code, static_cast<long>(reinterpret_cast<std::intptr_t>(arg))});
  return 0;
}

class SoundDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    sent.clear();
    answered_speed = 8000;
    set_sound_ioctl(fake_sound_ioctl);
  }
  void TearDown() override { set_sound_ioctl(nullptr); }
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (root.path() / name).string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  static std::vector<std::uint8_t> contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  platform::testing::temp_root root;
  testing::test_clock clock;
};

TEST_F(SoundDevices, OssRefusesACardThatRunsAtAnotherRate) {
  scoped_env record("RECORD_DEV", file("dsp", {}));
  scoped_env play("PLAY_DEV", std::nullopt);
  answered_speed = 8021;
  EXPECT_EQ(audio_dsp_init(0), nullptr);
  answered_speed = 8000;
  ASSERT_NE(audio_dsp_init(0), nullptr);
  // One descriptor both ways, set up in this order.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 3].code, platform::oss_request::set_format);
  EXPECT_EQ(sent[sent.size() - 3].value, 16);
  EXPECT_EQ(sent[sent.size() - 2].code, platform::oss_request::channels);
  EXPECT_EQ(sent[sent.size() - 1].value, 8000);
}

TEST_F(SoundDevices, OssRecordsAtTheAudioRateAndPlaysWhatItGets) {
  std::vector<std::uint8_t> sound(3200);
  for (std::size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<std::uint8_t>(i * 13);
  scoped_env record("RECORD_DEV", file("mic", sound));
  const std::string speaker = file("speaker", {});
  scoped_env play("PLAY_DEV", speaker);
  const auto device = audio_dsp_init(0);
  ASSERT_NE(device, nullptr);
  media_fmt f = create_g711alaw_codec()->format();  // 20 ms packets: 320 bytes of samples
  const int h = device->open(&f, 0, common::mode_send | common::mode_play);
  ASSERT_GE(h, 0);
  EXPECT_LT(device->open(&f, 0, common::mode_send), 0);  // one recording line per card
  auto* line = static_cast<audio_device&>(*device).line(h);

  std::vector<std::vector<std::uint8_t>> packets;
  device->poll(h, device_readable,
               [&](media_device&, int, std::uint32_t) { packets.push_back(line->read_buffer); });
  clock.advance(1ms);
  ASSERT_EQ(packets.size(), 1u);
  clock.advance(40ms);
  EXPECT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[2], std::vector<std::uint8_t>(sound.begin() + 640, sound.begin() + 960));

  int asked = 0;
  device->poll(h, device_writable, [&](media_device& d, int, std::uint32_t) {
    if (++asked == 2) d.write(h, rtp_packet(8, 0, std::vector<std::uint8_t>(160, 0xd5)));
  });
  clock.advance(60ms);
  EXPECT_EQ(contents(speaker).size(), 320u);  // one packet, played once
  device->close(h);
}

// Recording starts with two firings, so a card whose first read fails outright is read once
// more before recording waits for the next poll.
TEST_F(SoundDevices, OssTriesAFailedFirstReadOnceMore) {
  scoped_env record("RECORD_DEV", root.path().string());  // a directory: every read fails
  scoped_env play("PLAY_DEV", file("speaker", {}));
  const auto device = audio_dsp_init(0);
  ASSERT_NE(device, nullptr);
  media_fmt f = create_g711alaw_codec()->format();
  const int h = device->open(&f, 0, common::mode_send);
  ASSERT_GE(h, 0);
  device->poll(h, device_readable, [](media_device&, int, std::uint32_t) {});
  EXPECT_EQ(framework::timer_check_timeout(), 0);   // the first read failed; the second is due
  EXPECT_EQ(framework::timer_check_timeout(), -1);  // so did the second: nothing is armed
  device->close(h);
}

TEST_F(SoundDevices, Ep7211OpensIndexedDevicesAndPlaysSilenceWithoutData) {
  file("audio0", {});
  file("audio1", {});
  const std::string base = (root.path() / "audio").string();
  scoped_env record("RECORD_DEV", std::nullopt);
  // The options come from the command line; a bare base falls back only for gateway 0.
  framework::app_clear_options();
  std::string program = "voxd", option = "--record-device", value = base;
  char* argv[] = {program.data(), option.data(), value.data(), nullptr};
  ASSERT_EQ(framework::app_parse_command_line(3, argv, voxd_options()), 0);
  const auto device = audio_ep7211_init(0);
  ASSERT_NE(device, nullptr);
  EXPECT_NE(audio_ep7211_init(1), nullptr);
  EXPECT_EQ(audio_ep7211_init(2), nullptr);

  media_fmt f = create_g711alaw_codec()->format();
  const int h = device->open(&f, 0, common::mode_play);
  ASSERT_GE(h, 0);
  int asked = 0;
  device->poll(h, device_writable, [&](media_device&, int, std::uint32_t) { ++asked; });
  for (int i = 0; i < 3; ++i) framework::_app_schedule();
  // Each time the device can take more it gets 5 ms of A-law silence and asks for data.
  const auto played = contents(base + "0");
  ASSERT_GE(played.size(), 40u);
  EXPECT_EQ(played.size() % 40, 0u);
  EXPECT_EQ(played[0], 0x55);
  EXPECT_GE(asked, 1);
  device->close(h);
  framework::app_clear_options();
}

}  // namespace
}  // namespace voxd
