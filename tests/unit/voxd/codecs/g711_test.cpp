#include "voxd/codecs/g711.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/unit/voxd/codecs/coder_fixture.h"
#include "voxd/devices/audio_device.h"

namespace voxd {
namespace {

using testing::linear_samples;
using testing::rtp_packet;
using testing::scoped_env;

TEST(G711, ConvertsKnownValues) {
  EXPECT_EQ(linear2ulaw(0), 0xff);
  EXPECT_EQ(linear2alaw(0), 0xd5);
  EXPECT_EQ(ulaw2linear(0xff), 0);
  EXPECT_EQ(alaw2linear(0xd5), 8);
  // Out of range gives the largest code of the sign.
  EXPECT_EQ(linear2alaw(40000), 0xaa);
  EXPECT_EQ(linear2alaw(-40000), 0x2a);
  EXPECT_EQ(linear2ulaw(40000), 0x80);
  EXPECT_EQ(linear2ulaw(-40000), 0x00);
  EXPECT_EQ(alaw2linear(0xaa), 32256);
  EXPECT_EQ(ulaw2linear(0x80), 32124);
  EXPECT_EQ(ulaw2linear(0x00), -32124);
}

TEST(G711, EveryCodeSurvivesARoundTrip) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    EXPECT_EQ(linear2alaw(alaw2linear(code)), code) << c;
    // mu-law has two zeros; the negative one comes back as the positive.
    EXPECT_EQ(linear2ulaw(ulaw2linear(code)), code == 0x7f ? 0xff : code) << c;
  }
}

TEST(G711, DirectLawConversionsFollowTheStandard) {
  const struct {
    std::uint8_t ulaw, alaw;
  } pairs[] = {{0xff, 0xd5}, {0x7f, 0x55}, {0x80, 0xaa}, {0x00, 0x2a}, {0xf0, 0xd2}};
  for (const auto& p : pairs) EXPECT_EQ(ulaw2alaw(p.ulaw), p.alaw) << int(p.ulaw);
  EXPECT_EQ(alaw2ulaw(0xd5), 0xfe);  // A-law's smallest step, +8, is mu-law's +8
  EXPECT_EQ(alaw2ulaw(0x55), 0x7e);
  EXPECT_EQ(alaw2ulaw(0xaa), 0x80);
  // Every direct conversion keeps the sign and lands within a step of the same level.
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<std::uint8_t>(c);
    const int u = ulaw2linear(code);
    const int ua = alaw2linear(ulaw2alaw(code));
    EXPECT_LE(std::abs(ua - u), std::max(16, std::abs(u) / 8)) << c;
    const int a = alaw2linear(code);
    const int au = ulaw2linear(alaw2ulaw(code));
    EXPECT_LE(std::abs(au - a), std::max(16, std::abs(a) / 8)) << c;
  }
}

TEST(G711, ComfortNoiseAndVoiceActivity) {
  std::vector<std::uint8_t> buffer(10);
  EXPECT_EQ(cng_alaw(buffer), 10);
  EXPECT_EQ(buffer[9], 0x55);
  EXPECT_EQ(cng_ulaw(buffer), 10);
  EXPECT_EQ(buffer[9], 0x7f);
  EXPECT_EQ(cng_linear(buffer), 5);
  EXPECT_EQ(buffer[9], 0);

  EXPECT_EQ(vad_linear(120, linear_samples(4, 120)), 0);
  EXPECT_EQ(vad_linear(120, linear_samples(4, -121)), 1);
  const std::vector<std::uint8_t> loud_alaw = {0xd5, 0xd5, linear2alaw(1000)};
  EXPECT_EQ(vad_alaw(120, loud_alaw), 1);
  EXPECT_EQ(vad_ulaw(120, std::vector<std::uint8_t>(8, 0xff)), 0);
}

// A line recording 20 ms of 16-bit linear audio, coded by the A-law codec.
struct alaw_line {
  std::unique_ptr<audio_codec> codec = create_g711alaw_codec();
  media_fmt format = codec->format();
  audio_line line;
  std::unique_ptr<audio_encoder> encoder;
  std::unique_ptr<audio_decoder> decoder;

  explicit alaw_line(bool vad = false, int device_format = sample_format::linear) {
    format.vad = vad;
    encoder = codec->create_encoder(format, device_format);
    decoder = codec->create_decoder(format, device_format);
    line.device_format = device_format;
    line.packet_bytes = 160 * bytes_per_sample(device_format);
  }
  // The encoder's result for one packet of constant samples.
  int send(std::int16_t level) {
    line.read_buffer = linear_samples(160, level);
    packet = rtp_packet(0, 0, std::vector<std::uint8_t>(400));
    return encoder->code(line, packet);
  }
  std::vector<std::uint8_t> packet;
};

TEST(G711, SilenceThresholdComesFromTheEnvironment) {
  const struct {
    std::optional<std::string> value;
    bool vad;
    int threshold;
  } cases[] = {{"300", true, 300},
               {"30x", true, 120},
               {"", true, 120},
               {std::nullopt, true, 120},
               {"300", false, 0}};
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    scoped_env env("SILENCETHRESHOLD", c.value);
    // Seven quiet packets go out whatever; the eighth shows whether the level was silence.
    const auto eighth_sent = [&](std::int16_t level) {
      alaw_line l(c.vad);
      for (int i = 0; i < 7; ++i) l.send(level);
      return l.send(level) > 0;
    };
    EXPECT_FALSE(eighth_sent(static_cast<std::int16_t>(c.threshold))) << c.value.value_or("unset");
    EXPECT_TRUE(eighth_sent(static_cast<std::int16_t>(c.threshold + 1)))
        << c.value.value_or("unset");
  }
  // Every encoder reads it; a value that is no number is named once.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SILENCETHRESHOLD \"30x\" is not a number: using 120\n");
}

