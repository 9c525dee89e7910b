// A call through the real chain (UDP transport, RTP session, jitter buffer, media channel, file
// device, G.711 coders) in steady state: once warmed up, no packet in either direction may
// allocate. Every operator new of the program is counted, and only the counts inside the
// measured stretch are looked at.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "fakes.h"
#include "framework/app.h"
#include "tests/unit/platform/temp_root.h"
#include "tests/unit/voxd/codecs/coder_fixture.h"
#include "tests/unit/voxd/devices/test_clock.h"
#include "voxd/devices/audio_file.h"
#include "voxd/gateway/media_channel.h"
#include "voxd/transports/udp_transport.h"

namespace {
std::atomic<long> allocations{0};

void* counted(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace voxd::testing {
namespace {

using namespace std::chrono_literals;

platform::unique_fd udp_socket(sockaddr_in& bound) {
  platform::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
  bound = inet("127.0.0.1", 0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound);
  socklen_t length = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  return fd;
}

TEST(SteadyState, APacketEachWayAllocatesNothing) {
  platform::testing::temp_root root;
  test_clock clock;
  {
    std::ofstream sound(root.path() / "in.pcm", std::ios::binary);
    for (int i = 0; i < 8000; ++i) sound.put(static_cast<char>(i * 37)).put(0x10);
  }
  scoped_env sound("AUFILE", (root.path() / "in.pcm").string());
  scoped_env output("AUFILEPAT0", (root.path() / "out.pcm").string());
  rtp_transport_set_constructor(&create_rtpudp_transport);
  // Random RTP ports: unseeded, test processes running side by side would all draw the same.
  std::srand(static_cast<unsigned>(::getpid()));

  std::vector<std::unique_ptr<media_device>> devices;
  devices.push_back(audio_file_init(0));
  media_gw gateway(std::move(devices));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  platform::unique_fd client(pair[1]);
  media_session* session = gateway.adopt(platform::unique_fd(pair[0]));

  sockaddr_in peer_rtp{};
  sockaddr_in peer_rtcp{};
  const platform::unique_fd rtp = udp_socket(peer_rtp);
  const platform::unique_fd rtcp = udp_socket(peer_rtcp);
  channel_info request;
  request.id = 1;
  request.key = 1;
  request.mode = 3;
  request.remote_rtp = peer_rtp;
  request.remote_rtcp = peer_rtcp;
  request.format = alaw();
  media_channel* channel = media_channel_open(*session, request);
  ASSERT_NE(channel, nullptr);
  ASSERT_EQ(channel->start(), 0);
  const sockaddr_in local = *channel->info().local_rtp;

  std::array<std::uint8_t, 12 + 160> packet{0x80, 8};
  std::fill(packet.begin() + 12, packet.end(), std::uint8_t{0xaa});
  std::array<std::uint8_t, 2048> incoming{};
  int received = 0;
  // One 20 ms period: the far end's packet, the loop run a millisecond at a time, and what
  // voxd sent taken off the far end's sockets.
  auto period = [&](std::uint16_t seq) {
    packet[2] = static_cast<std::uint8_t>(seq >> 8);
    packet[3] = static_cast<std::uint8_t>(seq);
    const std::uint32_t timestamp = seq * 160u;
    for (int i = 0; i < 4; ++i)
      packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    ::sendto(rtp.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&local),
             sizeof local);
    for (int ms = 0; ms < 20; ++ms) {
      clock.advance(1ms);
      framework::_app_schedule();
    }
    while (::recv(rtp.get(), incoming.data(), incoming.size(), 0) > 0) ++received;
    while (::recv(rtcp.get(), incoming.data(), incoming.size(), 0) > 0) {
    }
  };

  std::uint16_t seq = 0;
  for (; seq < 100; ++seq) period(seq);  // warm-up: buffers reach their sizes
  const int received_before = received;
  const std::uint32_t played_before = channel->rtp().source().received;
  const long before = allocations.load();
  for (; seq < 400; ++seq) period(seq);  // 6 s, reports included
  const long during = allocations.load() - before;

  EXPECT_EQ(during, 0);
  const long probe = allocations.load();
  const auto counted_one = std::make_unique<int>(0);
  EXPECT_EQ(allocations.load(), probe + 1);    // the count does see the program's allocations
  EXPECT_GE(received - received_before, 290);  // the device's frames went out
  EXPECT_GE(channel->rtp().source().received - played_before, 290u);  // the far end's came in
  EXPECT_GT(std::filesystem::file_size(root.path() / "out.pcm"), 300u * 320u);
  framework::app_clear_options();
}

// Timers of 2, 3 and 5 ms first fall together in pairs and then all three at 30 ms: re-arming
// them in those passes must not allocate either. Each test runs in a process of its own, so the
// timer lists start out empty here.
TEST(SteadyState, TimersThatFallTogetherReArmWithoutAllocating) {
  test_clock clock;
  int fired = 0;
  const auto count = [](void* arg) { ++*static_cast<int*>(arg); };
  std::vector<std::unique_ptr<framework::timer>> timers;
  for (const auto interval : {2ms, 3ms, 5ms}) {
    timers.push_back(framework::create_timer(interval, &fired, count));
    framework::start_timer(*timers.back(), 0);
  }
  clock.advance(1ms);
  const long before = allocations.load();
  clock.advance(59ms);
  EXPECT_EQ(allocations.load() - before, 0);
  EXPECT_EQ(fired, 30 + 20 + 12);
}

}  // namespace
}  // namespace voxd::testing
