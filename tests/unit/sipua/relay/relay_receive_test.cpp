// What comes through the relay is read the whole way a datagram goes: the relay's header off,
// then the signalling cipher in its receive order, then the filters.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "common/byte_io.h"
#include "platform/unique_fd.h"
#include "sipua/app.h"
#include "sipua/relay.h"
#include "sipua/settings.h"
#include "sipua/transport.h"
#include "sipua/transport_crypt.h"
#include "tests/unit/platform/temp_root.h"
#include "tests/unit/support/net_fixture.h"

namespace sipua {
namespace {

using bytes = std::vector<std::uint8_t>;
using test_support::loopback;

constexpr std::uint16_t stun_port = 3478;

sockaddr_in name_of(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return a;
}

platform::unique_fd bound_udp() {
  platform::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  sockaddr_in a = loopback();
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// The STUN server's answer to our request: we are 203.0.113.7:4000 to the world.
bytes binding_answer(const std::array<std::uint8_t, 16>& id) {
  bytes answer;
  common::byte_writer out(answer);
  out.be16(0x0101);
  out.be16(12);
  out.bytes(id);
  out.be16(0x0001);
  out.be16(8);
  out.u8(0);
  out.u8(1);
  out.be16(4000);
  out.be32(0xCB007107);
  return answer;
}

class RelayReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    config() = settings{};
    config().debug = false;
    config().is_stun = true;
    phone& p = the_app->phone;
    p.stun_server = "127.0.0.1:" + std::to_string(stun_port);
    p.stun_sent = true;
    p.stun_transaction.fill(0x5A);
    // An association that the relay has granted: datagrams come from its UDP endpoint.
    relay.main_socket = main_.release();
    relay.state = relay_state_ready;
    relay.udp_endpoint = name_of(relay_end_.get());
    p.relay = &relay;
    entry.descriptor = relay.main_socket;
    entry.data = the_app.get();
  }
  void TearDown() override { config() = settings{}; }

  // The relay hands on a datagram that the STUN server sent us.
  void relay_delivers(const bytes& payload) {
    bytes datagram = {0, 0, 0, 1, 127, 0, 0, 1, stun_port >> 8, stun_port & 0xFF};
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    const sockaddr_in to = name_of(relay.main_socket);
    ASSERT_EQ(::sendto(relay_end_.get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

  platform::testing::temp_root root;
  std::unique_ptr<app> the_app = std::make_unique<app>();
  platform::unique_fd main_ = bound_udp(), relay_end_ = bound_udp();
  relay_client relay;
  ksock entry;
};

TEST_F(RelayReceive, DatagramsPassTheReceiveCipher) {
  const struct {
    const char* name;
    bool settings::*flag;
  } cases[] = {{"xor", &settings::xor_crypt},
               {"rc4", &settings::rc4_crypt},
               {"fast", &settings::fast_crypt}};
  for (const auto& c : cases) {
    config().*c.flag = true;
    the_app->phone.contact_address = "192.0.2.1";
    bytes scrambled = binding_answer(the_app->phone.stun_transaction);
    // Each of these ciphers undoes itself: what the sender scrambles, the receiver reads back.
    ASSERT_TRUE(transport_encrypt(the_app->phone, scrambled)) << c.name;
    relay_delivers(scrambled);
    EXPECT_EQ(transport_recv(entry), 0) << c.name;
    EXPECT_EQ(the_app->last_source, "127.0.0.1:3478") << c.name;
    EXPECT_EQ(the_app->phone.contact_address, "203.0.113.7:4000") << c.name;
    config().*c.flag = false;
  }
}

}  // namespace
}  // namespace sipua
