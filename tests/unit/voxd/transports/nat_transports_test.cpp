#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/stun.h"
#include "framework/app.h"
#include "framework/options.h"
#include "framework/timer.h"
#include "platform/unique_fd.h"
#include "tests/unit/support/net_fixture.h"
#include "voxd/transports/relay_transport.h"
#include "voxd/transports/stun_transport.h"

namespace voxd {
namespace {

using framework::app_option;

constexpr app_option options[] = {
    {"stun-server", 0, "", framework::opt_string, ""},
    {"relay-server", 0, "", framework::opt_string_list, ""},
    {"relay-port", 0, "", framework::opt_string, ""},
    {},
};

void set_options(std::vector<std::string> words) {
  test_support::set_command_line(options, std::move(words));
}

using test_support::loopback;

// On 127.0.0.1, or on another loopback address that stands for another host.
platform::unique_fd bound_udp(in_addr_t host = INADDR_LOOPBACK) {
  platform::unique_fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = loopback(0);
  a.sin_addr.s_addr = htonl(host);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// A STUN server on loopback that answers every Binding Request truthfully.
class stun_responder {
 public:
  stun_responder() : fd_(bound_udp()), thread_([this] { serve(); }) {}
  ~stun_responder() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_of(fd_.get()); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 2048> in{};
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), in.data(), in.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      common::StunMessage request;
      if (n < 20 ||
          common::stunParseMessage(std::span(in).first(std::size_t(n)), request, false) == 0)
        continue;
      common::StunMessage answer;
      answer.msgHdr.msgType = common::stun_binding_response;
      answer.msgHdr.id = request.msgHdr.id;
      answer.hasMappedAddress = true;
      answer.mappedAddress = {0, 1, ntohs(from.sin_port), ntohl(from.sin_addr.s_addr)};
      std::array<std::uint8_t, 256> out{};
      const std::size_t size = common::stunEncodeMessage(answer, out, {}, false);
      ::sendto(fd_.get(), out.data(), size, 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }
  platform::unique_fd fd_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(StunTransport, ASessionClosedWhileProbingSendsForItsNextHolder) {
  stun_responder server;
  set_options({"--stun-server", "127.0.0.1:" + std::to_string(server.port())});
  ASSERT_EQ(rtpstun_init_server(), 0);
  std::fflush(stdout);
  ASSERT_EQ(rtpstun_session_manager_init(1), 0);

  rtpstun_transport first;
  ASSERT_EQ(first.open(0), 0);
  sockaddr_in local{};
  ASSERT_EQ(first.get_local_addr(&local, nullptr), 0);
  EXPECT_NE(local.sin_port, 0);  // the mapped address the server saw

  platform::unique_fd peer = bound_udp();
  const sockaddr_in far = loopback(port_of(peer.get()));
  sockaddr_in routable = far;
  routable.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1: probing starts
  ASSERT_EQ(first.set_remote_addr(&routable, &routable), 0);
  const std::array<std::uint8_t, 12> packet{0x80};
  EXPECT_EQ(first.send_rtp(packet), 0);  // quiet while the mapping opens
  EXPECT_EQ(first.send_rtcp(packet), 0);
  // The probe timers carry their names, for whoever reads the timers of a running program.
  ASSERT_NE(first.session(), nullptr);
  EXPECT_STREQ(first.session()->probe[0]->name(), "send_trysend_rtp");
  EXPECT_STREQ(first.session()->probe[1]->name(), "send_trysend_rtcp");
  first.close();

  rtpstun_transport second;
  ASSERT_EQ(second.open(0), 0);
  ASSERT_EQ(second.set_remote_addr(&far, nullptr), 0);  // loopback: no probing
  EXPECT_EQ(second.send_rtp(packet), int(packet.size()));

  // Moved to a host of its own (the server's host is not screened: its refresh answers come
  // there), the peer's packet latches it; a stranger's reaches nobody and moves nothing.
  sockaddr_in own{};
  ASSERT_EQ(second.get_local_addr(&own, nullptr), 0);
  platform::unique_fd moved = bound_udp(INADDR_LOOPBACK + 3);
  sockaddr_in moved_at = loopback(port_of(moved.get()));
  moved_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 3);
  ASSERT_EQ(second.set_remote_addr(&moved_at, nullptr), 0);
  const sockaddr_in to = loopback(ntohs(own.sin_port));
  const auto arrives_from = [&](int fd) {
    ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
    pollfd p{second.get_rtp_socket(), POLLIN, 0};
    ::poll(&p, 1, 2000);
    std::array<std::uint8_t, 64> buffer{};
    return second.recv_rtp(buffer);
  };
  platform::unique_fd stranger = bound_udp(INADDR_LOOPBACK + 1);
  EXPECT_EQ(arrives_from(moved.get()), int(packet.size()));
  EXPECT_EQ(arrives_from(stranger.get()), -1);
  sockaddr_in remote{};
  second.get_remote_addr(&remote, nullptr);
  EXPECT_EQ(remote.sin_port, moved_at.sin_port);
  EXPECT_EQ(remote.sin_addr.s_addr, moved_at.sin_addr.s_addr);
  EXPECT_EQ(second.send_rtp(packet), int(packet.size()));  // the peer's packet ended probing
  second.close();
  EXPECT_EQ(rtpstun_idle_sessions(), 1u);
  framework::app_clear_options();
}

std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point steady_now() { return g_now; }
std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }

// A relay server that refuses every connection: each failure is retried 4 s later, and the
// 52nd in a row ends the program.
TEST(RelayTransportDeathTest, TooManyFailuresEndTheProgram) {
  const std::uint16_t closed = [] {
    platform::unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    return port_of(fd.get());
  }();
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // the verdict goes to standard output
        set_options({"--relay-server", "127.0.0.1:" + std::to_string(closed)});
        g_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
        framework::set_timer_clocks(steady_now, wall_now);
        if (relay_socket_init() != 0) std::exit(3);
        rtprelay_session_manager_init(1);
        for (int retry = 1; retry < 60; ++retry) {
          for (int pass = 0; pass < 20; ++pass) framework::_app_schedule();  // refusals
          std::fprintf(stderr, "retry %d\n", retry);
          g_now += std::chrono::milliseconds(4000);
          framework::timer_check_timeout();
        }
        std::exit(4);
      },
      testing::ExitedWithCode(255), "retry 51\nrtprelay: too many errors, exit!");
}

