#include "framework/gateway_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace framework {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GatewayAddr, ChecksumAndTimevalArithmetic) {
  const bytes two = {0x45, 0x00};
  const std::uint16_t sum = in_chksum(two);
  bytes stored(2);
  std::memcpy(stored.data(), &sum, 2);
  EXPECT_EQ(stored, (bytes{0xBA, 0xFF}));

  timeval a{3, 500000};
  timeval_sub(a, timeval{1, 700000});
  EXPECT_EQ(a.tv_sec, 1);
  EXPECT_EQ(a.tv_usec, 800000);
  timeval_sub(a, timeval{5, 0});
  EXPECT_EQ(a.tv_sec, 0);
  EXPECT_EQ(a.tv_usec, 0);
  timeval b{3, 0};
  timeval_div(b, 2);
  EXPECT_EQ(b.tv_sec, 1);
  EXPECT_EQ(b.tv_usec, 500000);
  timeval_div(b, 0);
  EXPECT_EQ(b.tv_sec, 1);
}

// An IP header of 20 bytes (or more, with options), then what follows.
bytes ip(std::uint8_t protocol, const char* source, const bytes& options, const bytes& rest) {
  bytes p(20, 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (20 + options.size()) / 4);
  p[9] = protocol;
  in_addr a{};
  inet_aton(source, &a);
  std::memcpy(p.data() + 12, &a, 4);
  p.insert(p.end(), options.begin(), options.end());
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}

TEST(GatewayAddr, AProbeAnswerMustQuoteOurProbe) {
  const std::uint16_t probe_port = 0x9000, to_port = 20001;
  const bytes udp = {0x90, 0x00, 0x4E, 0x21, 0, 12, 0, 0};
  const bytes other_udp = {0x90, 0x01, 0x4E, 0x21, 0, 12, 0, 0};
  const auto answer = [&](std::uint8_t type, std::uint8_t code, const bytes& quoted_udp) {
    return ip(1, "198.51.100.2", {},
              bytes{type, code, 0, 0, 0, 0, 0, 0} + ip(17, "10.0.0.1", {}, quoted_udp));
  };
  EXPECT_TRUE(parse_probe_answer(answer(11, 0, udp), probe_port, to_port));
  EXPECT_TRUE(parse_probe_answer(answer(3, 3, udp), probe_port, to_port));
  EXPECT_FALSE(parse_probe_answer(answer(3, 1, udp), probe_port, to_port));
  EXPECT_FALSE(parse_probe_answer(answer(11, 0, other_udp), probe_port, to_port));
  auto cut = answer(11, 0, udp);
  cut.resize(cut.size() - 6);  // the quoted UDP header is cut
  EXPECT_FALSE(parse_probe_answer(cut, probe_port, to_port));
  auto lying = answer(11, 0, udp);
  lying[0] = 0x4F;  // a header length beyond the packet
  EXPECT_FALSE(parse_probe_answer(lying, probe_port, to_port));
}

