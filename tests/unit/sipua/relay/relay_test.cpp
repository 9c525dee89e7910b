#include "sipua/relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "sipua/digest.h"
#include "tests/unit/support/net_fixture.h"

namespace sipua {
namespace {

using bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

using test_support::loopback;

sockaddr_in name_of(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return a;
}

using test_support::take;

// A relay server on loopback that runs one scripted client session in a thread.
class fake_relay {
 public:
  fake_relay() {
    // The clients pick their local ports with rand(), as the programs do after seeding it:
    // test processes running side by side must not all draw the same port.
    std::srand(static_cast<unsigned>(::getpid()));
    listener_ = platform::unique_fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback();
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 4);
    endpoint_ = platform::unique_fd(::socket(AF_INET, SOCK_DGRAM, 0));
    ::bind(endpoint_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~fake_relay() {
    // A test that failed before the client connected must not leave the thread in accept().
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  sockaddr_in address() const { return name_of(listener_.get()); }
  int endpoint() const { return endpoint_.get(); }

  // Runs the handshake: the given method choice; then the script on the control connection.
  void serve(std::uint8_t method, std::function<void(int control)> script) {
    thread_ = std::thread([this, method, script] {
      control_ = platform::unique_fd(::accept(listener_.get(), nullptr, nullptr));
      const bytes head = take(control_.get(), 2);
      greeting = head;
      const bytes methods = take(control_.get(), head.size() == 2 ? head[1] : 0);
      greeting.insert(greeting.end(), methods.begin(), methods.end());
      const bytes choice = {5, method};
      ::send(control_.get(), choice.data(), choice.size(), 0);
      if (method == 0x01) return;
      if (method == 0xDB) {
        const bytes user_head = take(control_.get(), 2);
        user = take(control_.get(), user_head[1]);
        nonce = take(control_.get(), 4);
        digest = take(control_.get(), 16);
        const bytes ok = {1, 0};
        ::send(control_.get(), ok.data(), ok.size(), 0);
      }
      request = take(control_.get(), 10);
      const sockaddr_in at = name_of(endpoint_.get());
      bytes reply = {5, 0, 0, 1};
      reply.insert(reply.end(), reinterpret_cast<const std::uint8_t*>(&at.sin_addr),
                   reinterpret_cast<const std::uint8_t*>(&at.sin_addr) + 4);
      reply.insert(reply.end(), reinterpret_cast<const std::uint8_t*>(&at.sin_port),
                   reinterpret_cast<const std::uint8_t*>(&at.sin_port) + 2);
      ::send(control_.get(), reply.data(), reply.size(), 0);
      script(control_.get());
    });
  }

  bytes greeting, user, nonce, digest, request;

 private:
  platform::unique_fd listener_, endpoint_, control_;
  std::thread thread_;
};

std::unique_ptr<relay_client> client_for(const fake_relay& server) {
  auto r = relay_socket(AF_INET, SOCK_DGRAM, 0);
  relay_setopt(*r, relay_opt_server, server.address());
  relay_setopt(*r, relay_opt_user, std::optional<std::string_view>("gw"));
  relay_setopt(*r, relay_opt_password, std::optional<std::string_view>("pw"));
  relay_setopt(*r, relay_opt_timeout, 5);
  return r;
}

TEST(RelayClient, RefusesWhatItCannotServe) {
  EXPECT_EQ(relay_socket(AF_INET6, SOCK_DGRAM, 0), nullptr);
  fake_relay server;
  auto r = client_for(server);
  sockaddr_in elsewhere = loopback();
  elsewhere.sin_addr.s_addr = htonl(0x0A000001);
  EXPECT_EQ(relay_bind(*r, elsewhere, sizeof elsewhere), -1);
  EXPECT_EQ(relay_get_last_error(*r), EINVAL);
  EXPECT_EQ(relay_sendto(*r, bytes{1}, 0, &elsewhere, sizeof elsewhere), -1);
  EXPECT_EQ(relay_get_last_error(*r), ENOTTY);

  server.serve(0x01, [](int) {});  // a method we do not know
  sockaddr_in any{};
  any.sin_family = AF_INET;
  EXPECT_EQ(relay_bind(*r, any, sizeof any), -1);
  EXPECT_EQ(relay_get_last_error(*r), EACCES);
  EXPECT_EQ(server.greeting, (bytes{5, 1, 2}));
}

TEST(RelayClient, CarriesDatagramsAndBelievesOnlyTheRelay) {
  fake_relay server;
  auto r = client_for(server);
  relay_setopt(*r, relay_opt_encrypt, 1);
  relay_setopt(*r, relay_opt_udp_ext1, 1);
  server.serve(0xDB, [](int control) {
    std::this_thread::sleep_for(50ms);  // the channel identifier comes in a later segment
    const bytes channel = {0x12, 0x34, 0x56, 0x78};
    ::send(control, channel.data(), channel.size(), 0);
  });
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(relay_bind(*r, any, sizeof any), 0) << relay_get_last_error(*r);
  EXPECT_EQ(server.greeting, (bytes{5, 2, 0xDB, 2}));
  EXPECT_EQ(server.request[1], 4);
  const bytes input = [&] {
    bytes in = {'g', 'w'};
    in.insert(in.end(), server.nonce.begin(), server.nonce.end());
    in.push_back('p');
    in.push_back('w');
    return in;
  }();
  const md5_digest wanted = MD5(input);
  EXPECT_TRUE(std::equal(wanted.begin(), wanted.end(), server.digest.begin()));
  const std::uint8_t key = server.nonce[3];
  ASSERT_NE(key, 0);

  // The first keepalive told the relay where we are.
  std::array<std::uint8_t, 64> got{};
  sockaddr_in client{};
  socklen_t length = sizeof client;
  ASSERT_EQ(::recvfrom(server.endpoint(), got.data(), got.size(), 0,
                       reinterpret_cast<sockaddr*>(&client), &length),
            10);
  EXPECT_EQ(got[0], 0xDB);

  sockaddr_in to = loopback(5060);
  to.sin_addr.s_addr = htonl(0x0A010203);
  ASSERT_EQ(relay_sendto(*r, bytes{'h', 'i'}, 0, &to, sizeof to), 2);
  ASSERT_EQ(::recv(server.endpoint(), got.data(), got.size(), 0), 12);
  EXPECT_EQ(bytes(got.begin(), got.begin() + 10),
            (bytes{0x12, 0x34, 0x56, 0x79, 10, 1, 2, 3, 0x13, 0xC4}));
  EXPECT_EQ(got[10] ^ key, 'h');

  const auto deliver = [&](int fd, const bytes& datagram) {
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
    pollfd p{relay_socket_no(*r), POLLIN, 0};
    ::poll(&p, 1, 2000);
    std::array<std::uint8_t, 64> buffer{};
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const int n = relay_recvfrom(*r, buffer, 0, &from, &from_length);
    return std::pair{n, n >= 0 ? bytes(buffer.begin(), buffer.begin() + n) : bytes{}};
  };
  const bytes data = {
      0, 0, 0, 1, 10, 1, 2, 3, 0x13, 0xC4, std::uint8_t('o' ^ key), std::uint8_t('k' ^ key)};
  EXPECT_EQ(deliver(server.endpoint(), data).second, (bytes{'o', 'k'}));

  platform::unique_fd stranger(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(deliver(stranger.get(), data).first, -1);
  EXPECT_EQ(relay_get_last_error(*r), EAGAIN);
  EXPECT_EQ(deliver(server.endpoint(), bytes(9, 0)).first, -1);
  EXPECT_EQ(relay_get_last_error(*r), EDOM);
  EXPECT_EQ(deliver(server.endpoint(), bytes{0, 5, 0, 1, 0, 0, 0, 0, 0, 0}).first, -1);
  EXPECT_EQ(relay_get_last_error(*r), 5);
  EXPECT_EQ(deliver(server.endpoint(), bytes{0xDB, 0, 0, 1, 0, 0, 0, 0, 0, 0}).first, -1);
  EXPECT_EQ(relay_get_last_error(*r), EAGAIN);
  ASSERT_EQ(::recv(server.endpoint(), got.data(), got.size(), 0), 10);
  EXPECT_EQ(got[1], 1);  // our pong
}

TEST(RelayClient, KeepalivesFailAtTheSeventhUnansweredAndWhenTheRelayHangsUp) {
  fake_relay server;
  auto r = client_for(server);
  int control = -1;
  std::atomic<bool> ready = false;
  server.serve(0x00, [&](int fd) {
    control = fd;
    ready = true;
  });
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(relay_bind(*r, any, sizeof any), 0);
  EXPECT_EQ(server.request[1], 3);
  while (!ready) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(relay_keepalive(*r), 0) << i;  // six with set-up's
  EXPECT_EQ(relay_keepalive(*r), -1);

  const bytes pong = {0xDB, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  ::send(control, pong.data(), pong.size(), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(relay_keepalive(*r), 0);  // an answer counts again
  ::shutdown(control, SHUT_RDWR);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(relay_keepalive(*r), -1);
  EXPECT_EQ(relay_get_last_error(*r), EPIPE);
}

}  // namespace
}  // namespace sipua
