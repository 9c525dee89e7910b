#include "voxd/crypt/media_crypt.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "crypt/fast.h"
#include "crypt/keys.h"
#include "platform/store.h"
#include "tests/unit/platform/temp_root.h"
#include "tests/unit/voxd/gateway/fakes.h"
#include "voxd/gateway/options.h"

namespace voxd::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

// An RTP-like packet whose bytes count up from 0x80.
bytes packet_of(std::size_t n) {
  bytes out(n);
  std::iota(out.begin(), out.end(), std::uint8_t{0x80});
  return out;
}

// Runs encrypt on a copy of packet; the bytes that would go out.
bytes scramble(rtp_crypt& crypt, bytes& packet) {
  std::uint8_t* out = packet.data();
  const int n = crypt.encrypt(out, packet.size());
  if (n < 0) return {};
  return bytes(out, out + n);
}

int unscramble(rtp_crypt& crypt, bytes& frame) { return crypt.decrypt(frame, frame.size()); }

TEST(FastMediaCrypt, PadsToBlocksWithZerosAndCountsThePadInTheFirstByte) {
  const auto crypt = create_fast_crypt();
  bytes packet = packet_of(172);
  const bytes original = packet;
  bytes frame = scramble(*crypt, packet);
  ASSERT_EQ(frame.size(), 176u);
  EXPECT_EQ(packet, original);  // the caller's packet is untouched

  bytes clear = frame;
  ASSERT_EQ(crypto::fast_decrypt(clear, clear), 0);
  EXPECT_EQ(clear[0], 0x84);  // pad count 4 in the CSRC-count bits
  EXPECT_EQ(bytes(clear.begin() + 172, clear.end()), bytes(4, 0));

  ASSERT_EQ(unscramble(*crypt, frame), 172);
  EXPECT_EQ(frame[0], 0x80);
  EXPECT_TRUE(std::equal(original.begin() + 1, original.end(), frame.begin() + 1));
}

TEST(FastMediaCrypt, RefusesFramesThatLie) {
  const auto crypt = create_fast_crypt();
  bytes part_block(20, 0);
  EXPECT_EQ(unscramble(*crypt, part_block), -1);
  bytes big_pad = packet_of(8);
  big_pad[0] = 0x89;  // a pad count of 9 cannot be
  crypto::fast_encrypt(big_pad, big_pad);
  EXPECT_EQ(unscramble(*crypt, big_pad), -1);
}

TEST(Et263MediaCrypt, NeedsBothOptionsAndAKnownType) {
  const auto with = [](std::vector<std::string> args) {
    framework::app_clear_options();
    args.insert(args.begin(), "voxd");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    framework::app_parse_command_line(static_cast<int>(argv.size()), argv.data(), voxd_options());
    return create_et263_crypt();
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(with({"--et263-crypt-type", "3"}), nullptr);
  EXPECT_EQ(with({"--et263-crypt-depth", "8"}), nullptr);
  EXPECT_EQ(with({"--et263-crypt-type", "5", "--et263-crypt-depth", "8"}), nullptr);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("ET263 crypt depth error"), std::string::npos);
  EXPECT_NE(errors.find("ET263 crypt type error"), std::string::npos);

  const auto crypt = with({"--et263-crypt-type", "3", "--et263-crypt-depth", "8"});
  framework::app_clear_options();
  ASSERT_NE(crypt, nullptr);
  bytes packet{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  bytes frame = scramble(*crypt, packet);
  EXPECT_EQ(frame, (bytes{3, 4, 1, 2, 7, 8, 5, 6, 9, 10}));
  EXPECT_EQ(packet[0], 1);  // scrambled on a copy
  ASSERT_EQ(unscramble(*crypt, frame), 10);
  EXPECT_EQ(frame, packet);
}

TEST(VosMediaCrypt, DropsTheFirstByteAndSendsTheLength) {
  const auto crypt = create_vos2000_crypt(0x1234);  // key byte 0x34
  bytes packet = packet_of(172);
  bytes frame = scramble(*crypt, packet);
  ASSERT_EQ(frame.size(), 173u);
  EXPECT_EQ(frame[0], 0x00);
  EXPECT_EQ(frame[1], 0xAC);
  EXPECT_EQ(frame[2], packet[1] ^ 0x34);
  ASSERT_EQ(unscramble(*crypt, frame), 172);
  EXPECT_EQ(bytes(frame.begin(), frame.begin() + 172), packet);
}

TEST(VosMediaCrypt, LongPacketsKeepTheirLengthAndShortFramesAreRefused) {
  const auto crypt = create_vos2000_crypt(7);
  bytes packet = packet_of(332);  // 40 ms of G.711 with its header
  bytes frame = scramble(*crypt, packet);
  ASSERT_EQ(frame.size(), 333u);
  EXPECT_EQ(frame[1], 332 % 256);
  ASSERT_EQ(unscramble(*crypt, frame), 332);
  EXPECT_EQ(bytes(frame.begin(), frame.begin() + 332), packet);

  for (bytes bad : {bytes{0x00, 0x05, 0x11}, bytes{0x00, 0x01}, bytes{0x00, 0x00, 0x01, 0x02}}) {
    const bytes kept = bad;
    EXPECT_EQ(unscramble(*crypt, bad), -1) << int(kept[1]);
  }
}

// Remembers its remote addresses, as the UDP transport does.
class addressed_transport final : public rtp_transport {
 public:
  int open(std::uint32_t) override { return 0; }
  int close() override { return 0; }
  int poll(int, const rtp_transport_callback&) override { return 0; }
  int send_rtp(std::span<const std::uint8_t> p) override { return static_cast<int>(p.size()); }
  int recv_rtp(std::span<std::uint8_t>) override { return -1; }
  int send_rtcp(std::span<const std::uint8_t> p) override { return static_cast<int>(p.size()); }
  int recv_rtcp(std::span<std::uint8_t>) override { return -1; }
  int get_local_addr(sockaddr_in*, sockaddr_in*) override { return 0; }
  int set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) override {
    if (rtp) rtp_ = *rtp;
    if (rtcp) rtcp_ = *rtcp;
    return 0;
  }
  int get_rtp_socket() const override { return -1; }
  int get_rtcp_socket() const override { return -1; }
  int get_remote_addr(sockaddr_in* rtp, sockaddr_in* rtcp) const override {
    if (rtp) *rtp = rtp_;
    if (rtcp) *rtcp = rtcp_;
    return 0;
  }
  sockaddr_in rtp_{}, rtcp_{};
};