TEST(GatewayAddr, TheRecordRouteEntryIsReadWithinItsBounds) {
  const std::uint16_t id = 0x1234;
  const bytes echo_reply = {0, 0, 0, 0, 0x34, 0x12, 0, 0};
  // NOP, then the option: 3 recorded addresses.
  bytes options = {1, 7, 39, 16, 10, 77, 1, 2, 198, 51, 100, 1, 198, 51, 100, 2};
  options.resize(40, 0);
  const auto reply = ip(1, "198.51.100.2", options, echo_reply);
  const auto found = parse_record_route(reply, id, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(ntohl(*found), 0xC6336401u);
  EXPECT_FALSE(parse_record_route(reply, id, 3));      // not recorded
  EXPECT_FALSE(parse_record_route(reply, 0x4321, 1));  // not our identifier
  bytes lying = options;
  lying[3] = 250;  // a pointer far beyond the option
  EXPECT_FALSE(parse_record_route(ip(1, "198.51.100.2", lying, echo_reply), id, 30));
  EXPECT_FALSE(parse_record_route(ip(1, "198.51.100.2", {}, echo_reply), id, 0));  // no options

  const auto request = build_echo_request(0x1234, 7);
  EXPECT_EQ(request[0], 8);
  EXPECT_EQ(request[4], 0x34);
  EXPECT_EQ(request[6], 7);
  EXPECT_EQ(in_chksum(request), 0);  // a packet with its checksum sums to zero
}

// An echo server on loopback; a forger on another port answers first.
TEST(GatewayAddr, TheEchoAnswerCountsOnlyFromTheServerAndIsKept) {
  platform::unique_fd server(::socket(AF_INET, SOCK_DGRAM, 0));
  platform::unique_fd forger(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&here), sizeof here), 0);
  ASSERT_EQ(::bind(forger.get(), reinterpret_cast<sockaddr*>(&here), sizeof here), 0);
  socklen_t length = sizeof here;
  ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&here), &length);
  const std::string text = "127.0.0.1:" + std::to_string(ntohs(here.sin_port));
  ::setenv("ECHOSVR_ADDR", text.c_str(), 1);
  echo_gateway_reset();

  std::atomic<int> requests = 0;
  std::thread peer([&] {
    for (;;) {
      pollfd p{server.get(), POLLIN, 0};
      if (::poll(&p, 1, 1500) <= 0) return;
      char buffer[64];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t n = ::recvfrom(server.get(), buffer, sizeof buffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n != 12 || std::memcmp(buffer, "ECHOGWADDRRQ", 12) != 0) continue;
      ++requests;
      bytes reply(18);
      std::memcpy(reply.data(), "ECHOGWADDRRP", 12);
      const bytes forged = {6, 6, 6, 6, 0, 1};
      const bytes honest = {203, 0, 113, 5, 0x9C, 0x40};
      std::copy(forged.begin(), forged.end(), reply.begin() + 12);
      ::sendto(forger.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               from_length);
      if (requests < 2) continue;  // the first request gets the forgery alone
      std::copy(honest.begin(), honest.end(), reply.begin() + 12);
      ::sendto(server.get(), reply.data(), 12, 0, reinterpret_cast<sockaddr*>(&from),
               from_length);  // cut short: ignored
      ::sendto(server.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               from_length);
    }
  });
  sockaddr_in any{};
  const auto found = echo_gateway_addr(&any, sizeof any);
  peer.join();
  // The server is gone: only the kept answer can give the same address again.
  const auto again = echo_gateway_addr(&any, sizeof any);
  ::unsetenv("ECHOSVR_ADDR");
  ASSERT_TRUE(found);
  EXPECT_EQ(ntohl(found->sin_addr.s_addr), 0xCB007105u);
  EXPECT_EQ(ntohs(found->sin_port), 40000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sin_addr.s_addr, found->sin_addr.s_addr);
  EXPECT_GE(requests, 2);  // the forgery alone was not believed
  echo_gateway_reset();
}

TEST(GatewayAddr, ServerTextAndProbeLimits) {
  ::unsetenv("ECHOSVR_ADDR");
  ::unsetenv("GKADDR");
  EXPECT_FALSE(echo_server_addr());  // no built-in server
  ::setenv("ECHOSVR_ADDR", "", 1);
  ::setenv("GKADDR", "10.9.9.9:4000", 1);
  auto server = echo_server_addr();
  ASSERT_TRUE(server);
  EXPECT_EQ(ntohs(server->sin_port), 4000);
  ::setenv("ECHOSVR_ADDR", "10.1.2.3", 1);
  server = echo_server_addr();
  ASSERT_TRUE(server);
  EXPECT_EQ(ntohs(server->sin_port), echo_default_port);
  ::setenv("ECHOSVR_ADDR", "10.1.2.3:00000000000000000000000000054210", 1);
  EXPECT_FALSE(echo_server_addr());  // does not fit
  for (const char* no_port : {"10.1.2.3:99999", "10.1.2.3:0", "10.1.2.3:echo"}) {
    ::setenv("ECHOSVR_ADDR", no_port, 1);
    server = echo_server_addr();
    ASSERT_TRUE(server) << no_port;
    EXPECT_EQ(ntohs(server->sin_port), echo_default_port) << no_port;
    EXPECT_EQ(ntohl(server->sin_addr.s_addr), 0x0A010203u) << no_port;
  }
  ::unsetenv("ECHOSVR_ADDR");
  ::unsetenv("GKADDR");

  in_addr_t out = 0;
  EXPECT_EQ(get_gate_addr(htonl(INADDR_LOOPBACK), 9, 3000, out), gate_nothing);
}

// A probe setting that is no number is named, once, and its default used.
TEST(GatewayAddr, ProbeSettingsThatAreNoNumbersAreNamed) {
  ::setenv("GATE_METRIC", "8", 1);  // the first step is past the last: nothing is probed
  ::setenv("GATE_TIMEOUT", "soon", 1);
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(trace_gateway_addr(dest));
  EXPECT_FALSE(trace_gateway_addr(dest));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "GATE_TIMEOUT \"soon\" is not a number: using 3000\n");
  ::unsetenv("GATE_METRIC");
  ::unsetenv("GATE_TIMEOUT");
}

}  // namespace
}  // namespace framework
