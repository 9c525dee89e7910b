/*
 * Tests the UDP media transport on real sockets: how it picks ports, which senders it accepts, how
 * it enciphers, and how it reports readiness. The fixture feeds options through a command line and
 * clears them after each test, while a peer object plays the remote side. The tests that need
 * local addresses open the transport and set a remote first, since get_local_addr answers -EAGAIN
 * until a remote is known.
 */
#include "voxd/transports/udp_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "crypt/rc4.h"
#include "framework/app.h"
#include "framework/options.h"
#include "platform/unique_fd.h"
#include "tests/unit/support/net_fixture.h"

namespace voxd {
namespace {

using framework::app_option;

constexpr app_option options[] = {
    {"rtp-port", 0, "", framework::opt_string, ""},
    {"rtp-priority", 0, "", framework::opt_string, "", "6"},
    {"rtp-tos", 0, "", framework::opt_string, "", "the system's own"},
    {"rc4-key", 0, "", framework::opt_string | framework::opt_secret, ""},
    {},
};

// Sets the transport's options as a command line would, and forgets them afterwards.
class TransportTest : public ::testing::Test {
 protected:
  // The programs seed rand() at start; test processes running side by side must not all draw
  // the same random ports.
  void SetUp() override { std::srand(static_cast<unsigned>(::getpid())); }
  void TearDown() override { framework::app_clear_options(); }

  static void set_options(std::vector<std::string> words) {
    test_support::set_command_line(options, std::move(words));
  }
};

using test_support::loopback;

// In host order, so that results compare with plain numbers.
std::uint16_t port_of(const sockaddr_in& a) { return ntohs(a.sin_port); }

// A plain socket on loopback that stands for the peer.
struct peer {
  platform::unique_fd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};

