#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "framework/app.h"
#include "framework/timer.h"
#include "platform/unique_fd.h"
#include "tests/unit/support/net_fixture.h"
#include "voxd/transports/relay_client.h"

namespace voxd {
namespace {

using namespace std::chrono_literals;
using test_support::loopback;
using test_support::take;

std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point steady_now() { return g_now; }
std::chrono::system_clock::time_point wall_now() { return std::chrono::system_clock::now(); }

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

enum class pongs { never, once, hang_up };

// A relay server for one datagram relay, without authentication. Its control connection answers
// pings as told; the UDP endpoint is the test's to read.
class keepalive_relay {
 public:
  explicit keepalive_relay(pongs answer) : answer_(answer) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 1);
    endpoint_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    ::bind(endpoint_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] { serve(); });
  }
  ~keepalive_relay() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (const int fd = control_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
  }
  sockaddr_in address() const { return loopback(port_of(listener_.get())); }
  int control_pings() const { return control_pings_; }
  // Pings that reached the UDP endpoint since the last call.
  int udp_pings() {
    int n = 0;
    std::array<std::uint8_t, 64> d{};
    while (::recv(endpoint_.get(), d.data(), d.size(), 0) == 10) n += d[0] == 0xDB && d[1] == 0;
    return n;
  }

 private:
  void serve() {
    platform::unique_fd c(::accept(listener_.get(), nullptr, nullptr));
    if (!c) return;
    control_ = c.get();
    if (take(c.get(), 3).empty()) return;
    const std::uint8_t none[] = {5, 0};
    ::send(c.get(), none, 2, MSG_NOSIGNAL);
    if (take(c.get(), 10).empty()) return;
    const sockaddr_in at = loopback(port_of(endpoint_.get()));
    std::array<std::uint8_t, 10> reply{5, 0, 0, 1};
    std::memcpy(reply.data() + 4, &at.sin_addr, 4);
    std::memcpy(reply.data() + 8, &at.sin_port, 2);
    ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    if (answer_ == pongs::hang_up) {
      control_ = -1;
      return;
    }
    for (auto m = take(c.get(), 10); !m.empty(); m = take(c.get(), 10)) {
      if (m[0] != 0xDB || m[1] != 0) continue;
      if (++control_pings_ == 1 && answer_ == pongs::once) {
        m[1] = 1;
        ::send(c.get(), m.data(), m.size(), MSG_NOSIGNAL);
      }
    }
    control_ = -1;
  }
  pongs answer_;
  platform::unique_fd listener_, endpoint_;
  std::atomic<int> control_ = -1;
  std::atomic<int> control_pings_ = 0;
  std::thread thread_;
};

void on_event(void* arg, int events, int) {
  if ((events & relay_ev_error) != 0) static_cast<std::optional<int>*>(arg)->emplace(events);
}

// Lets the server thread answer and the loop take it in.
void settle(int passes = 20) {
  for (int pass = 0; pass < passes; ++pass) {
    framework::_app_schedule();
    std::this_thread::sleep_for(1ms);
  }
}

// The cadence of an established datagram relay's keepalives: a first ping after 2 s; 5 s apart on
// both paths while the control connection never answered, the relay failing at the check after
// the eleventh; UDP alone when the control connection is gone; once answered, the next ping 80 s
// after the pong and failure 10 s after a ping that went unanswered.
TEST(RelayKeepalive, CadenceAndFailure) {
  const struct {
    pongs answer;
    int control_pings, udp_pings;  // by the moment of failure
    int fails_at_s;
  } cases[] = {
      {pongs::never, 11, 11, 57},
      {pongs::hang_up, 0, 11, 60},
      {pongs::once, 2, 1, 92},
  };
  for (const auto& c : cases) {
    const int tag = static_cast<int>(c.answer);
    keepalive_relay server(c.answer);
    g_now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    framework::set_timer_clocks(steady_now, wall_now);
    auto r = relay_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(r);
    relay_setopt(*r, relay_opt_server, server.address());
    relay_setopt(*r, relay_opt_async, 1);
    std::optional<int> failed;
    relay_async_select(*r, relay_ev_error, &failed, on_event);
    sockaddr_in any = loopback(0);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    relay_bind(*r, any, sizeof any);
    for (int pass = 0; pass < 2000 && relay_get_state(*r) != relay_established; ++pass) settle();
    ASSERT_EQ(relay_get_state(*r), relay_established) << tag;
    settle();
    EXPECT_EQ(server.udp_pings(), 1) << tag;  // the association's first ping

    int udp = 0;
    int seconds = 0;
    for (; seconds < 120 && !failed; ++seconds) {
      const int pings_before = server.control_pings();
      g_now += 1s;
      settle();
      // A pong must be in before the clock moves on, even on a loaded machine.
      if (c.answer == pongs::once && server.control_pings() != pings_before) settle(200);
      udp += server.udp_pings();
    }
    EXPECT_TRUE(failed) << tag;
    EXPECT_EQ(seconds, c.fails_at_s) << tag;
    EXPECT_EQ(server.control_pings(), c.control_pings) << tag;
    EXPECT_EQ(udp, c.udp_pings) << tag;
    for (int more = 0; more < 30; ++more) {  // told once per failed check: nothing re-arms
      g_now += 1s;
      settle();
    }
    EXPECT_EQ(server.udp_pings(), 0) << tag;
    relay_close(std::move(r));
    settle();
    framework::set_timer_clocks(nullptr, nullptr);
  }
}

}  // namespace
}  // namespace voxd