// A relay server on loopback for the asynchronous relays: no authentication, a UDP endpoint,
// pongs for pings; kill() hangs up every control connection.
class loop_relay {
 public:
  loop_relay() {
    // The clients pick their local ports with rand(), as the programs do after seeding it:
    // test processes running side by side must not all draw the same port.
    std::srand(static_cast<unsigned>(::getpid()));
    listener_ = platform::unique_fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 8);
    endpoint_ = bound_udp();
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~loop_relay() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    kill();
    acceptor_.join();
    for (auto& t : sessions_) t.join();
  }
  std::uint16_t port() const { return port_of(listener_.get()); }
  int pings() const { return pings_; }
  void kill() {
    std::lock_guard lock(mutex_);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    connections_.clear();
  }

 private:
  static bool exactly(int fd, std::uint8_t* at, std::size_t n) {
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd, at + got, n - got, 0);
      if (r <= 0) return false;
      got += std::size_t(r);
    }
    return true;
  }
  void accept_all() {
    while (!stop_) {
      const int fd = ::accept(listener_.get(), nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::array<std::uint8_t, 10> m{};
    if (exactly(fd, m.data(), 3)) {
      const std::uint8_t none[] = {5, 0};
      ::send(fd, none, 2, MSG_NOSIGNAL);
      if (exactly(fd, m.data(), 10)) {
        const sockaddr_in at = loopback(port_of(endpoint_.get()));
        std::array<std::uint8_t, 10> reply{5, 0, 0, 1};
        std::memcpy(reply.data() + 4, &at.sin_addr, 4);
        std::memcpy(reply.data() + 8, &at.sin_port, 2);
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        while (exactly(fd, m.data(), 10)) {
          if (m[0] != 0xDB || m[1] != 0) continue;
          ++pings_;
          m[1] = 1;
          ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
        }
      }
    }
    ::close(fd);
  }
  platform::unique_fd listener_, endpoint_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> pings_ = 0;
};

// Runs the loop until the condition holds (real time for the server threads, bounded by
// passes and by ten seconds, so that a loaded machine gets time enough).
template <typename Condition>
bool pump(Condition done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int pass = 0; pass < 2000 || std::chrono::steady_clock::now() < give_up; ++pass) {
    if (done()) return true;
    framework::_app_schedule();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(RelayTransport, ASessionThatFailsInUseStaysWithItsHolder) {
  loop_relay server;
  set_options({"--relay-server", "127.0.0.1:" + std::to_string(server.port())});
  g_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  framework::set_timer_clocks(steady_now, wall_now);
  ASSERT_EQ(relay_socket_init(), 0);
  ASSERT_EQ(rtprelay_session_manager_init(1), 0);
  ASSERT_TRUE(pump([] { return rtprelay_session_count(rtprelay_idle) == 1; }));

  rtprelay_transport first, second;
  ASSERT_EQ(first.open(0), 0);
  EXPECT_EQ(second.open(0), -EBUSY);
  g_now += std::chrono::milliseconds(2000);  // the first pings, answered
  ASSERT_TRUE(pump([&] { return server.pings() >= 2; }));
  for (int pass = 0; pass < 2000; ++pass) {  // let the pongs in
    framework::_app_schedule();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  server.kill();
  ASSERT_TRUE(pump([] { return rtprelay_session_count(rtprelay_setting_up) == 1; }));
  g_now += std::chrono::milliseconds(4000);  // the retry
  ASSERT_TRUE(pump([] { return rtprelay_session_count(rtprelay_in_use) == 1; }));
  EXPECT_EQ(second.open(0), -EBUSY);  // rebuilt, it is still the first call's
  EXPECT_GE(first.get_rtp_socket(), 0);
  first.close();
  EXPECT_EQ(second.open(0), 0);
  second.close();
  framework::set_timer_clocks(nullptr, nullptr);
  framework::app_clear_options();
}

}  // namespace
}  // namespace voxd
