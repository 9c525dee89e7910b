/*
 * Checks how the shared audio device code picks a codec, converts packets and manages its lines,
 * with a stub driver in place of a sound card. The stub sets its formats and rates and registers
 * three codecs before it calls init. Each test opens lines and compares return values with the
 * stub's counters and the line's fields. The open hook reports success, so a refused open comes
 * from the shared code.
 */
#include "voxd/devices/audio_device.h"

#include <gtest/gtest.h>

#include "tests/unit/voxd/codecs/coder_fixture.h"
#include "voxd/codecs/g711.h"
#include "voxd/codecs/gsm_codec.h"

namespace voxd {
namespace {

using testing::rtp_packet;

// A driver that moves A-law and linear samples at 8 kHz and records its hooks.
class test_device : public audio_device {
 public:
  explicit test_device(std::vector<int> rates = {8000}) {
    line_count_ = 2;
    device_formats_ = {sample_format::alaw, sample_format::linear};
    rates_ = std::move(rates);
    audio_dev_register_codec(create_gsm_codec());
    audio_dev_register_codec(create_g711alaw_codec());
    audio_dev_register_codec(create_g711ulaw_codec());
    init("test");
  }
  // Lines are closed here because driver_close is virtual: once this destructor has finished, a
  // call from the base no longer reaches the override.
  ~test_device() override { close_all(); }
  int opened = 0;
  int closed = 0;
  int polled = -1;

