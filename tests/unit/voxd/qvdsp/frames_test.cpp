#include "tests/unit/voxd/codecs/coder_fixture.h"
#include "voxd/codecs/qvdsp_frames.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace voxd {
namespace {

using voxd::testing::rtp_packet;

using bytes = std::vector<std::uint8_t>;

bytes counting(std::size_t n) {
  bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i);
  return b;
}

std::uint16_t half_ts(const qvdsp_frame& f) { return std::uint16_t(f[4] | f[5] << 8); }

bytes stream_of(const qvdsp_frame& f, std::size_t n) {
  bytes out(n);
  qvdsp_unpack(f, n, out);
  return out;
}

// A line whose descriptor is one end of a record pipe; the test holds the other end.
class Frames : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, pair), 0);
    line.fd = qvdsp_fd(pair[0]);
    board.reset(pair[1]);
  }
  std::vector<qvdsp_frame> written() {
    std::vector<qvdsp_frame> frames;
    qvdsp_frame f{};
    while (::recv(board.get(), f.data(), f.size(), 0) == ssize_t(f.size())) frames.push_back(f);
    return frames;
  }
  qvdsp_line line;
  platform::unique_fd board;
};

TEST_F(Frames, PairsAreSwappedAndAnOddTailGoesHigh) {
  const bytes stream = {0xA1, 0xB2, 0xC3};
  const qvdsp_frame f = qvdsp_make_frame(1, 2, 7, 0x1234, stream);
  EXPECT_EQ(f[0], 1);
  EXPECT_EQ(f[2], 2);
  EXPECT_EQ(f[3], 7);
  EXPECT_EQ(half_ts(f), 0x1234);
  EXPECT_EQ(f[6], 0xB2);
  EXPECT_EQ(f[7], 0xA1);
  EXPECT_EQ(f[8], 0x00);  // low byte of the last word
  EXPECT_EQ(f[9], 0xC3);
  EXPECT_EQ(stream_of(f, 3), stream);
}

TEST_F(Frames, G711CutsWholeTenMillisecondPieces) {
  line.frame_type = qvdsp_frame_type::alaw;
  for (const std::size_t size : {160u, 170u}) {
    const bytes payload = counting(size);
    const auto packet = rtp_packet(8, 1000, payload);
    EXPECT_EQ(qvdsp_g711_write(line, packet), int(packet.size()));
    const auto frames = written();
    ASSERT_EQ(frames.size(), 2u) << size;
    EXPECT_EQ(half_ts(frames[0]), 500);
    EXPECT_EQ(half_ts(frames[1]), 540);
    EXPECT_EQ(frames[1][0], qvdsp_frame_type::alaw);
    EXPECT_EQ(frames[1][2], 40);
    EXPECT_EQ(std::uint8_t(frames[1][3] - frames[0][3]), 1);
    EXPECT_EQ(stream_of(frames[1], 80), bytes(payload.begin() + 80, payload.begin() + 160));
  }
}

TEST_F(Frames, HeadersThatOverrunThePacketAreRefused) {
  line.frame_type = qvdsp_frame_type::ulaw;
  const bytes payload = counting(80);
  const bytes cases[] = {
      rtp_packet(0, 0, counting(40), 0x8f),        // 15 CSRCs announced, 40 bytes follow
      rtp_packet(0, 0, {0, 0, 0xff, 0xff}, 0x90),  // extension of 65535 words
      rtp_packet(0, 0, {1, 2, 3, 200}, 0xa0),      // 200 bytes of padding
  };
  for (const auto& packet : cases) EXPECT_EQ(qvdsp_g711_write(line, packet), -1);
  EXPECT_TRUE(written().empty());
  // What the header really holds is skipped: two CSRCs, a one-word extension, 4 bytes padding.
  bytes packet = rtp_packet(0, 0, {}, 0xb2);
  const bytes tail = {0, 0, 0, 0, 0, 0, 0, 0, 0xbe, 0xde, 0, 1, 9, 9, 9, 9};
  packet.insert(packet.end(), tail.begin(), tail.end());
  packet.insert(packet.end(), payload.begin(), payload.end());
  packet.insert(packet.end(), {0, 0, 0, 4});
  EXPECT_EQ(qvdsp_g711_write(line, packet), int(packet.size()));
  const auto frames = written();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(stream_of(frames[0], 80), payload);
}

