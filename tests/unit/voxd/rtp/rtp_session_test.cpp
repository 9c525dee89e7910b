/*
 * The tests drive an rtp_session over a transport that is nothing but queues, so no socket is
 * opened. A packet pushed onto incoming_rtp travels through session->recv into the fixture's
 * buffer, and what the session sends piles up in sent_rtp and sent_rtcp for inspection. The steady
 * clock is a global that moves only when a test advances it, which makes delays in reports exact.
 * A new source spends its first packet on probation, so loss figures start from the second packet
 * of a stream.
 */
#include "voxd/rtp/rtp_session.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace voxd {
namespace {

using bytes = std::vector<std::uint8_t>;

// Hands out queued datagrams and keeps what is sent.
class fake_transport : public rtp_transport {
 public:
  std::deque<bytes> incoming_rtp, incoming_rtcp;
  std::vector<bytes> sent_rtp, sent_rtcp;

  int open(std::uint32_t) override { return 0; }
  int close() override { return 0; }
  int poll(int, const rtp_transport_callback&) override { return 0; }
  int send_rtp(std::span<const std::uint8_t> p) override { return keep(sent_rtp, p); }
  int send_rtcp(std::span<const std::uint8_t> p) override { return keep(sent_rtcp, p); }
  int recv_rtp(std::span<std::uint8_t> b) override { return take(incoming_rtp, b); }
  int recv_rtcp(std::span<std::uint8_t> b) override { return take(incoming_rtcp, b); }
  int get_local_addr(sockaddr_in*, sockaddr_in*) override { return 0; }
  int set_remote_addr(const sockaddr_in*, const sockaddr_in*) override { return 0; }
  int get_rtp_socket() const override { return -1; }
  int get_rtcp_socket() const override { return -1; }
  int get_remote_addr(sockaddr_in*, sockaddr_in*) const override { return 0; }

 private:
  static int keep(std::vector<bytes>& to, std::span<const std::uint8_t> p) {
    to.emplace_back(p.begin(), p.end());
    return int(p.size());
  }
  // Mimics a socket: one datagram per call, oldest first, and -1 when the queue is empty. The
  // destination must hold the whole datagram, as the fixture's 2048 bytes do for these packets of
  // at most 172.
  static int take(std::deque<bytes>& from, std::span<std::uint8_t> b) {
    if (from.empty()) return -1;
    const bytes p = from.front();
    from.pop_front();
    std::copy(p.begin(), p.end(), b.begin());
    return int(p.size());
  }
};

// Shared by the tests and not set back between them, so an expectation may rest on time
// differences but not on absolute values.
std::chrono::steady_clock::time_point test_now{};
std::chrono::steady_clock::time_point test_clock() { return test_now; }
std::chrono::system_clock::time_point wall_clock() { return std::chrono::system_clock::now(); }

// Builds a 12-byte version 2 header with no CSRCs, padding or extension, then the payload. Numbers
// go in big-endian: the default SSRC becomes the bytes 11 22 33 44 at offset 8. With the default
// payload the packet is 172 bytes, the length that recv is expected to return.
bytes rtp_packet(std::uint16_t seq, std::uint32_t ssrc = 0x11223344, std::size_t payload = 160,
                 std::uint32_t timestamp = 0) {
  bytes p(12 + payload, 0xd5);
  p[0] = 0x80;
  p[1] = 8;
  p[2] = std::uint8_t(seq >> 8);
  p[3] = std::uint8_t(seq);
  for (int i = 0; i < 4; ++i) {
    p[4 + i] = std::uint8_t(timestamp >> (24 - 8 * i));
    p[8 + i] = std::uint8_t(ssrc >> (24 - 8 * i));
  }
  return p;
}

std::uint32_t be32(const bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    auto owned = std::make_unique<fake_transport>();
    // Taken before the move, because ownership passes to the session. The raw pointer is good only
    // while the session lives.
    transport = owned.get();
    session =
        std::make_unique<rtp_session>(7, std::move(owned), rtp_clocks{test_clock, wall_clock});
    // This is the first holder: a test that opens again needs two closes to reach zero.
    session->open(rtp_flag_receive | rtp_flag_send);
  }

