/*
 * Checks the messages exchanged with a relay byte by byte: greeting, login, command, datagram
 * header, stream frame and keepalive. Builders are compared with literal bytes and parsers are fed
 * literal bytes, so a mistake shared by both directions cannot hide. Addresses and ports stay in
 * network order inside sockaddr_in.
 */
#include "common/relay_wire.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <vector>

namespace common {
namespace {

using bytes = std::vector<std::uint8_t>;

// Takes the port in host order and converts it, so tests can write 5060 and look for 0x13, 0xC4 on
// the wire.
sockaddr_in address(const char* dotted, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_aton(dotted, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

TEST(RelayWire, GreetingAndAuthenticationMessages) {
  EXPECT_EQ(relay_build_greeting(false), (bytes{5, 1, 2}));
  // The second byte counts the method codes after it, so adding 0xDB raises it from 1 to 2.
  EXPECT_EQ(relay_build_greeting(true), (bytes{5, 2, 0xDB, 2}));

  EXPECT_EQ(relay_build_userpass("ab", "xyz"), (bytes{1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
  // Each length travels in one byte, so 255 is the longest allowed. A longer name or password
  // gives no message at all instead of a shortened one.
  EXPECT_TRUE(relay_build_userpass(std::string(255, 'u'), "p"));
  EXPECT_FALSE(relay_build_userpass(std::string(256, 'u'), "p"));
  EXPECT_FALSE(relay_build_userpass("u", std::string(256, 'p')));

  const std::array<std::uint8_t, 4> nonce{0x5A, 0x5A, 0x5A, 0x5A};
  const std::array<std::uint8_t, 16> digest{};
  const auto ombrix = relay_build_ombrix("bob", nonce, digest);
  ASSERT_TRUE(ombrix);
  // 2 bytes of head, 3 of name, 4 of nonce and 16 of digest make 25, which puts the nonce at
  // offset 5.
  ASSERT_EQ(ombrix->size(), 25u);
  EXPECT_EQ((*ombrix)[1], 3);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), ombrix->begin() + 5));
  EXPECT_EQ(relay_ombrix_digest_input("u", nonce, "pw"),
            (bytes{'u', 0x5A, 0x5A, 0x5A, 0x5A, 'p', 'w'}));
}

TEST(RelayWire, CommandRequestAndReply) {
  const auto request = relay_build_request(relay_cmd_udp_ext1, address("0.0.0.0", 0x1234));
  EXPECT_EQ(bytes(request.begin(), request.end()), (bytes{5, 4, 0, 1, 0, 0, 0, 0, 0x12, 0x34}));
  const relay_message reply_bytes{5, 7, 0, 1, 198, 51, 100, 2, 0x30, 0x39};
  const relay_reply reply = relay_parse_reply(reply_bytes);
  EXPECT_EQ(reply.code, 7);
  EXPECT_EQ(ntohs(reply.bound.sin_port), 12345);
  EXPECT_EQ(ntohl(reply.bound.sin_addr.s_addr), 0xC6336402u);
}

TEST(RelayWire, DatagramHeadersBothWays) {
  const auto to = address("10.1.2.3", 5060);
  const auto plain = relay_client_header({}, to);
  EXPECT_EQ(bytes(plain.begin(), plain.begin() + 4), (bytes{0, 0, 0, 1}));
  // The fourth channel byte 0x78 goes out as 0x79, just as 0 goes out as 1 without a channel.
  const auto with_channel = relay_client_header({0x12, 0x34, 0x56, 0x78}, to);
  EXPECT_EQ(bytes(with_channel.begin(), with_channel.end()),
            (bytes{0x12, 0x34, 0x56, 0x79, 10, 1, 2, 3, 0x13, 0xC4}));

  const struct {
    bytes datagram;
    relay_datagram::kind_type kind;
    std::uint8_t value;
    // The header takes 10 bytes: 12 bytes leave a payload of 2, exactly 10 are data with an empty
    // payload, and 9 are malformed.
    std::size_t payload;
  } cases[] = {
      {{0, 0, 0, 1, 10, 1, 2, 3, 0x13, 0xC4, 'h', 'i'}, relay_datagram::data, 0, 2},
      {{0, 0, 0, 1, 10, 1, 2, 3, 0x13, 0xC4}, relay_datagram::data, 0, 0},
      {{0, 5, 0, 1, 0, 0, 0, 0, 0, 0}, relay_datagram::error, 5, 0},
      {{0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0}, relay_datagram::keepalive, 1, 0},
      {{0, 0, 0, 2, 10, 1, 2, 3, 0x13, 0xC4}, relay_datagram::malformed, 0, 0},
      {{0, 0, 0, 1, 10, 1, 2, 3, 0x13}, relay_datagram::malformed, 0, 0},
      {{7, 0, 0, 1, 10, 1, 2, 3, 0x13, 0xC4}, relay_datagram::malformed, 0, 0},
  };
  for (const auto& c : cases) {
    const auto d = relay_parse_datagram(c.datagram);
    EXPECT_EQ(d.kind, c.kind) << c.datagram.size();
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.payload.size(), c.payload);
    if (d.kind == relay_datagram::data) {
      EXPECT_EQ(ntohs(d.source.sin_port), 5060);
    }
  }
}

TEST(RelayWire, FramesAndKeepalives) {
  const bytes payload{'a', 'b', 'c'};
  // The leading length counts the whole frame, its own bytes included: 10 + 3 = 13.
  EXPECT_EQ(relay_build_frame(address("10.1.2.3", 5060), payload),
            (bytes{0, 13, 0, 1, 10, 1, 2, 3, 0x13, 0xC4, 'a', 'b', 'c'}));
  EXPECT_EQ(relay_side_greeting({1, 2, 3, 4}), (std::array<std::uint8_t, 6>{0xDB, 0, 1, 2, 3, 4}));
  const auto ping = relay_keepalive_message(relay_ping);
  EXPECT_EQ(relay_keepalive_kind(ping), relay_ping);
  EXPECT_FALSE(relay_keepalive_kind(std::span(ping).first(9)));
}

}  // namespace
}  // namespace common