 protected:
  int driver_open(audio_line&) override { return ++opened, 0; }
  void driver_close(audio_line&) override { ++closed; }
  void driver_poll(audio_line&, int events) override { polled = events; }
  int driver_setopt(audio_line&, int, int) override { return 0; }
};

std::vector<std::string> names(const device_info& info) {
  std::vector<std::string> out;
  for (const auto& f : info.formats) out.push_back(f.name);
  return out;
}

TEST(AudioDevice, CodecPreferenceOrdersTheFormats) {
  test_device device;
  // Listed names normally come first, and the remaining codecs follow in registration order. A
  // repeated name is kept twice and gsmx does not match gsm, so "alaw alaw:gsmx" gives alaw, alaw,
  // gsm, ulaw. After a leading exclusion, as in "!ulaw,alaw", alaw stays behind gsm.
  const struct {
    std::optional<std::string_view> text;
    std::vector<std::string> order;
  } cases[] = {
      {std::nullopt, {"gsm", "alaw", "ulaw"}}, {"gsm", {"gsm", "alaw", "ulaw"}},
      {"ulaw,alaw", {"ulaw", "alaw", "gsm"}},  {"alaw !gsm", {"alaw", "ulaw"}},
      {"!ulaw,alaw", {"gsm", "alaw"}},         {"alaw alaw:gsmx", {"alaw", "alaw", "gsm", "ulaw"}}};
  for (const auto& c : cases) {
    EXPECT_EQ(names(audio_dev_build_info(device.codecs(), "test", c.text)), c.order)
        << c.text.value_or("unset");
  }
  std::string_view rest;
  // The blank and the comma after the name are consumed together; the blank behind the comma stays
  // in rest for the next call.
  EXPECT_EQ(codec_pref_next_name("  g729 , alaw", rest), "g729");
  EXPECT_EQ(rest, " alaw");
  EXPECT_EQ(audio_dev_find_codec(device.codecs(), "ulaw")->name(), "ulaw");
  EXPECT_EQ(audio_dev_find_codec(device.codecs(), "ULAW"), nullptr);
}

TEST(AudioDevice, SetfmtChoosesTheCodecByPayloadTypeOrName) {
  test_device device;
  // A known payload type wins over the name, so 8 with "whatever" gives alaw; with 255 the name
  // decides.
  const struct {
    std::uint8_t payload_type;
    std::string name;
    std::string codec;
  } cases[] = {{255, "alaw", "alaw"}, {8, "whatever", "alaw"}, {0, "", "ulaw"}, {3, "", "gsm"}};
  for (const auto& c : cases) {
    media_fmt f;
    f.payload_type = c.payload_type;
    f.name = c.name;
    const int h = device.open(&f, 0, 3);
    ASSERT_GE(h, 0) << c.codec;
    EXPECT_EQ(device.getfmt(h)->name, c.codec);
    EXPECT_GT(f.frames_per_packet, 0);  // the codec's default, written back
    device.close(h);
  }
  media_fmt unknown;
  unknown.name = "g729";
  EXPECT_EQ(device.open(&unknown, 0, 3), -1);
  // Comparing the two counters holds whether or not the driver was opened before the format was
  // refused.
  EXPECT_EQ(device.opened, device.closed);

  // Each codec's first device format that the driver moves: A-law bytes for G.711, linear for
  // GSM; mu-law has no device format of its own here and takes A-law bytes.
  media_fmt ulaw = create_g711ulaw_codec()->format();
  const int h = device.open(&ulaw, 0, 3);
  EXPECT_EQ(device.line(h)->device_format, sample_format::alaw);
  EXPECT_EQ(device.line(h)->packet_bytes, 160u);
  EXPECT_EQ(device.line(h)->encoder->name(), "ulaw2alaw");
}

TEST(AudioDevice, OpenFailsForAClockTheDriverLacksAndClosesTheLine) {
  test_device device({16000});
  media_fmt f = create_g711alaw_codec()->format();
  EXPECT_EQ(device.open(&f, 0, 3), -1);
  // The driver has already been opened when the 8 kHz codec fails to fit 16000, so the failed open
  // must close it again.
  EXPECT_EQ(device.opened, 1);
  EXPECT_EQ(device.closed, 1);
  EXPECT_EQ(device.line(0), nullptr);
}

TEST(AudioDevice, PollNeedsTheModeAndReportsRunningDirections) {
  test_device device;
  media_fmt f = create_g711alaw_codec()->format();
  const int h = device.open(&f, 0, 1);
  const auto cb = [](media_device&, int, std::uint32_t) {};
  EXPECT_EQ(device.poll(h, device_writable, cb), -1);
  EXPECT_EQ(device.poll(h, device_readable, cb), 0);
  EXPECT_EQ(device.polled, device_readable);
  // An empty callback stops polling, which the driver sees as an event set of 0.
  EXPECT_EQ(device.poll(h, device_readable, {}), 0);
  EXPECT_EQ(device.polled, 0);
  EXPECT_EQ(device.poll(5, device_readable, cb), -1);
  // No recording yet: nothing to read.
  std::vector<std::uint8_t> buffer(200);
  EXPECT_EQ(device.read(h, buffer), -1);
}

TEST(AudioDevice, APacketItCannotPlayIsHeardAsComfortNoise) {
  test_device device;
  media_fmt f = create_g711alaw_codec()->format();
  const int h = device.open(&f, 0, 3);
  // Before any voice: one packet's worth of noise.
  EXPECT_EQ(device.write(h, rtp_packet(0, 100, std::vector<std::uint8_t>(160, 0x12))), 160);
  EXPECT_EQ(device.line(h)->write_buffer, std::vector<std::uint8_t>(160, alaw_silence));
  EXPECT_EQ(device.line(h)->write_length, 160);
  EXPECT_EQ(device.write(h, rtp_packet(8, 500, std::vector<std::uint8_t>(80, 0x12))), 80);
  // 500 plus the 80 samples just written.
  EXPECT_EQ(device.line(h)->play_timestamp, 580u);
  EXPECT_EQ(device.skip(h, rtp_packet(8, 580, std::vector<std::uint8_t>(80, 0x12))), 80);
  EXPECT_EQ(device.line(h)->skip, 40);
  EXPECT_EQ(device.write(7, {}), -1);
}

}  // namespace
}  // namespace voxd
