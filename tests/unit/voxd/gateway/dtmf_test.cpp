/*
 * Follows telephone keys until they are RFC 2833 packets. The first test drains one event object
 * step by step; the others open a channel on the fixture, send a request as the client and look at
 * what the fake transport kept.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fakes.h"
#include "voxd/rtp/rfc2833.h"

namespace voxd::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

// The length field counts the payload type byte as well as the keys, so "12" gives 3 and an empty
// key string still gives 1.
bytes dtmf_request(std::uint32_t channel, std::uint8_t payload_type, std::string_view keys) {
  bytes body;
  common::byte_writer out(body);
  out.u8(voxd_message_type::event);
  out.u8(media_event_type::dtmf_request);
  out.le32(channel);
  out.le16(static_cast<std::uint16_t>(1 + keys.size()));
  out.u8(payload_type);
  for (const char key : keys) out.u8(static_cast<std::uint8_t>(key));
  return body;
}

TEST(Rfc2833, EventCodesAndSteps) {
  EXPECT_EQ(rfc2833_create_event('0')->code(), 0u);
  EXPECT_EQ(rfc2833_create_event('9')->code(), 9u);
  EXPECT_EQ(rfc2833_create_event('*')->code(), 10u);
  EXPECT_EQ(rfc2833_create_event('#')->code(), 11u);
  for (const char other : {'A', 'D', 'a', ' ', '\0'}) EXPECT_FALSE(rfc2833_create_event(other));

  auto event = rfc2833_create_event('#');
  std::array<std::uint8_t, rfc2833_payload_size> payload{};
  std::size_t length = 0;
  // The duration grows by 160 a step, 20 ms at 8000 Hz. The last three steps repeat 800 with the
  // end bit 0x80 set.
  const int durations[] = {0, 160, 320, 480, 640, 800, 800, 800};
  for (int step = 0; step < rfc2833_step_count; ++step) {
    EXPECT_EQ(event->fill_buffer(payload, length), durations[step]);
    EXPECT_EQ(length, 4u);
    const bool ended = step >= 5;
    EXPECT_EQ(payload,
              (std::array<std::uint8_t, 4>{11, static_cast<std::uint8_t>((ended ? 0x80 : 0) | 13),
                                           static_cast<std::uint8_t>(durations[step] >> 8),
                                           static_cast<std::uint8_t>(durations[step] & 0xff)}));
  }
  EXPECT_EQ(event->fill_buffer(payload, length), -1);
}

TEST(SendDtmf, TwoKeysGiveSixteenPacketsOfOneTimestamp) {
  session_fixture f;
  f.open(1, 0);
  auto* transport = fake_transport::made.at(0);
  // 229 is 0x80 | 101: the high bit must not leak into the packets, where it would read as a
  // marker.
  f.request(dtmf_request(1, 229, "12"));
  EXPECT_EQ(f.reply(), bytes{14});
  ASSERT_EQ(transport->sent.size(), 16u);
  const std::uint32_t timestamp =
      common::byte_reader(std::span(transport->sent[0]).subspan(4)).be32();
  for (std::size_t k = 0; k < 16; ++k) {
    const bytes& packet = transport->sent[k];
    ASSERT_EQ(packet.size(), 16u);
    common::byte_reader in(packet);
    in.u8();
    const std::uint8_t second = in.u8();
    EXPECT_EQ(second & 0x7f, 101) << k;
    // Each key takes eight packets, and the marker belongs on the first of them: packets 0 and 8.
    EXPECT_EQ((second & 0x80) != 0, k == 0 || k == 8) << k;
    in.be16();
    EXPECT_EQ(in.be32(), timestamp) << k;
    in.be32();
    EXPECT_EQ(in.u8(), k < 8 ? 1 : 2) << k;
  }
}

TEST(SendDtmf, AnUnknownKeyStopsTheRequestAfterTheKeysBefore) {
  session_fixture f;
  f.open(1, 0);
  auto* transport = fake_transport::made.at(0);
  f.request(dtmf_request(1, 101, "1D2"));
  EXPECT_EQ(f.error_text(), "process request failed");
  // The eight packets of '1' are already out when 'D' fails, and '2' is never reached.
  EXPECT_EQ(transport->sent.size(), 8u);

  transport->sent.clear();
  f.request(dtmf_request(1, 101, ""));
  EXPECT_EQ(f.reply(), bytes{14});
  EXPECT_TRUE(transport->sent.empty());
}

}  // namespace
}  // namespace voxd::testing