TEST_F(Frames, G729VoiceAndComfortNoise) {
  const struct {
    std::size_t size;
    std::size_t frames;
    bool sid;
  } cases[] = {{22, 3, true}, {2, 1, true}, {21, 2, false}};
  for (const auto& c : cases) {
    const auto packet = rtp_packet(18, 160, counting(c.size));
    const std::uint8_t before = line.write.sequence;
    EXPECT_EQ(qvdsp_g729_write(line, packet), int(packet.size()));
    const auto frames = written();
    ASSERT_EQ(frames.size(), c.frames) << c.size;
    EXPECT_EQ(frames.back()[0], qvdsp_frame_type::g729);
    EXPECT_EQ(frames.back()[2], c.sid ? 1 : 5) << c.size;
    EXPECT_EQ(std::uint8_t(line.write.sequence - before), c.frames + (c.sid ? 1 : 0));
    if (c.size == 22) {
      EXPECT_EQ(stream_of(frames[2], 2), (bytes{20, 21}));
    }
  }
  // The comfort-noise word comes from the last voice frame's first two bytes (10 and 11).
  line.frame_type = qvdsp_frame_type::g729;
  const auto cn = rtp_packet(13, 400, {0x40});
  EXPECT_EQ(qvdsp_write_cn(line, cn), int(cn.size()));
  const auto frames = written();
  ASSERT_EQ(frames.size(), 1u);
  const std::uint16_t word = ((10 << 7) & 0x3e00) | ((11 >> 3) << 5);
  EXPECT_EQ(frames[0][2], 1);
  EXPECT_EQ(frames[0][6] | frames[0][7] << 8, word);
  line.flags |= line_rtp_payload;
  EXPECT_EQ(qvdsp_write_cn(line, cn), 0);
}

TEST_F(Frames, G7231FramesCrossIntact) {
  bytes payload = counting(20);
  payload[0] = 0x01;
  const auto packet = rtp_packet(4, 0, payload);
  EXPECT_EQ(qvdsp_g7231_write(line, packet), int(packet.size()));
  auto frames = written();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][0], qvdsp_frame_type::g7231);
  EXPECT_EQ(frames[0][2], 10);
  EXPECT_EQ(stream_of(frames[0], 20), payload);

  // Read back by the line: a 20-byte frame is voice, a 4-byte one ends the spurt.
  EXPECT_EQ(qvdsp_g7231_read(line, frames[0]), 1);
  EXPECT_EQ(line.read.gathered_bytes, 20u);
  EXPECT_EQ(bytes(line.read.accumulator.begin(), line.read.accumulator.begin() + 20), payload);
  const bytes sid = {0x02, 1, 2, 3};
  EXPECT_EQ(qvdsp_g7231_read(line, qvdsp_make_frame(20, 2, 0, 0, sid)), 0);

  const std::uint8_t before = line.write.sequence;
  bytes refused = payload;
  refused.push_back(0x03);  // frame type 3 after a good frame
  EXPECT_EQ(qvdsp_g7231_write(line, rtp_packet(4, 0, refused)), -1);
  bytes cut = {0x00, 1, 2};  // a 24-byte frame cut short
  EXPECT_EQ(qvdsp_g7231_write(line, rtp_packet(4, 0, cut)), -1);
  EXPECT_EQ(line.write.sequence, before);
}

TEST_F(Frames, T38DatagramsGoInFragmentsAndComeBackWhole) {
  const bytes datagram = counting(300);
  EXPECT_EQ(qvdsp_t38_write(line, datagram), 300);
  const auto frames = written();
  ASSERT_EQ(frames.size(), 3u);
  const int expected_length[] = {118, 118, 64};
  const int expected_words[] = {60, 60, 33};
  line.read.frames_per_packet = 1;
  for (int i = 0; i < 3; ++i) {
    const int header = frames[i][6] | frames[i][7] << 8;
    EXPECT_EQ(header & 0xff, expected_length[i]);
    EXPECT_EQ((header & 0x100) != 0, i == 2);
    EXPECT_EQ(frames[i][2], expected_words[i]);
    EXPECT_EQ(qvdsp_t38_read(line, frames[i]), 1);
  }
  EXPECT_EQ(line.read.gathered_frames, 1);
  EXPECT_EQ(bytes(line.read.accumulator.begin(),
                  line.read.accumulator.begin() + line.read.gathered_bytes),
            datagram);

  // A fragment longer than the DSP makes is not taken.
  qvdsp_frame bad = frames[2];
  bad[6] = 119;
  EXPECT_EQ(qvdsp_t38_read(line, bad), 1);
  EXPECT_EQ(line.read.gathered_bytes, 300u);
}

