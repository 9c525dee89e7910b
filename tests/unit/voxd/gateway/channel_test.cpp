/*
 * Exercises media channels from the control request down to the RTP packets, with a fake device
 * and fake transports at the two ends. A session_fixture opens channels and sends requests, and
 * the tests compare the reply bytes. Device ticks then push frames towards the transport, while
 * deliver brings packets in for the device or the jitter buffer. A transport is looked up in
 * fake_transport::made only after a channel has been opened, since opening is what creates it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "fakes.h"
#include "voxd/gateway/media_channel.h"

namespace voxd::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

// An RTP packet of a remote source: version 2, payload type 8.
bytes rtp_packet(std::uint16_t seq, std::uint32_t timestamp, std::uint32_t ssrc = 0x1234) {
  bytes packet;
  common::byte_writer out(packet);
  out.u8(0x80);
  out.u8(8);
  out.be16(seq);
  out.be32(timestamp);
  out.be32(ssrc);
  // Four bytes of payload after the 12-byte header, 16 in all.
  out.be32(0xfeedf00d);
  return packet;
}

TEST(MediaChannel, EqualKeysShareOneRtpSessionAndKeyZeroNever) {
  session_fixture f;
  const channel_info a = f.open(1, 42);
  const channel_info b = f.open(2, 42);
  const channel_info c = f.open(3, 0);
  const channel_info d = f.open(4, 0);
  ASSERT_TRUE(a.local_rtp && b.local_rtp && c.local_rtp && d.local_rtp);
  EXPECT_EQ(a.local_rtp->sin_port, b.local_rtp->sin_port);
  EXPECT_EQ(a.local_rtcp->sin_port, b.local_rtcp->sin_port);
  EXPECT_NE(c.local_rtp->sin_port, a.local_rtp->sin_port);
  EXPECT_NE(c.local_rtp->sin_port, d.local_rtp->sin_port);
  // Four channels, three sessions: one for key 42 and one for each channel with key 0.
  EXPECT_EQ(f.session->rtp_sessions().size(), 3u);
  EXPECT_EQ(a.format->name, "alaw");
  EXPECT_EQ(b.id, 2u);
}

TEST(MediaChannel, EnableNeedsADevice) {
  session_fixture f;
  f.open(1, 0, 3, false);  // no format: no device chosen yet
  // A refusal is two zero bytes followed by the text, while success is the single byte 8. The
  // braces in bytes{8} matter: parentheses would make eight zero bytes.
  EXPECT_EQ(f.enable(1, 1), (bytes{0, 0, 'o', 'p', 'e', 'r', 'a', 't', 'i', 'o', 'n', ' ', 'f', 'a',
                                   'i', 'l', 'e', 'd'}));
  EXPECT_EQ(f.enable(1, 2), (bytes{0, 0, 'n', 'o', ' ', 'f', 'o', 'r', 'm', 'a', 't'}));
  EXPECT_EQ(f.enable(9, 1).at(0), 0);
  // Stopping a channel that was never started succeeds.
  EXPECT_EQ(f.enable(1, 0), bytes{8});

  // A format chooses the device; then the channel starts.
  bytes body;
  common::byte_writer out(body);
  out.u8(voxd_message_type::set_channel_info);
  out.le32(1);
  channel_info change;
  change.id = 1;
  change.mode = 3;
  change.format = alaw();
  std::array<std::uint8_t, common::channel_info_with_format_size> record{};
  // The span views record itself, so it sees what encode_channel_info writes there; the returned
  // length then trims the array, sized for the largest case used here, to the bytes in use.
  out.bytes(std::span(record).first(
      static_cast<std::size_t>(common::encode_channel_info(change, record))));
  f.request(body);
  EXPECT_EQ(f.reply().at(0), voxd_message_type::set_channel_info + 1);
  EXPECT_EQ(f.enable(1, 1), bytes{8});
  EXPECT_TRUE(f.session->find_channel(1)->started());
}

TEST(MediaChannel, ConferenceIsAskedOfTheDeviceAndUndoneByStop) {
  session_fixture f;
  f.open(1, 0);
  EXPECT_EQ(f.enable(1, 2).at(0), 0);  // the device cannot mix
  f.device->conference_ok = true;
  EXPECT_EQ(f.enable(1, 2), bytes{8});
  EXPECT_TRUE(f.session->find_channel(1)->conference());
  EXPECT_EQ(f.enable(1, 0), bytes{8});
  EXPECT_FALSE(f.session->find_channel(1)->conference());
  // The accepted switch-on and the stop are recorded; the request refused earlier left no entry.
  EXPECT_EQ(f.device->conference_calls, (std::vector<int>{1, 0}));
}

TEST(MediaChannel, PumpsCarryPacketsBothWays) {
  session_fixture f(device_own_playout);
  f.open(1, 0);
  EXPECT_EQ(f.enable(1, 3), bytes{8});
  auto* transport = fake_transport::made.at(0);
  f.device->tick(0);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0].size(), 16u);
  EXPECT_EQ(transport->sent[0][0] & 0xc0, 0x80);

  // Straight to the device, which keeps its own playout; the source's first packet is held.
  transport->deliver(rtp_packet(100, 160));
  transport->deliver(rtp_packet(101, 320));
  // Two packets arrived but one was played: number 100 only introduced the source, and it is not
  // handed over later either. Tests that expect playback therefore deliver two packets.
  ASSERT_EQ(f.device->played.size(), 1u);
  EXPECT_EQ(f.device->played[0], rtp_packet(101, 320));
  EXPECT_EQ(f.session->find_channel(1)->jitter(), nullptr);

  // Stopped: nothing more is played, but the socket is still drained.
  EXPECT_EQ(f.enable(1, 0), bytes{8});
  transport->deliver(rtp_packet(102, 480));
  EXPECT_EQ(f.device->played.size(), 1u);
  EXPECT_TRUE(transport->incoming.empty());
  EXPECT_NE(f.session->find_channel(1)->report_timer(), nullptr);
}

TEST(MediaChannel, JitterBufferFeedsADeviceWithoutItsOwnPlayout) {
  session_fixture f;
  f.open(1, 0);
  EXPECT_EQ(f.enable(1, 3), bytes{8});
  ASSERT_NE(f.session->find_channel(1)->jitter(), nullptr);
  auto* transport = fake_transport::made.at(0);
  transport->deliver(rtp_packet(7, 1000));
  transport->deliver(rtp_packet(8, 1160));
  EXPECT_EQ(f.session->find_channel(1)->jitter()->top(), 8);
}

TEST(MediaChannel, ANewSourceNumberingLowerIsFiledAfresh) {
  session_fixture f;
  f.open(1, 0);
  EXPECT_EQ(f.enable(1, 3), bytes{8});
  auto* transport = fake_transport::made.at(0);
  for (std::uint16_t seq = 1000; seq < 1010; ++seq) transport->deliver(rtp_packet(seq, seq * 160));
  // The next source starts far below: without a fresh start every packet would count as late.
  for (std::uint16_t seq = 10; seq < 13; ++seq)
    transport->deliver(rtp_packet(seq, seq * 160, 0x5678));
  // The first source had reached 1009. Ending at 12 shows that the change of source identifier
  // reset the numbering.
  EXPECT_EQ(f.session->find_channel(1)->jitter()->top(), 12);
}

TEST(MediaChannel, ClosingOneOfTwoChannelsOfASharedSessionLeavesTheOtherPlaying) {
  session_fixture f(device_own_playout);
  f.open(1, 5);
  f.open(2, 5);
  EXPECT_EQ(f.enable(1, 3), bytes{8});
  EXPECT_EQ(f.enable(2, 3), bytes{8});
  auto* transport = fake_transport::made.at(0);
  ASSERT_EQ(fake_transport::made.size(), 1u);

  // The message type, then the channel id in four bytes, lowest first.
  f.request(bytes{voxd_message_type::close_channel, 2, 0, 0, 0});
  EXPECT_EQ(f.reply(), bytes{10});
  EXPECT_EQ(f.session->channels().size(), 1u);
  // Packets arrive after the close: they must reach channel 1, not the freed channel 2.
  transport->deliver(rtp_packet(1, 160));
  transport->deliver(rtp_packet(2, 320));
  // Of the two packets the first is held as a new source's, so one reaches the device.
  EXPECT_EQ(f.device->played.size(), 1u);
  EXPECT_EQ(fake_transport::made.size(), 1u);  // the session stays open for channel 1

  f.request(bytes{voxd_message_type::close_channel, 1, 0, 0, 0});
  EXPECT_EQ(f.reply(), bytes{10});
  transport->deliver(rtp_packet(3, 480));
  EXPECT_EQ(f.device->played.size(), 1u);
}

TEST(MediaChannel, PayloadQueueDelaysThreePacketsAndDtmfStartEmptiesIt) {
  session_fixture f;
  // This flag is global, so it is set before the channel opens and cleared at the end to keep the
  // queue out of other tests.
  g_enable_payload_buf = true;
  f.open(1, 0, 1);
  EXPECT_EQ(f.enable(1, 1), bytes{8});
  auto* transport = fake_transport::made.at(0);
  // Reads the first four payload bytes, in which the fake device numbers its frames from 1.
  const auto sent_payload = [&](std::size_t k) {
    return common::byte_reader(std::span(transport->sent.at(k)).subspan(12)).be32();
  };

  for (int k = 0; k < 3; ++k) f.device->tick(0);
  EXPECT_TRUE(transport->sent.empty());
  f.device->tick(0);
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(sent_payload(0), 1u);  // the fourth frame sends the first

  f.session->set_attr("dtmfstart", "1");
  f.device->tick(0);
  f.device->tick(0);
  EXPECT_EQ(transport->sent.size(), 1u);
  // Frames 2, 3 and 4 were waiting when DTMF started, and 5 and 6 came during it; none of them is
  // sent or kept.
  EXPECT_EQ(f.session->find_channel(1)->queue()->count(), 0);

  f.session->set_attr("dtmfstart", "0");
  for (int k = 0; k < 3; ++k) f.device->tick(0);
  EXPECT_EQ(transport->sent.size(), 1u);
  // Frames 7, 8 and 9 fill the delay again, so the tenth tick sends frame 7.
  f.device->tick(0);
  ASSERT_EQ(transport->sent.size(), 2u);
  EXPECT_EQ(sent_payload(1), 7u);  // frames 2 to 6 went with the DTMF start
  g_enable_payload_buf = false;
}

TEST(PayloadQueue, HoldsAtMostItsCapacity) {
  payload_queue queue;
  EXPECT_EQ(queue.pop(), -1);
  for (int k = 0; k < payload_queue::capacity; ++k) {
    // next() gives the slot to fill and push() commits it. Lengths from 1 upwards mark the slots,
    // so the order can be checked below.
    queue.next().length = static_cast<std::size_t>(k + 1);
    EXPECT_EQ(queue.push(), 0);
  }
  EXPECT_EQ(queue.push(), -1);
  // The refused push did not overwrite the oldest entry.
  EXPECT_EQ(queue.front().length, 1u);
  EXPECT_EQ(queue.pop(), 0);
  EXPECT_EQ(queue.front().length, 2u);
}

}  // namespace
}  // namespace voxd::testing
