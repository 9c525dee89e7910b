#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

  bytes request, pong;
  std::thread server([&] {
    platform::unique_fd c(::accept(listener.get(), nullptr, nullptr));
    take(c.get(), 3);             // 05 01 02
    put(c.get(), {5, 0});         // no authentication
    request = take(c.get(), 10);  // BIND
    put(c.get(), {5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
    put(c.get(), {0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0});  // a ping first
    pong = take(c.get(), 10);
    put(c.get(), {5, 0, 0, 1, 10, 1, 2, 3, 0x0F, 0xA0});  // the peer 10.1.2.3:4000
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
  EXPECT_EQ(relay_accept(*r, &peer, &peer_length), nullptr);
  EXPECT_EQ(relay_get_last_error(*r), EINTR);
  auto stream = relay_accept(*r, &peer, &peer_length);
  server.join();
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

}  // namespace
}  // namespace voxd