TEST(AvsMediaCrypt, MovesRtpToTheAvsPortAndPrefixesTheOldPort) {
  auto owned = std::make_unique<addressed_transport>();
  addressed_transport* transport = owned.get();
  rtp_session session(1, std::move(owned));
  const auto rtp = inet("127.0.0.1", 30000);
  const auto rtcp = inet("127.0.0.1", 30001);
  session.set_remote_addr(&rtp, &rtcp);
  const auto crypt = create_avs_crypt(session, 0);

  for (int k = 0; k < 2; ++k) {
    bytes packet = packet_of(20);
    const bytes frame = scramble(*crypt, packet);
    ASSERT_EQ(frame.size(), 24u);
    EXPECT_EQ(bytes(frame.begin(), frame.begin() + 4), (bytes{0x75, 0x30, 0x00, 0x91}));  // 30000
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), frame.begin() + 4));
  }
  EXPECT_EQ(ntohs(transport->rtp_.sin_port), avs_default_port);
  EXPECT_EQ(transport->rtp_.sin_addr.s_addr, rtp.sin_addr.s_addr);
  EXPECT_EQ(ntohs(transport->rtcp_.sin_port), 30001);

  bytes received{1, 2, 3, 4, 0x80, 8};
  EXPECT_EQ(unscramble(*crypt, received), 2);
  EXPECT_EQ(received[0], 0x80);
  bytes short_one{1, 2, 3};
  EXPECT_EQ(unscramble(*crypt, short_one), -1);
}

TEST(N2cMediaCrypt, OnlyVersionOneAndTheSignallingFraming) {
  EXPECT_EQ(create_n2c_crypt(2, 1), nullptr);
  const auto crypt = create_n2c_crypt(1, 1);
  ASSERT_NE(crypt, nullptr);
  bytes packet = packet_of(30);
  bytes frame = scramble(*crypt, packet);
  ASSERT_EQ(frame.size(), 34u);
  EXPECT_EQ(bytes(frame.begin(), frame.begin() + 4), (bytes{0, 1, 0, 30}));
  ASSERT_EQ(unscramble(*crypt, frame), 30);
  EXPECT_EQ(bytes(frame.begin(), frame.begin() + 30), packet);
  frame[3] = 31;  // a length that lies
  frame.resize(34);
  EXPECT_EQ(unscramble(*crypt, frame), -1);
}

TEST(EcmMediaCrypt, NeedsTheStoreKeyAndWorksOnACopy) {
  platform::testing::temp_root root;
  EXPECT_EQ(create_ecm_crypt(), nullptr);
  ASSERT_EQ(platform::setsyscfg("ECM_CRYPT_KEY", "tandemkilnox"), 0);
  const auto crypt = create_ecm_crypt();
  ASSERT_NE(crypt, nullptr);
  bytes packet{'R', 'E', 'G', 'I', 'S', 'T', 'E', 'R'};
  bytes frame = scramble(*crypt, packet);
  EXPECT_EQ(frame, (bytes{0x46, 0x31, 0x43, 0xa5, 0x0c, 0x71, 0x65, 0x1c}));
  EXPECT_EQ(packet[0], 'R');
  ASSERT_EQ(unscramble(*crypt, frame), 8);
  EXPECT_EQ(frame, packet);
}