  int deliver(const bytes& packet) {
    transport->incoming_rtp.push_back(packet);
    return session->recv(buffer);
  }
  // Delivers seq first..last, skipping the given ones, 20 ms apart.
  void stream(std::uint16_t first, std::uint16_t last, std::vector<std::uint16_t> lost = {}) {
    // The loop ends on equality after the last packet is handled, since a test of seq <= last
    // would fail across the wrap: 65533 to 2 delivers 65533, 65534, 65535, 0, 1, 2.
    for (std::uint16_t seq = first;; ++seq) {
      // Time passes for a lost packet as well, so the next one arrives 40 ms after its
      // predecessor, in step with its timestamp.
      test_now += std::chrono::milliseconds(20);
      if (std::find(lost.begin(), lost.end(), seq) == lost.end()) {
        deliver(rtp_packet(seq, 0x11223344, 160, seq * 160u));
      }
      if (seq == last) break;
    }
  }
  bytes block() {
    std::array<std::uint8_t, rtp_session::report_block_size> out{};
    // Taking a block also ends the loss interval, so calling this twice gives different fractions.
    // The figures behind the block are left in stats.
    session->report_block(out, &stats);
    return {out.begin(), out.end()};
  }

  fake_transport* transport;
  std::unique_ptr<rtp_session> session;
  std::array<std::uint8_t, 2048> buffer{};
  rtcp_statistics stats;
};

TEST_F(SessionTest, ValidatesSequenceAsASingleSource) {
  EXPECT_EQ(deliver(rtp_packet(100)), 0);  // probation: a new source proves itself first
  EXPECT_EQ(deliver(rtp_packet(101)), 172);
  EXPECT_EQ(deliver(rtp_packet(102)), 172);
  EXPECT_EQ(deliver(rtp_packet(101)), 172);  // a duplicate still passes, the highest stays
  EXPECT_EQ(session->source().max_seq, 102);

  EXPECT_EQ(deliver(rtp_packet(3102)), 0);    // a jump is held back once ...
  EXPECT_EQ(deliver(rtp_packet(3103)), 172);  // ... and the next in line restarts the source
  // The base is 3103 and not 3102: the packet that was held back does not count as received.
  EXPECT_EQ(session->source().base_seq, 3103u);
  EXPECT_EQ(session->source().received, 1u);

  EXPECT_EQ(deliver(rtp_packet(7, 0x55)), 0);  // another SSRC starts over
  EXPECT_EQ(deliver(rtp_packet(8, 0x55)), 172);
  EXPECT_EQ(session->source().ssrc, 0x55u);
}

TEST_F(SessionTest, WrapAddsACycle) {
  stream(65533, 2);
  EXPECT_EQ(session->source().cycles, 65536u);
  const bytes b = block();
  // The extended number is the cycles plus the highest sequence, 65536 + 2. Loss stays zero
  // because the packets after the wrap are counted as following on.
  EXPECT_EQ(be32(b, 8), 65536u + 2);  // extended highest
  EXPECT_EQ(be32(b, 4) & 0xffffff, 0u);
}

TEST_F(SessionTest, RefusesHeadersThatOverrunThePacket) {
  stream(1, 2);
  const auto with = [](std::uint16_t seq, auto change) {
    bytes p = rtp_packet(seq, 0x11223344, 8);
    change(p);
    return p;
  };
  // Apart from the first, which is one byte short of a header, these are 20 bytes long. Three
  // CSRCs would need 12 + 12 = 24 bytes, and an extension of two words 12 + 4 + 8 = 24.
  const bytes refused[] = {
      bytes(11, 0x80),
      with(3, [](bytes& p) { p[0] = 0x40; }),                         // version 1
      with(3, [](bytes& p) { p[0] |= 0x20, p.back() = 21; }),         // padding beyond the payload
      with(3, [](bytes& p) { p[0] |= 0x20, p.back() = 0; }),          // padding of nothing
      with(3, [](bytes& p) { p[0] |= 0x03; }),                        // CSRCs beyond the packet
      with(3, [](bytes& p) { p[0] |= 0x10, p[14] = 0, p[15] = 2; }),  // extension too long
  };
  for (const bytes& p : refused) EXPECT_EQ(deliver(p), -EIO);
  // A refused packet leaves the source untouched, so sequence 3 is still the next in line below.
  EXPECT_EQ(session->source().max_seq, 2);

  bytes padded = with(3, [](bytes& p) { p[0] |= 0x20, p.back() = 4; });
  EXPECT_EQ(deliver(padded), 16);
  // The four padding bytes are cut off, 20 - 4 = 16, and the padding bit is cleared with them;
  // left set, it would make a reader strip payload.
  EXPECT_EQ(buffer[0] & 0x20, 0);
  bytes extended = with(4, [](bytes& p) { p[0] |= 0x10, p[14] = 0, p[15] = 1; });
  // One extension word ends exactly at the packet's end, 12 + 4 + 4 = 20, which is allowed.
  EXPECT_EQ(deliver(extended), 20);
}