  // Another loopback address than 127.0.0.1 stands for another host.
  explicit peer(in_addr_t host = INADDR_LOOPBACK) {
    // Port 0 lets the kernel choose a free one; getsockname below then stores it in address.
    sockaddr_in any = loopback(0);
    any.sin_addr.s_addr = htonl(host);
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and can't be
    // used in a constructor.
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  }
  void send_to(std::uint16_t port, std::span<const std::uint8_t> data) const {
    const sockaddr_in to = loopback(port);
    ASSERT_EQ(::sendto(fd.get(), data.data(), data.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              ssize_t(data.size()));
  }
  // Waits up to two seconds; a timeout or a failed read gives an empty vector.
  std::vector<std::uint8_t> receive() const {
    std::array<std::uint8_t, 2048> buffer{};
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return {};
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    return {buffer.begin(), buffer.begin() + std::max<ssize_t>(n, 0)};
  }
};

// Waits for a datagram to be queued on a non-blocking transport socket.
int receive_rtp(rtp_transport& t, std::span<std::uint8_t> buffer) {
  pollfd p{t.get_rtp_socket(), POLLIN, 0};
  ::poll(&p, 1, 2000);
  // Called even when the wait timed out; the -1 then fails the caller's check on the length.
  return t.recv_rtp(buffer);
}

// A range advances by two, leaving the odd port for RTCP: 8000-8003 gives 8000 and 8002, since
// 8004 is past its end. Numbers may be hexadecimal or octal, so 0x2710 and 023420 are both 10000.
// The end of the list, or a word that is no number, gives -1.
TEST_F(TransportTest, PortListWalksItemsAndRanges) {
  const struct {
    std::string_view text;
    std::vector<long> ports;
  } cases[] = {
      {"10000-10004,20000", {10000, 10002, 10004, 20000, -1}},
      {"0x2710; 023420 :7000", {10000, 10000, 7000, -1}},
      {"  8000-8003\t9000", {8000, 8002, 9000, -1}},
      {"abc", {-1}},
      {"8000 x", {8000, -1}},
  };
  for (const auto& c : cases) {
    rtp_port_cursor cursor;
    long previous = 0;
    std::vector<long> got;
    for (std::size_t i = 0; i < c.ports.size(); ++i) {
      // The cursor and the port returned last both carry the walk from call to call; a new walk
      // starts from a fresh cursor and 0.
      previous = rtp_port_next(previous, cursor, c.text);
      got.push_back(previous);
    }
    EXPECT_EQ(got, c.ports) << c.text;
  }
  // 0 for no list differs from -1 for a list that is used up: the first lets open choose a random
  // port, the second makes it fail.
  rtp_port_cursor unset;
  EXPECT_EQ(rtp_port_next(0, unset), 0);  // no option at all
}

// Priority and type of service are numbers of any base; one that is none is named once, and the
// socket keeps the default priority and the system's type of service. (Setting a type of service
// also sets the priority that goes with it, so those cases leave the priority unchecked.)
TEST_F(TransportTest, PriorityAndTosOfMediaSockets) {
  constexpr int unchecked = -1;
  // A number may have something behind it: "4x" counts as 4 and "010;" as octal 8. Only text
  // without a leading number falls back to the default.
  const struct {
    std::vector<std::string> words;
    int priority, tos;
  } cases[] = {
      {{}, 6, 0},
      {{"--rtp-priority", "5"}, 5, 0},
      {{"--rtp-priority", "4x"}, 4, 0},
      {{"--rtp-tos", "0x10"}, unchecked, 16},
      {{"--rtp-tos", "010;"}, unchecked, 8},
      {{"--rtp-priority", "high", "--rtp-tos", "lowdelay"}, 6, 0},
  };
  for (const auto& c : cases) {
    set_options(c.words);
    ::testing::internal::CaptureStderr();
    // The second socket meets the same bad options and must add nothing to the log, which is
    // compared as a whole below.
    for (int twice = 0; twice < 2; ++twice) {
      platform::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      rtp_set_sock_priority(fd.get());
      // Starting at -1 keeps a failed getsockopt from passing as a type of service of 0.
      int priority = -1, tos = -1;
      socklen_t length = sizeof priority;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_PRIORITY, &priority, &length);
      length = sizeof tos;
      ::getsockopt(fd.get(), IPPROTO_IP, IP_TOS, &tos, &length);
      if (c.priority != unchecked) {
        EXPECT_EQ(priority, c.priority) << c.words.size();
      }
      EXPECT_EQ(tos, c.tos) << c.words.size();
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    framework::app_clear_options();
    // Only the last case has four words, and it is the one with two bad values.
    const bool bad = c.words.size() == 4;
    EXPECT_EQ(log, bad ? "rtp-priority \"high\" is not a number: using 6\n"
                         "rtp-tos \"lowdelay\" is not a number: using the system's own\n"
                       : "");
  }
}

TEST_F(TransportTest, ConfiguredPortsSkipBusyPairsAndNeverShareOne) {
  // The pairs of the list, each held by someone else, except the last.
  set_options({"--rtp-port=47000-47004,47100"});
  std::vector<platform::unique_fd> held;
  // The list stands for the pairs at 47000, 47002, 47004 and 47100. Holding 47005 takes only the
  // RTCP half of the third pair, which must be enough to skip it.
  for (const std::uint16_t port : {47000, 47002, 47005}) {
    held.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    // The address stays zero, which is INADDR_ANY, so the port is held on all local addresses.
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ASSERT_EQ(::bind(held.back().get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
  }
  rtpudp_transport first;
  ASSERT_EQ(first.open(0), 0);
  // Nothing is sent there; a remote is needed only for get_local_addr to answer.
  sockaddr_in remote = loopback(9);
  first.set_remote_addr(&remote, &remote);
  sockaddr_in rtp{}, rtcp{};
  ASSERT_EQ(first.get_local_addr(&rtp, &rtcp), 0);
  EXPECT_EQ(port_of(rtp), 47100);
  EXPECT_EQ(port_of(rtcp), 47101);

  // The list is used up: a second call gets no port rather than the same one.
  rtpudp_transport second;
  EXPECT_EQ(second.open(0), -EBUSY);
  // Closing the held sockets frees the early pairs, and the transport whose open failed can be
  // opened again: it gets 47000, the first of the list.
  held.clear();
  ASSERT_EQ(second.open(0), 0);
  second.set_remote_addr(&remote, &remote);
  ASSERT_EQ(second.get_local_addr(&rtp, nullptr), 0);
  EXPECT_EQ(port_of(rtp), 47000);

  set_options({"--rtp-port=none"});
  rtpudp_transport third;
  EXPECT_EQ(third.open(0), -EBUSY);  // no random port either
}

TEST_F(TransportTest, RandomPortsAreEvenPairsFrom5000) {
  const sockaddr_in remote = loopback(9);
  // Keeps the earlier transports open, so their ports stay taken and each new open has to find
  // another pair.
  std::vector<std::unique_ptr<rtpudp_transport>> open;
  for (int i = 0; i < 20; ++i) {
    auto t = std::make_unique<rtpudp_transport>();
    ASSERT_EQ(t->open(0), 0);
    t->set_remote_addr(&remote, nullptr);
    sockaddr_in rtp{}, rtcp{};
    ASSERT_EQ(t->get_local_addr(&rtp, &rtcp), 0);
    EXPECT_EQ(port_of(rtp) % 2, 0);
    EXPECT_GE(port_of(rtp), 5000);
    EXPECT_EQ(port_of(rtcp), port_of(rtp) + 1);
    open.push_back(std::move(t));
  }
}

TEST_F(TransportTest, AddressesNeedARemoteAndAreCheckedBeforeStoring) {
  rtpudp_transport t;
  ASSERT_EQ(t.open(0), 0);
  sockaddr_in out{};
  EXPECT_EQ(t.get_local_addr(&out, nullptr), -EAGAIN);
  EXPECT_EQ(t.get_local_addr(nullptr, &out), -EAGAIN);

  const sockaddr_in rtp = loopback(4000);
  sockaddr_in other = loopback(4001);
  // The RTP address is valid and only the RTCP one is wrong, so the call must check both before it
  // stores either; otherwise the RTP family below would no longer be 0.
  other.sin_family = AF_INET6;
  EXPECT_EQ(t.set_remote_addr(&rtp, &other), -EINVAL);
  sockaddr_in got_rtp{}, got_rtcp{};
  t.get_remote_addr(&got_rtp, &got_rtcp);
  EXPECT_EQ(got_rtp.sin_family, 0);
  EXPECT_EQ(got_rtcp.sin_family, 0);

  // Only the RTP side known: both local addresses come from the interface towards it.
  ASSERT_EQ(t.set_remote_addr(&rtp, nullptr), 0);
  sockaddr_in local_rtp{}, local_rtcp{};
  ASSERT_EQ(t.get_local_addr(&local_rtp, &local_rtcp), 0);
  EXPECT_EQ(local_rtp.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(local_rtcp.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(port_of(local_rtcp), port_of(local_rtp) + 1);
}

TEST_F(TransportTest, SymmetricRtpFollowsThePeerAndAStrangerMovesNothing) {
  constexpr in_addr_t other_host = INADDR_LOOPBACK + 1;  // 127.0.0.2
  for (const bool symmetric : {false, true}) {
    rtpudp_transport t;
    ASSERT_EQ(t.open(symmetric ? transport_symmetric : 0), 0);
    // The remote has the right host but a port that the peer doesn't send from, so any change of
    // port is seen.
    const sockaddr_in announced = loopback(9);
    t.set_remote_addr(&announced, &announced);
    sockaddr_in local_rtp{}, local_rtcp{};
    ASSERT_EQ(t.get_local_addr(&local_rtp, &local_rtcp), 0);
    std::array<std::uint8_t, 64> buffer{};
    const auto receive_rtcp = [&] {
      pollfd p{t.get_rtcp_socket(), POLLIN, 0};
      ::poll(&p, 1, 2000);
      return t.recv_rtcp(buffer);
    };

    const peer from;  // the announced host, another port
    const peer stranger(other_host);
    const std::uint8_t hello[] = {1, 2, 3};
    // Packets from the announced host are accepted in both modes, whatever port they come from.
    from.send_to(port_of(local_rtp), hello);
    EXPECT_EQ(receive_rtp(t, buffer), 3);
    from.send_to(port_of(local_rtcp), hello);
    EXPECT_EQ(receive_rtcp(), 3);
    stranger.send_to(port_of(local_rtp), hello);
    // The datagram has arrived but is dropped; -1 also means that nothing was waiting, so the
    // counters below tell the two apart.
    EXPECT_EQ(receive_rtp(t, buffer), -1) << symmetric;
    stranger.send_to(port_of(local_rtcp), hello);
    EXPECT_EQ(receive_rtcp(), -1) << symmetric;

    sockaddr_in rtp{}, rtcp{};
    t.get_remote_addr(&rtp, &rtcp);
    // RTP moves to the peer's real port only in symmetric mode, else it stays at 9. RTCP moves in
    // both modes. The stranger sent last, so an address taken from it would show here.
    EXPECT_EQ(port_of(rtp), symmetric ? port_of(from.address) : 9) << symmetric;
    EXPECT_EQ(port_of(rtcp), port_of(from.address));
    EXPECT_EQ(rtcp.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(t.peer().dropped_rtp(), 1u);
    EXPECT_EQ(t.peer().dropped_rtcp(), 1u);
    EXPECT_EQ(t.recv_rtp(buffer), -1);  // nothing waiting
  }
}

TEST_F(TransportTest, Rc4EnciphersACopyAndDeciphersReceivedPackets) {
  set_options({"--rc4-key=secret"});
  rtpudp_transport t;
  ASSERT_EQ(t.open(0), 0);
  const peer other;
  t.set_remote_addr(&other.address, &other.address);

  // Twelve bytes of RTP header and two of payload.
  const std::vector<std::uint8_t> plain = {0x80, 0, 0, 1, 0, 0, 0, 0, 9, 9, 9, 9, 42, 43};
  std::vector<std::uint8_t> packet = plain;
  ASSERT_EQ(t.send_rtp(packet), int(plain.size()));
  EXPECT_EQ(packet, plain);  // the sender may send the same buffer again

  std::vector<std::uint8_t> expected = plain;
  crypto::rc4_state state;
  const std::uint8_t key[] = {'s', 'e', 'c', 'r', 'e', 't'};
  crypto::rc4_setup(state, key);
  // Runs over the whole packet, so the header is expected to be enciphered on the wire as well.
  crypto::rc4_crypt(state, expected);
  const auto wire = other.receive();
  EXPECT_EQ(wire, expected);

  // Every datagram starts a fresh stream, so the peer's copy deciphers alone.
  sockaddr_in local{};
  ASSERT_EQ(t.get_local_addr(&local, nullptr), 0);
  // The enciphered bytes go back as they came, so the transport has to recover the plain packet
  // with its own key.
  other.send_to(port_of(local), wire);
  std::array<std::uint8_t, 64> buffer{};
  ASSERT_EQ(receive_rtp(t, buffer), int(plain.size()));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
}

TEST_F(TransportTest, PollCallsTheCallbackOfEachEventAndClearsIt) {
  rtpudp_transport t;
  ASSERT_EQ(t.open(0), 0);
  const peer other;
  t.set_remote_addr(&other.address, &other.address);
  sockaddr_in local_rtp{}, local_rtcp{};
  ASSERT_EQ(t.get_local_addr(&local_rtp, &local_rtcp), 0);

  std::vector<int> events;
  std::array<std::uint8_t, 64> buffer{};
  ASSERT_EQ(t.poll(rtp_readable | rtcp_readable,
                   [&](rtp_transport& ready, int event) {
                     events.push_back(event);
                     // The callback has to read the datagram, as the socket stays readable until
                     // it is taken.
                     if (event == rtp_readable) ready.recv_rtp(buffer);
                     if (event == rtcp_readable) ready.recv_rtcp(buffer);
                   }),
            0);
  const std::uint8_t data[] = {7};
  other.send_to(port_of(local_rtp), data);
  other.send_to(port_of(local_rtcp), data);
  // Gives the loop up to 100 passes, a millisecond apart, and stops once both events are in.
  for (int pass = 0; pass < 100 && events.size() < 2; ++pass) {
    framework::_app_schedule();
    ::usleep(1000);
  }
  // The two sockets may be reported in either order.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<int>{rtp_readable, rtcp_readable}));

  // Cleared: a packet now waits unseen until someone reads it.
  t.poll(rtp_readable | rtcp_readable, nullptr);
  other.send_to(port_of(local_rtp), data);
  ::usleep(10000);
  framework::_app_schedule();
  // A callback still registered would have added a third event in the pass above; the datagram is
  // still queued and is read by hand next.
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(receive_rtp(t, buffer), 1);
}

}  // namespace
}  // namespace voxd