TEST(XorMediaCrypt, OddLastByteAndTheCallersPacketStays) {
  crypto::cipher_keys keys = crypto::default_cipher_keys();
  keys.xor_key = {0x0f, 0xf0};
  crypto::install_cipher_keys(keys);
  const auto crypt = create_xor_crypt();
  bytes packet{0, 0, 0};
  EXPECT_EQ(scramble(*crypt, packet), (bytes{0x0f, 0xf0, 0xf0}));
  EXPECT_EQ(packet, (bytes{0, 0, 0}));
  bytes frame{0x0f, 0xf0, 0xf0};
  EXPECT_EQ(unscramble(*crypt, frame), 3);
  EXPECT_EQ(frame, packet);
  crypto::install_cipher_keys(crypto::default_cipher_keys());
}

TEST(SessionCrypt, ACipherThatCannotBeMadeFailsTheRequestAndSendsNothing) {
  platform::testing::temp_root root;  // no ECM_CRYPT_KEY
  session_fixture f(device_own_playout);
  EXPECT_EQ(f.session->set_attr("crypt", "ECM"), -1);
  f.request(bytes{15, 5, 'c', 'r', 'y', 'p', 't', 3, 'E', 'C', 'M'});
  EXPECT_EQ(f.error_text(), "process request failed");
  f.open(1, 0);
  EXPECT_EQ(f.enable(1, 3), bytes{8});
  f.device->tick(0);
  EXPECT_TRUE(fake_transport::made.at(0)->sent.empty());  // not in the clear

  ASSERT_EQ(platform::setsyscfg("ECM_CRYPT_KEY", "phrase"), 0);
  EXPECT_EQ(f.session->set_attr("crypt", "ECM"), 0);
  f.device->tick(0);
  EXPECT_EQ(fake_transport::made.at(0)->sent.size(), 1u);
}

// The last channel's close releases its RTP session's cipher; a channel opened later on the same
// key finds that session again and must not send what the cipher was there to hide.
TEST(SessionCrypt, AChannelOnTheKeyOfAClosedOneStillSendsThroughTheCipher) {
  const struct {
    const char* crypt;
    bool sends;  // an ECM cipher without its store key cannot be made: nothing may leave
  } cases[] = {{"XOR", true}, {"ECM", false}};
  for (const auto& c : cases) {
    platform::testing::temp_root root;
    crypto::install_cipher_keys(crypto::default_cipher_keys());
    session_fixture f(device_own_playout);
    f.session->set_attr("crypt", c.crypt);
    f.open(1, 7);
    f.request(bytes{voxd_message_type::close_channel, 1, 0, 0, 0});
    EXPECT_EQ(f.reply(), bytes{10});
    f.open(2, 7);
    EXPECT_EQ(f.enable(2, 3), bytes{8});
    ASSERT_EQ(fake_transport::made.size(), 1u) << c.crypt;  // the RTP session is the first's
    f.device->tick(1);
    const auto& sent = fake_transport::made.at(0)->sent;
    if (!c.sends) {
      EXPECT_TRUE(sent.empty()) << c.crypt << ": voice left in the clear";
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.crypt;
    bytes packet = sent[0];
    EXPECT_NE(packet[0], 0x80) << c.crypt << ": voice left in the clear";
    ASSERT_EQ(unscramble(*create_xor_crypt(), packet), 16);
    EXPECT_EQ(packet[0], 0x80);
  }
}

// The DTMF sender reuses its header for every packet of an event, so the cipher must leave it.
TEST(SessionCrypt, EveryDtmfPacketOfAnEventUnscramblesToTheSameHeader) {
  session_fixture f;
  crypto::install_cipher_keys(crypto::default_cipher_keys());
  ASSERT_EQ(f.session->set_attr("crypt", "XOR"), 0);
  f.open(1, 0);
  auto* transport = fake_transport::made.at(0);
  bytes request{13, 6, 1, 0, 0, 0, 2, 0, 101, '5'};
  f.request(request);
  EXPECT_EQ(f.reply(), bytes{14});
  ASSERT_EQ(transport->sent.size(), 8u);
  const auto xor_crypt = create_xor_crypt();
  bytes first;
  for (std::size_t k = 0; k < transport->sent.size(); ++k) {
    bytes packet = transport->sent[k];
    ASSERT_EQ(unscramble(*xor_crypt, packet), 16);
    EXPECT_EQ(packet[0], 0x80) << k;
    EXPECT_EQ(packet[1] & 0x7f, 101) << k;
    EXPECT_EQ((packet[1] & 0x80) != 0, k == 0) << k;
    EXPECT_EQ(packet[12], 5) << k;  // the event code of key 5
    if (k == 0) first = packet;
    EXPECT_TRUE(std::equal(first.begin() + 4, first.begin() + 12, packet.begin() + 4)) << k;
  }
}

}  // namespace
}  // namespace voxd::testing