TEST_F(SessionTest, ReportBlockCountsLoss) {
  stream(1, 11);  // 1 is the probation packet: the source starts at 2
  bytes b = block();
  EXPECT_EQ(b[4], 0);
  EXPECT_EQ(be32(b, 4) & 0xffffff, 0u);
  EXPECT_EQ(be32(b, 16), 0u);  // LSR: no sender report yet
  EXPECT_EQ(be32(b, 20), 0u);  // DLSR
  EXPECT_EQ(stats.expected_interval, 10u);
  EXPECT_EQ(stats.received_interval, 10u);

  stream(12, 21, {14, 15, 19});  // 3 of 10 lost
  b = block();
  // The fraction is in 1/256 and covers this interval alone: 768 / 10 gives 76. Over all 20
  // packets it would be 38.
  EXPECT_EQ(b[4], (3 << 8) / 10);
  EXPECT_EQ(be32(b, 4) & 0xffffff, 3u);
  EXPECT_EQ(be32(b, 8), 21u);
  EXPECT_EQ(stats.total_expected, 20u);
  EXPECT_EQ(stats.total_received, 17u);
  // Received octets include the 12-byte header, unlike the sent octets, which count payload only.
  EXPECT_EQ(stats.octets_received, 17u * 172);

  stream(22, 31);  // a clean interval after loss: fraction 0, cumulative stays
  b = block();
  EXPECT_EQ(b[4], 0);
  EXPECT_EQ(be32(b, 4) & 0xffffff, 3u);
}

// An SR of `ssrc` with NTP middle bits 0xAABBCCDD, behind a receiver report of someone else.
bytes compound(std::uint32_t ssrc, std::uint16_t sr_words = 6) {
  // The length field counts 32-bit words less one, so 7 means the 32 bytes that this report is
  // resized to.
  bytes p = {0x81, 201, 0, 7, 0, 0, 0, 0x99};  // RR of another source with one block
  p.resize(32, 0);
  const bytes sr = {0x80,
                    200,
                    0,
                    std::uint8_t(sr_words),
                    std::uint8_t(ssrc >> 24),
                    std::uint8_t(ssrc >> 16),
                    std::uint8_t(ssrc >> 8),
                    std::uint8_t(ssrc),
                    0x12,
                    0x34,
                    0xAA,
                    0xBB,
                    0xCC,
                    0xDD,
                    0x56,
                    0x78};
  p.insert(p.end(), sr.begin(), sr.end());
  // The zeros complete the sender report's RTP timestamp and counters: six words plus one make 28
  // bytes, and the compound is 60.
  p.resize(32 + 28, 0);
  return p;
}

TEST_F(SessionTest, ReceivedSenderReportSetsLsrAndDlsr) {
  stream(1, 3);
  EXPECT_EQ(session->rtcp_parse(compound(0x99)), 60);  // not our source: no effect
  EXPECT_EQ(be32(block(), 16), 0u);
  // A length of 200 words claims 804 bytes where 28 remain.
  EXPECT_EQ(session->rtcp_parse(compound(0x11223344, 200)), -EIO);  // length beyond the packet
  EXPECT_EQ(session->rtcp_parse(bytes{0x80, 200, 0, 0}), -EIO);
  EXPECT_EQ(be32(block(), 16), 0u);

  transport->incoming_rtcp.push_back(compound(0x11223344));
  EXPECT_EQ(session->rtcp_recv(), 60);
  test_now += std::chrono::milliseconds(1500);
  const bytes b = block();
  EXPECT_EQ(be32(b, 16), 0xAABBCCDDu);
  EXPECT_EQ(be32(b, 20), 65536u + 32768u);  // 1.5 s in 1/65536 s
}

