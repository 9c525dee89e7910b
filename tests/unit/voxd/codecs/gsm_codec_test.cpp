#include "voxd/codecs/gsm_codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/unit/voxd/codecs/coder_fixture.h"
#include "voxd/codecs/g711.h"

namespace voxd {
namespace {

using testing::linear_samples;
using testing::rtp_packet;
using testing::scoped_env;

std::vector<std::uint8_t> tone(std::size_t samples) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * double(i) / 8000));
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return bytes;
}

struct gsm_line {
  scoped_env env{"SILENCETHRESHOLD", std::nullopt};
  std::unique_ptr<audio_codec> codec = create_gsm_codec();
  media_fmt format = codec->format();
  audio_line line;
  std::unique_ptr<audio_encoder> encoder = codec->create_encoder(format, sample_format::linear);
  std::vector<std::uint8_t> packet;

  int send(std::vector<std::uint8_t> samples) {
    line.read_buffer = std::move(samples);
    packet = rtp_packet(0, 0, std::vector<std::uint8_t>(100));
    return encoder->code(line, packet);
  }
};

TEST(Gsm, NinthSilentFrameEndsSending) {
  gsm_line g;
  EXPECT_TRUE(g.format.vad);  // the encoder always detects voice, and says so
  for (int n = 1; n <= 10; ++n) {
    const int result = g.send(linear_samples(160, 0));
    EXPECT_EQ(result, n <= 8 ? 12 + 33 : 0) << "packet " << n;
    if (n == 1) {
      EXPECT_EQ(g.packet[1], 0x80 | 3);
    } else if (n <= 8) {
      EXPECT_EQ(g.packet[1], 3);
    }
  }
  EXPECT_EQ(g.send(tone(160)), 12 + 33);
  EXPECT_EQ(g.packet[1], 0x80 | 3);
}

TEST(Gsm, PacketReachingTheQuietPartIsDroppedWhole) {
  gsm_line g;
  for (int n = 1; n <= 7; ++n) g.send(linear_samples(160, 0));
  // A 40 ms packet: its first block is the eighth silent one, its second the ninth.
  EXPECT_EQ(g.send(linear_samples(320, 0)), 0);
  EXPECT_EQ(g.line.send_timestamp, 7 * 160u + 320u);
  // Voice: two blocks fill 66 bytes, and a capacity for one and a half takes one.
  EXPECT_EQ(g.send(tone(320)), 12 + 66);
  g.line.read_buffer = tone(320);
  std::vector<std::uint8_t> small = rtp_packet(0, 0, std::vector<std::uint8_t>(50));
  EXPECT_EQ(g.encoder->code(g.line, small), 12 + 33);
}

TEST(Gsm, DecodesFramesIntoTheDeviceFormat) {
  gsm_line g;
  g.send(tone(320));
  const std::vector<std::uint8_t> payload(g.packet.begin() + 12, g.packet.begin() + 12 + 66);

  auto alaw_decoder = g.codec->create_decoder(g.format, sample_format::alaw);
  ASSERT_NE(alaw_decoder, nullptr);
  EXPECT_EQ(alaw_decoder->name(), "gsm2alaw");
  audio_line line;
  auto in = rtp_packet(99, 1000, payload);
  in.push_back(0);  // a short tail is ignored
  EXPECT_EQ(alaw_decoder->code(line, in), 320);
  EXPECT_EQ(line.play_timestamp, 1320u);
  EXPECT_EQ(line.write_buffer.size(), 320u);

  // The voice comes back as voice on a linear device, and silence as zeros.
  auto linear_decoder = g.codec->create_decoder(g.format, sample_format::linear);
  audio_line linear;
  EXPECT_EQ(linear_decoder->code(linear, rtp_packet(3, 0, payload)), 640);
  EXPECT_EQ(vad_linear(1000, std::span(linear.write_buffer).subspan(320)), 1);
  EXPECT_EQ(linear_decoder->code(linear, {}), 640);
  EXPECT_EQ(vad_linear(0, linear.write_buffer), 0);
  EXPECT_EQ(linear.play_timestamp, 640u);

  EXPECT_EQ(alaw_decoder->code(line, {}), 320);
  EXPECT_EQ(line.write_buffer[0], 0xd5);
  EXPECT_EQ(g.codec->create_decoder(g.format, 4), nullptr);
}

}  // namespace
}  // namespace voxd
