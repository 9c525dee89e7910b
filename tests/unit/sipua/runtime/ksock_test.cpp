#include "sipua/runtime/ksock.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>

namespace sipua {
namespace {

// Counts the handler calls of an entry; the write handler sends one queued datagram.
struct counts {
  int reads = 0, writes = 0, errors = 0;
  bool close_on_read = false;
};

int on_read(ksock& e) {
  auto& c = *static_cast<counts*>(e.data);
  ++c.reads;
  std::array<char, 64> scratch;
  [[maybe_unused]] auto got = ::recv(e.descriptor, scratch.data(), scratch.size(), MSG_DONTWAIT);
  if (c.close_on_read) {
    ::close(e.descriptor);
    e.descriptor = -1;
  }
  return 0;
}
int on_write(ksock& e) {
  ++static_cast<counts*>(e.data)->writes;
  const send_buf& buf = e.send_queue.front();
  [[maybe_unused]] auto sent = ::send(e.descriptor, buf.data.data(), buf.data.size(), 0);
  e.send_queue.pop_front();
  return 0;
}
int on_error(ksock& e) {
  ++static_cast<counts*>(e.data)->errors;
  return 0;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair_), 0);
  }
  void TearDown() override {
    for (int fd : pair_)
      if (fd >= 0) ::close(fd);
  }
  int pair_[2] = {-1, -1};
  ksock_registry sockets;
};

TEST_F(Registry, WritableOnlyWhileSomethingIsQueued) {
  counts c;
  sockets.register_socket(pair_[0], on_write, on_read, on_error, &c);
  ASSERT_EQ(sockets.run(0), 0);
  EXPECT_EQ(c.writes, 0);

  const std::array<std::uint8_t, 3> datagram{1, 2, 3};
  ASSERT_EQ(sockets.send(pair_[0], datagram), 0);
  ASSERT_EQ(sockets.send(pair_[0], datagram), 0);
  sockets.run(0);
  EXPECT_EQ(c.writes, 1) << "one datagram per pass";
  sockets.run(0);
  sockets.run(0);
  EXPECT_EQ(c.writes, 2);

  std::array<std::uint8_t, 8> got{};
  EXPECT_EQ(::recv(pair_[1], got.data(), got.size(), MSG_DONTWAIT), 3);
  EXPECT_EQ(got[2], 3);
}

TEST_F(Registry, ReadsAndStopsCallingAHandlerOnceItsDescriptorIsClosed) {
  counts c;
  c.close_on_read = true;
  sockets.register_socket(pair_[0], on_write, on_read, on_error, &c);
  const std::array<std::uint8_t, 1> datagram{7};
  ASSERT_EQ(sockets.send(pair_[0], datagram), 0);  // POLLOUT wanted too
  ASSERT_EQ(::send(pair_[1], "x", 1, 0), 1);
  ::close(pair_[1]);  // and the peer is gone: a hang-up as well
  pair_[1] = -1;
  sockets.run(0);
  pair_[0] = -1;  // the handler closed it
  EXPECT_EQ(c.reads, 1);
  EXPECT_EQ(c.writes, 0);
  EXPECT_EQ(c.errors, 0);
  EXPECT_EQ(sockets.size(), 0u) << "the closed entry went at the end of the pass";
}

TEST_F(Registry, DropsOneClosedEntryPerPassAndKeepsDescriptorOrder) {
  counts c;
  sockets.register_socket(pair_[1], nullptr, on_read, nullptr, &c);
  sockets.register_socket(pair_[0], nullptr, on_read, nullptr, &c);
  sockets.register_socket(pair_[0], nullptr, on_read, nullptr, &c);
  sockets.find(pair_[0])->descriptor = -1;
  sockets.find(pair_[0])->descriptor = -1;
  ASSERT_EQ(sockets.size(), 3u);
  sockets.run(0);
  EXPECT_EQ(sockets.size(), 2u);
  sockets.run(0);
  EXPECT_EQ(sockets.size(), 1u);
  EXPECT_NE(sockets.find(pair_[1]), nullptr);
}

TEST_F(Registry, SendingToAnUnknownDescriptorQueuesNothing) {
  const std::array<std::uint8_t, 1> datagram{0};
  sockaddr_in to{};
  EXPECT_EQ(sockets.sendto(pair_[0], datagram, to), -1);
  EXPECT_EQ(sockets.send(-1, datagram), -1);
  EXPECT_EQ(sockets.sendto_path(pair_[0], datagram, "/nowhere"), -1);
}

TEST_F(Registry, UnregisterInsideAPassOnlyMarks) {
  struct ctx {
    ksock_registry* sockets;
    int other;
  };
  static ctx c;
  c = {&sockets, pair_[1]};
  const auto drop_other = [](ksock& e) {
    std::array<char, 8> scratch;
    [[maybe_unused]] auto got = ::recv(e.descriptor, scratch.data(), scratch.size(), MSG_DONTWAIT);
    static_cast<ctx*>(e.data)->sockets->unregister(static_cast<ctx*>(e.data)->other);
    return 0;
  };
  sockets.register_socket(pair_[0], nullptr, drop_other, nullptr, &c);
  counts other;
  sockets.register_socket(pair_[1], nullptr, on_read, nullptr, &other);
  ASSERT_EQ(::send(pair_[1], "x", 1, 0), 1);
  ASSERT_EQ(::send(pair_[0], "y", 1, 0), 1);
  sockets.run(0);  // must not touch a freed entry; the sanitizer would say so
  EXPECT_EQ(other.reads, 0) << "an entry unregistered in the pass gets no handler";
  EXPECT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets.unregister(pair_[0]), 0);
  EXPECT_EQ(sockets.size(), 0u);
}

}  // namespace
}  // namespace sipua
