// Start-up through the relay servers: each gets five tries, a time-out gives it up at once, and
// a relay socket that cannot be made at all stops the set-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "sipua/app.h"
#include "sipua/relay.h"
#include "sipua/settings.h"
#include "tests/unit/support/net_fixture.h"

namespace sipua {
namespace {

using test_support::loopback;
using test_support::take;

// A relay server that takes the connection and then says nothing: the exchange times out.
class silent_relay {
 public:
  silent_relay() {
    sockaddr_in a = loopback();
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 8);
  }
  int port() const { return port_of(listener_.get()); }
  // The connections that reached it; the kernel keeps them until they are taken.
  int connections() {
    int count = 0;
    while (platform::unique_fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK)))
      ++count;
    return count;
  }
  static int port_of(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
  }

 protected:
  platform::unique_fd listener_{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)};
};

// A relay server that answers every greeting with a method we do not speak.
class refusing_relay : public silent_relay {
 public:
  refusing_relay() {
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 50) != 1) continue;
        platform::unique_fd control(::accept(listener_.get(), nullptr, nullptr));
        if (!control || take(control.get(), 3).empty()) continue;
        ++refused;  // before the answer, which ends the client's try
        const std::uint8_t unknown_method[] = {5, 1};
        ::send(control.get(), unknown_method, sizeof unknown_method, MSG_NOSIGNAL);
      }
    });
  }
  ~refusing_relay() {
    done_ = true;
    thread_.join();
  }
  std::atomic<int> refused = 0;

 private:
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

option_record relays(const std::string& list) {
  option_record record;
  record.relay_servers = list;
  record.relay_user = "gw";
  record.relay_passwd = "pw";
  return record;
}

constexpr int short_exchange_s = 1;

// A relay binds its datagram socket to ports drawn from rand(), which the programs seed at
// start: each test process draws its own too, or tests run side by side draw the same ports.
void draw_own_ports() { std::srand(static_cast<unsigned>(::getpid())); }

TEST(RelaySetup, FiveTriesPerServerAndATimeOutMovesOnAtOnce) {
  draw_own_ports();
  silent_relay silent;
  refusing_relay refusing;
  const option_record record = relays("127.0.0.1:" + std::to_string(silent.port()) +
                                      ",127.0.0.1:" + std::to_string(refusing.port()));
  std::unique_ptr<relay_client> bound;
  EXPECT_EQ(relay_setup(record, bound, short_exchange_s), relay_setup_result::none_bound);
  EXPECT_EQ(bound, nullptr);
  EXPECT_EQ(silent.connections(), 1) << "a time-out gives the server up";
  EXPECT_EQ(refusing.refused, 5) << "any other failure is tried again, five times in all";
}

TEST(RelaySetup, NoRelaySocketAtAllStopsTheSetUp) {
  draw_own_ports();
  refusing_relay refusing;
  const option_record record = relays("127.0.0.1:" + std::to_string(refusing.port()));
  // No descriptor is left to this process: the next socket cannot be made.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  std::unique_ptr<relay_client> bound;
  const relay_setup_result result = relay_setup(record, bound, short_exchange_s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(result, relay_setup_result::no_socket);
  EXPECT_EQ(bound, nullptr);
  EXPECT_EQ(refusing.refused, 0);
}

}  // namespace
}  // namespace sipua