TEST_F(SessionTest, SendStampsHeaderAndReportsItInRtcp) {
  session->set_sdes(sdes_cname, "line0@gw");
  EXPECT_EQ(session->set_sdes(8, "x"), -EINVAL);
  bytes p(172, 0);
  ASSERT_EQ(session->header_init(p), 12);
  p[4] = 0, p[5] = 0, p[6] = 0x01, p[7] = 0x40;  // timestamp 320
  const std::uint16_t first = session->next_sequence();
  ASSERT_EQ(session->send(p), 172);
  // The same buffer goes out twice, so the differing sequence number can only come from send. The
  // sum below is cast back to 16 bits because the first number may be 65535.
  ASSERT_EQ(session->send(p), 172);
  ASSERT_EQ(transport->sent_rtp.size(), 2u);
  const bytes& second = transport->sent_rtp[1];
  EXPECT_EQ(second[0], 0x80);
  EXPECT_EQ(std::uint16_t(second[2] << 8 | second[3]), std::uint16_t(first + 1));
  EXPECT_EQ(be32(second, 8), session->ssrc());
  EXPECT_EQ(session->octets_sent(), 2u * 160);

  // Before any source is valid: an SR without blocks, then the SDES with the CNAME.
  ASSERT_GT(session->rtcp_send(), 0);
  const bytes& rtcp = transport->sent_rtcp.back();
  // A sender report without blocks takes 28 bytes. The SDES takes 4 for its header, 4 for the
  // SSRC, 2 + 8 for the CNAME item, and 2 zeros that end the list and fill the last word.
  ASSERT_EQ(rtcp.size(), 28u + 20u);
  EXPECT_EQ(rtcp[0], 0x80);
  EXPECT_EQ(rtcp[1], 200);
  EXPECT_EQ(rtcp[3], 6);
  EXPECT_EQ(be32(rtcp, 20), 2u);    // packets
  EXPECT_EQ(be32(rtcp, 24), 320u);  // octets
  EXPECT_EQ(rtcp[28], 0x81);
  EXPECT_EQ(rtcp[29], 202);
  EXPECT_EQ(rtcp[31], 4);
  EXPECT_EQ(rtcp[36], sdes_cname);
  EXPECT_EQ(rtcp[37], 8);
  EXPECT_EQ(std::string(rtcp.begin() + 38, rtcp.begin() + 46), "line0@gw");
  EXPECT_EQ(rtcp[46], 0);

  stream(1, 3);
  ASSERT_GT(session->rtcp_send(&stats), 0);
  EXPECT_EQ(transport->sent_rtcp.back()[0], 0x81);  // now with one report block
  // One report block adds 24 bytes to the sender report, 28 + 24 = 52.
  EXPECT_EQ(transport->sent_rtcp.back().size(), 52u + 20u);
  EXPECT_EQ(stats.received_interval, 2u);
}

// Scrambles by adding one to every byte, into a buffer of its own.
class plus_one : public rtp_crypt {
 public:
  // Redirects the caller's pointer to work_ and leaves the original bytes alone. The result lasts
  // until the next encrypt, which is enough here because the transport copies at once.
  int encrypt(std::uint8_t*& packet, std::size_t length) override {
    work_.assign(packet, packet + length);
    for (auto& b : work_) ++b;
    packet = work_.data();
    return int(length);
  }
  int decrypt(std::span<std::uint8_t> buffer, std::size_t length) override {
    for (auto& b : buffer.first(length)) --b;
    return int(length);
  }

 private:
  bytes work_;
};

TEST_F(SessionTest, CipherScramblesRtpOnlyAndGoesWithTheLastClose) {
  session->set_crypt(std::make_unique<plus_one>());
  bytes p(20, 0);
  session->header_init(p);
  session->send(p);
  EXPECT_EQ(transport->sent_rtp.back()[0], 0x81);
  session->rtcp_send();
  EXPECT_EQ(transport->sent_rtcp.back()[0], 0x80);  // RTCP in the clear

  bytes scrambled = rtp_packet(5, 0x11223344, 8);
  for (auto& b : scrambled) ++b;
  EXPECT_EQ(deliver(scrambled), 0);  // deciphered, then held back by probation
  // Reading the right SSRC shows that deciphering comes before the header is examined.
  EXPECT_EQ(session->source().ssrc, 0x11223344u);

  // Brings the open count to two, so the first close keeps the cipher and the second releases it.
  session->open(rtp_flag_receive);
  session->close();
  EXPECT_NE(session->crypt(), nullptr);
  session->close();
  EXPECT_EQ(session->crypt(), nullptr);
  EXPECT_EQ(session->close(), 0);  // not open: nothing happens
  EXPECT_EQ(session->open_count(), 0);
}

TEST(Session, WithoutTransportEveryCallFails) {
  rtp_session session(1, nullptr);
  EXPECT_EQ(session.open(rtp_flag_send), -EFAULT);
  EXPECT_EQ(session.close(), -EFAULT);
  EXPECT_EQ(session.poll(rtp_readable, nullptr), -EFAULT);
  rtp_transport_set_constructor(nullptr);
  EXPECT_EQ(rtp_session_create(1, 0, 0), nullptr);
}

}  // namespace
}  // namespace voxd