TEST_F(Frames, GsmIsCodedOnTheHost) {
  qvdsp_chan channel;
  ASSERT_EQ(qvdsp_gsm_start(channel), 0);
  line.write.channel = &channel;
  line.read.channel = &channel;
  const auto packet = rtp_packet(3, 320, bytes(33, 0xd8));
  EXPECT_EQ(qvdsp_gsm_write(line, packet), int(packet.size()));
  const auto frames = written();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(half_ts(frames[0]), 160);
  EXPECT_EQ(half_ts(frames[1]), 200);
  // Two mu-law frames make one 33-byte GSM frame.
  EXPECT_EQ(qvdsp_gsm_read(line, frames[0]), 1);
  EXPECT_EQ(line.read.gathered_frames, 0);
  EXPECT_EQ(qvdsp_gsm_read(line, frames[1]), 1);
  EXPECT_EQ(line.read.gathered_frames, 1);
  EXPECT_EQ(line.read.gathered_bytes, 33u);
  // Without coders (a channel that changed its coding) nothing is written and nothing breaks.
  qvdsp_gsm_stop(channel);
  EXPECT_EQ(qvdsp_gsm_write(line, packet), int(packet.size()));
  EXPECT_TRUE(written().empty());
}

// A port controller's link socket, to see the digit reports.
struct port_socket {
  explicit port_socket(const std::string& name) {
    path = (std::filesystem::temp_directory_path() / name).string();
    ::unlink(path.c_str());
    fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    address = a;
  }
  ~port_socket() { ::unlink(path.c_str()); }
  std::vector<std::string> reports() {
    std::vector<std::string> got;
    char text[32];
    ssize_t n;
    while ((n = ::recv(fd.get(), text, sizeof(text), 0)) > 0)
      got.emplace_back(text, std::size_t(n));
    return got;
  }
  std::string path;
  platform::unique_fd fd;
  sockaddr_un address{};
};

bytes event(std::uint8_t key, bool end, std::uint16_t duration) {
  return {key, std::uint8_t(end ? 0x8a : 0x0a), std::uint8_t(duration >> 8),
          std::uint8_t(duration)};
}

TEST_F(Frames, EachKeyPressIsReportedOnce) {
  port_socket port("qvdsp_frames_port." + std::to_string(::getpid()));
  line.dtmf_socket.reset(::socket(AF_UNIX, SOCK_DGRAM, 0));
  line.port_address = port.address;
  // Updates and end packets, repeated as senders do, of one press, then a second press of 5.
  for (const std::uint16_t d : {160, 320, 480, 480, 480})
    qvdsp_parse_rfc2833(line, rtp_packet(101, 8000, event(5, d == 480, d)));
  EXPECT_EQ(port.reports(), std::vector<std::string>{"DTMF 5"});
  EXPECT_EQ(qvdsp_parse_rfc2833(line, rtp_packet(101, 9000, event(5, false, 160))), 0);
  EXPECT_EQ(port.reports(), std::vector<std::string>{"DTMF 5"});
  bytes two = event(16, false, 160);  // not a key: skipped
  const bytes a = event(12, false, 160);
  two.insert(two.end(), a.begin(), a.end());
  two.push_back(0);  // a partial block is not read
  qvdsp_parse_rfc2833(line, rtp_packet(101, 10000, two));
  EXPECT_EQ(port.reports(), std::vector<std::string>{"DTMF A"});
  EXPECT_EQ(qvdsp_report_dtmf(line, 16), -1);

  // On a borrowed conference line the digit goes to the channel's own port.
  port_socket own("qvdsp_frames_own." + std::to_string(::getpid()));
  qvdsp_line home;
  home.dtmf_socket.reset(::socket(AF_UNIX, SOCK_DGRAM, 0));
  home.port_address = own.address;
  qvdsp_chan channel;
  channel.home = &home;
  line.write.channel = &channel;
  qvdsp_parse_rfc2833(line, rtp_packet(101, 20000, event(11, false, 160)));
  EXPECT_EQ(own.reports(), std::vector<std::string>{"DTMF #"});
  EXPECT_TRUE(port.reports().empty());
}

TEST_F(Frames, ASlowPortNeverBlocksTheReport) {
  port_socket port("qvdsp_frames_slow." + std::to_string(::getpid()));
  line.dtmf_socket.reset(::socket(AF_UNIX, SOCK_DGRAM, 0));
  line.port_address = port.address;
  int failed = 0;
  for (int i = 0; i < 2000; ++i) failed += qvdsp_report_dtmf(line, i % 10) < 0;
  EXPECT_GT(failed, 0);  // the queue filled, and the call came back each time
}

}  // namespace
}  // namespace voxd