TEST(G711, LongSilenceIsSuppressedThenKeptAlive) {
  scoped_env env("SILENCETHRESHOLD", std::nullopt);
  alaw_line l(true);
  for (int n = 1; n <= 120; ++n) {
    const int result = l.send(0);
    const bool sent_expected = n <= 7 || n >= 99;
    EXPECT_EQ(result > 0, sent_expected) << "packet " << n;
    if (result > 0) {
      EXPECT_EQ(l.packet[1] & 0x80, 0) << "packet " << n;
    }
  }
  EXPECT_EQ(l.send(5000), 12 + 160);
  EXPECT_EQ(l.packet[1], 0x80 | 8);  // the talk spurt starts with the marker
  EXPECT_EQ(l.send(5000), 12 + 160);
  EXPECT_EQ(l.packet[1], 8);
}

TEST(G711, AlawOnALinearDeviceSizesAndTimestamps) {
  alaw_line l;
  l.line.send_timestamp = 1000;
  EXPECT_EQ(l.send(2000), 12 + 160);
  EXPECT_EQ(l.line.send_timestamp, 1160u);
  EXPECT_EQ(l.packet[7], 1000 & 0xff);  // timestamp before the advance
  EXPECT_EQ(l.packet[12], linear2alaw(2000));

  const auto in = rtp_packet(8, 5000, std::vector<std::uint8_t>(160, linear2alaw(-3000)));
  EXPECT_EQ(l.decoder->code(l.line, in), 320);
  EXPECT_EQ(l.line.write_buffer.size(), 320u);
  EXPECT_EQ(testing::linear_at(l.line.write_buffer, 159), alaw2linear(linear2alaw(-3000)));
  EXPECT_EQ(l.line.play_timestamp, 5160u);

  // No packet: comfort noise over the buffer, and the play clock runs on.
  EXPECT_EQ(l.decoder->code(l.line, {}), 320);
  EXPECT_EQ(l.line.write_buffer[100], 0);
  EXPECT_EQ(l.line.play_timestamp, 5320u);
}

TEST(G711, OtherLawDeviceIsConvertedDirectly) {
  alaw_line l(false, sample_format::ulaw);
  l.line.read_buffer.assign(160, 0x80);  // loudest positive mu-law
  l.packet = rtp_packet(0, 0, std::vector<std::uint8_t>(200));
  EXPECT_EQ(l.encoder->code(l.line, l.packet), 12 + 160);
  EXPECT_EQ(l.packet[12], ulaw2alaw(0x80));
  const auto in = rtp_packet(8, 0, {0xd5, 0xaa});
  EXPECT_EQ(l.decoder->code(l.line, in), 2);
  EXPECT_EQ(l.line.write_buffer, (std::vector<std::uint8_t>{0xfe, 0x80}));
}

TEST(G711, RefusesWhatItCannotPlay) {
  alaw_line l;
  l.line.write_buffer = {1, 2, 3};
  // Another payload type, and headers whose CSRC list, extension or padding overrun the packet.
  std::vector<std::vector<std::uint8_t>> packets = {
      rtp_packet(0, 7, std::vector<std::uint8_t>(160))};
  auto csrc = rtp_packet(8, 7, {1, 2, 3});
  csrc[0] |= 0x02;  // two CSRCs promised, three bytes follow
  auto extension = rtp_packet(8, 7, {0, 0, 0, 9, 1, 2});
  extension[0] |= 0x10;  // nine extension words promised
  auto padding = rtp_packet(8, 7, {1, 2, 200});
  padding[0] |= 0x20;
  auto zero_padding = rtp_packet(8, 7, {1, 2, 0});
  zero_padding[0] |= 0x20;
  packets.insert(packets.end(), {csrc, extension, padding, zero_padding, {0x80, 8, 0}});
  for (const auto& p : packets) {
    EXPECT_EQ(l.decoder->code(l.line, p), 0);
    EXPECT_EQ(l.line.write_buffer, (std::vector<std::uint8_t>{1, 2, 3}));
  }
  // A sound packet with a CSRC, an extension and padding plays only its payload.
  std::vector<std::uint8_t> full = rtp_packet(8, 7, {});
  full[0] |= 0x31;
  full.insert(full.end(), {0, 0, 0, 1, 0xbe, 0xde, 0, 1, 9, 9, 9, 9, 0xd5, 0xd5, 0, 2});
  EXPECT_EQ(l.decoder->code(l.line, full), 4);
}

TEST(G711, CodecObjects) {
  const auto alaw = create_g711alaw_codec();
  const auto ulaw = create_g711ulaw_codec();
  EXPECT_EQ(alaw->name(), "alaw");
  EXPECT_EQ(alaw->format().payload_type, 8);
  EXPECT_EQ(ulaw->format().payload_type, 0);
  EXPECT_EQ(ulaw->format().frames_per_packet, 20);
  EXPECT_EQ(std::vector<int>(ulaw->device_formats().begin(), ulaw->device_formats().end()),
            (std::vector<int>{2, 1, 3}));
  media_fmt f = alaw->format();
  EXPECT_EQ(alaw->create_encoder(f, 4), nullptr);
  EXPECT_EQ(alaw->create_decoder(f, 0), nullptr);
  EXPECT_EQ(alaw->create_encoder(f, 2)->name(), "alaw2ulaw");
  EXPECT_EQ(ulaw->create_decoder(f, 3)->name(), "ulaw2linear");
}

}  // namespace
}  // namespace voxd
