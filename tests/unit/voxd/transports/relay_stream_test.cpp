/*
 * Plays a relay server on a loopback socket from a second thread and drives the relay client's
 * blocking calls against it, so a whole stream bind, keepalive and accept runs in one process. The
 * two sides need no other signal, because each waits for the bytes of the other. A second test
 * runs a table of values through relay_setopt. Both finish by running the scheduler, which does
 * the frees that relay_close puts off.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/app.h"
#include "framework/options.h"
#include "platform/unique_fd.h"
#include "tests/unit/support/net_fixture.h"
#include "voxd/transports/relay_client.h"

namespace voxd {
namespace {

using bytes = std::vector<std::uint8_t>;

using test_support::take;

void put(int fd, const bytes& data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

// A stream BIND through the blocking handshake; the relay then reports a keepalive and the
// peer that connected to it.
TEST(RelayStream, BindListensAndAcceptsThePeerAfterAKeepalive) {
  framework::app_clear_options();
  platform::unique_fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in at = test_support::loopback();
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ::listen(listener.get(), 1);
  socklen_t length = sizeof at;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&at), &length);

  // Shared with the server thread without a lock: request is filled before the bind reply goes
  // out, so it is complete once relay_bind returns 0, and pong is read only after the join.
  bytes request, pong;
  std::thread server([&] {
    platform::unique_fd c(::accept(listener.get(), nullptr, nullptr));
    take(c.get(), 3);             // 05 01 02
    put(c.get(), {5, 0});         // no authentication
    request = take(c.get(), 10);  // BIND
    // The last two bytes are the bound port in network order: 0x3039 is 12345, which
    // relay_getsockname has to report.
    put(c.get(), {5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
    put(c.get(), {0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0});  // a ping first
    pong = take(c.get(), 10);
    put(c.get(), {5, 0, 0, 1, 10, 1, 2, 3, 0x0F, 0xA0});  // the peer 10.1.2.3:4000
    // These may arrive together with the peer's report, so the accept must take just the ten bytes
    // of the report and leave these to the stream.
    put(c.get(), {'a', 'b', 'c'});
  });

  auto r = relay_socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(r);
  relay_setopt(*r, relay_opt_server, at);
  relay_setopt(*r, relay_opt_timeout, 5);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(relay_bind(*r, any, sizeof any), 0) << relay_get_last_error(*r);
  EXPECT_EQ(request[1], 2);
  sockaddr_in bound{};
  ASSERT_EQ(relay_getsockname(*r, bound, sizeof bound), 0);
  EXPECT_EQ(ntohs(bound.sin_port), 12345);
  ASSERT_EQ(relay_listen(*r), 0);

  sockaddr_in peer{};
  socklen_t peer_length = sizeof peer;
  // This call meets the ping, answers it and returns null with EINTR, so a caller has to try
  // again; the next call reads the peer's report.
  EXPECT_EQ(relay_accept(*r, &peer, &peer_length), nullptr);
  EXPECT_EQ(relay_get_last_error(*r), EINTR);
  auto stream = relay_accept(*r, &peer, &peer_length);
  server.join();
  // The pong is the ping with its second byte changed from 0 to 1.
  EXPECT_EQ(pong, (bytes{0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(stream);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x0A010203u);
  EXPECT_EQ(ntohs(peer.sin_port), 4000);
  std::array<std::uint8_t, 8> data{};
  EXPECT_EQ(relay_recv(*stream, std::span(data).first(3), MSG_WAITALL), 3);
  EXPECT_EQ(data[0], 'a');
  EXPECT_EQ(relay_socket_no(*r), -1);  // the stream went to the new relay
  relay_close(std::move(stream));
  relay_close(std::move(r));
  for (int pass = 0; pass < 5; ++pass) framework::_app_schedule();  // the deferred frees
}

// Each option takes its own kind of value; anything else is refused with EINVAL.
TEST(RelayOptions, EachOptionTakesItsKindOfValue) {
  sockaddr_in v6{};
  v6.sin_family = AF_INET6;
  // An optional without a string is still a string value, so the password takes it.
  const std::optional<std::string_view> name("gw"), none;
  const struct {
    int type, option;
    relay_option_value value;
    int result;
  } cases[] = {
      {SOCK_DGRAM, relay_opt_timeout, 5, 0},
      {SOCK_DGRAM, relay_opt_async, std::uint32_t(1), 0},
      {SOCK_DGRAM, relay_opt_timeout, name, -1},
      {SOCK_DGRAM, relay_opt_server, test_support::loopback(1080), 0},
      {SOCK_DGRAM, relay_opt_server, v6, -1},
      {SOCK_DGRAM, relay_opt_server, 1080, -1},
      {SOCK_DGRAM, relay_opt_user, name, 0},
      {SOCK_DGRAM, relay_opt_password, none, 0},
      {SOCK_DGRAM, relay_opt_user, 7, -1},
      {SOCK_DGRAM, relay_opt_port_range, std::uint32_t(10 << 16 | 4000), 0},
      {SOCK_DGRAM, relay_opt_keepalive_after_send, 1, 0},
      {SOCK_STREAM, relay_opt_keepalive_after_send, 1, -1},
      {SOCK_DGRAM, 9, 1, -1},
  };
  for (const auto& c : cases) {
    auto r = relay_socket(AF_INET, c.type, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(relay_setopt(*r, c.option, c.value), c.result) << c.option;
    // Each case has a relay of its own, so an error left by an earlier case can't show here.
    EXPECT_EQ(relay_get_last_error(*r), c.result < 0 ? EINVAL : 0) << c.option;
    relay_close(std::move(r));
  }
  // The deferred frees, one a pass.
  for (std::size_t pass = 0; pass < std::size(cases); ++pass) framework::_app_schedule();
}

}  // namespace
}  // namespace voxd
