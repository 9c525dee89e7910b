#include "voxd/transports/peer_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/log.h"
#include "tests/unit/voxd/devices/test_clock.h"

namespace voxd {
namespace {

sockaddr_in at(const char* host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_aton(host, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

const sockaddr_in named = at("192.0.2.10", 4000);
const sockaddr_in named_rtcp = at("192.0.2.10", 4001);
const sockaddr_in behind_nat = at("198.51.100.7", 5555);
const sockaddr_in stranger = at("203.0.113.1", 4000);
const sockaddr_in on_hold = at("0.0.0.0", 4000);

TEST(PeerFilter, WithoutLatchingTheNamedHostIsTakenOnAnyPort) {
  peer_filter f;
  EXPECT_FALSE(f.admit_rtp(named, false));  // nobody named yet
  f.expect(&named, &named_rtcp);
  EXPECT_TRUE(f.admit_rtp(named, false));
  EXPECT_TRUE(f.admit_rtp(at("192.0.2.10", 6000), false));
  EXPECT_FALSE(f.admit_rtp(stranger, false));
  EXPECT_FALSE(f.admit_rtp(behind_nat, false));
  EXPECT_FALSE(f.latched());

  // A peer on this machine may answer from another of its interfaces' addresses, which
  // 127.0.0.2 is not.
  const sockaddr_in here = at("127.0.0.1", 4000);
  f.expect(&here, nullptr);
  EXPECT_TRUE(f.admit_rtp(at("127.0.0.1", 4100), false));
  EXPECT_FALSE(f.admit_rtp(at("127.0.0.2", 4000), false));
  EXPECT_EQ(f.dropped_rtp(), 4u);
}

TEST(PeerFilter, LatchingTakesTheFirstSourceAndTheNamedHostMayTakeItBack) {
  peer_filter f;
  f.expect(&named, &named_rtcp);
  // A peer behind a NAT: its packets come from an address that signalling could not know.
  EXPECT_TRUE(f.admit_rtp(behind_nat, true));
  const struct {
    sockaddr_in source;
    bool taken;
  } after[] = {
      {behind_nat, true},
      {at("198.51.100.7", 5556), false},  // the latch holds the port too
      {stranger, false},
      {behind_nat, true},
  };
  for (const auto& c : after)
    EXPECT_EQ(f.admit_rtp(c.source, true), c.taken) << ntohs(c.source.sin_port);

  // Whoever came first, the host that signalling named takes the latch, and keeps it.
  EXPECT_TRUE(f.admit_rtp(at("192.0.2.10", 7000), true));
  EXPECT_EQ(ntohs(f.latched()->sin_port), 7000);
  EXPECT_FALSE(f.admit_rtp(behind_nat, true));
  EXPECT_FALSE(f.admit_rtp(named, true));
  EXPECT_EQ(f.dropped_rtp(), 4u);
}

TEST(PeerFilter, OnlyANewAddressOrAReopenLetsGoOfTheLatch) {
  peer_filter f;
  f.expect(&named, &named_rtcp);
  ASSERT_TRUE(f.admit_rtp(behind_nat, true));

  f.expect(&named, &named_rtcp);  // the same answer again, as a session refresh sends
  f.expect(nullptr, nullptr);     // a format change names no address
  f.expect(&on_hold, &on_hold);   // held: nobody named, the peer stays
  EXPECT_FALSE(f.admit_rtp(stranger, true));
  EXPECT_TRUE(f.admit_rtp(behind_nat, true));
  EXPECT_FALSE(f.admit_rtp(at("192.0.2.99", 4000), false));

  const sockaddr_in moved = at("192.0.2.10", 4002);  // a new port is a new address
  f.expect(&moved, nullptr);
  EXPECT_FALSE(f.latched());
  EXPECT_TRUE(f.admit_rtp(stranger, true));
  f.restart();
  EXPECT_TRUE(f.admit_rtp(behind_nat, true));
  EXPECT_FALSE(f.admit_rtp(stranger, true));
}

TEST(PeerFilter, RtcpComesFromThePeersHostNamedOrLatched) {
  peer_filter f;
  const sockaddr_in server = at("192.0.2.50", 5060);  // where RTCP goes before the answer
  f.expect(nullptr, &server);
  EXPECT_TRUE(f.admit_rtcp(at("192.0.2.50", 9)));
  f.expect(&named, &named_rtcp);
  ASSERT_TRUE(f.admit_rtp(behind_nat, true));
  EXPECT_TRUE(f.admit_rtcp(at("192.0.2.10", 9999)));
  EXPECT_TRUE(f.admit_rtcp(at("198.51.100.7", 5557)));
  EXPECT_FALSE(f.admit_rtcp(stranger));
  EXPECT_EQ(f.dropped_rtcp(), 1u);
  EXPECT_EQ(f.dropped_rtp(), 0u);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PeerFilter, DropsAreLoggedAtOnceThenSummedOncePerInterval) {
  const auto path =
      std::filesystem::temp_directory_path() / ("peer_filter_test." + std::to_string(::getpid()));
  ASSERT_EQ(framework::set_log_file(path.string()), 0);
  const auto line = [](int rtp, int rtcp, const char* from) {
    return "rtp: ignored " + std::to_string(rtp) + " RTP and " + std::to_string(rtcp) +
           " RTCP packets not from the call's peer 192.0.2.10 (last from " + from + ")\n";
  };
  testing::test_clock clock;
  std::string told;
  {
    peer_filter f;
    f.expect(&named, &named_rtcp);
    for (int i = 0; i < 50; ++i) f.admit_rtp(stranger, false);
    f.admit_rtcp(at("203.0.113.2", 77));
    told = line(1, 0, "203.0.113.1:4000");
    EXPECT_EQ(read_file(path), told);
    clock.advance(peer_filter::report_interval);
    told += line(49, 1, "203.0.113.2:77");
    EXPECT_EQ(read_file(path), told);
    clock.advance(peer_filter::report_interval * 3);  // quiet: no line
    EXPECT_EQ(read_file(path), told);
    f.admit_rtp(stranger, false);  // a new run is told at once again
    f.admit_rtp(stranger, false);
    told += line(1, 0, "203.0.113.1:4000");
    EXPECT_EQ(read_file(path), told);
    EXPECT_EQ(f.dropped_rtp(), 52u);
  }
  // The call's end tells what was left.
  EXPECT_EQ(read_file(path), told + line(1, 0, "203.0.113.1:4000"));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace voxd
