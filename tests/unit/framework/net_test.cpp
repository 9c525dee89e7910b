/*
 * Runs the socket helpers on real loopback, multicast and Unix sockets, and the address, route and
 * interface logic on literal values and hand-made tables. Addresses are built by inet(), handed
 * over through as_sockaddr() and turned back into text by text_of() for comparison. Port numbers
 * are chosen at run time and read back from the address or the kernel, so no test depends on a
 * fixed port being free. Some tests need a Linux /proc and a loopback interface named lo with
 * 127.0.0.1.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/net.h"

namespace framework {
namespace {

using platform::unique_fd;

// Takes the port in host byte order. The result of inet_pton is not looked at, so the text must be
// a valid dotted address; otherwise the address stays 0.0.0.0.
sockaddr_in inet(const char* dotted, std::uint16_t port = 0) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &addr.sin_addr);
  addr.sin_port = htons(port);
  return addr;
}

// The result points into addr. A temporary from inet() lives until the end of the full expression,
// so it can be passed inline, but the pointer must not be kept.
const sockaddr* as_sockaddr(const sockaddr_in& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

std::string text_of(const sockaddr_in& addr) {
  return sock_ntop_host(as_sockaddr(addr), sizeof addr).value_or("none");
}

// Asks the kernel rather than trusting the address that udp_bind wrote back. If getsockname fails,
// the zeroed struct makes the result 0.
int bound_port(int fd) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len);
  return ntohs(own.sin_port);
}

// A fresh directory for socket files, removed with its contents.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the pattern has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/net_test.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  // Closing a Unix socket does not remove its file, so the whole tree is deleted here.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One leading space is skipped, two are an error. Text after a complete address is ignored unless
// it starts with a colon; then a port up to 65535 must follow.
TEST(SockAton, ParsesAddressAndPort) {
  const struct {
    const char* text;
    const char* expected;  // null: a parse error
  } cases[] = {{" 10.0.0.1:5060", "10.0.0.1:5060"},
               {"10.0.0.1x", "10.0.0.1"},
               {"192.168.1.2", "192.168.1.2"},
               {"10.0.0.1:65535", "10.0.0.1:65535"},
               {"10.0.0.256", nullptr},
               {"10.0.0", nullptr},
               {"10.0.0.1:70000", nullptr},
               {"10..0.1", nullptr},
               {"10.0.0.1:", nullptr},
               {"  10.0.0.1", nullptr},
               {"", nullptr}};
  for (const auto& c : cases) {
    const auto addr = sock_aton(c.text);
    if (!c.expected) {
      EXPECT_FALSE(addr) << c.text;
    } else {
      ASSERT_TRUE(addr) << c.text;
      EXPECT_EQ(text_of(*addr), c.expected);
    }
  }
}

TEST(Addresses, ValidityPortsAndCopies) {
  sockaddr_in a = inet("192.168.1.2");
  EXPECT_EQ(text_of(a), "192.168.1.2");
  EXPECT_EQ(setsockport(reinterpret_cast<sockaddr*>(&a), 8000), 8000);
  EXPECT_EQ(text_of(a), "192.168.1.2:8000");
  EXPECT_EQ(getsockport(as_sockaddr(a)), 8000);

  // A length of 0 is accepted as well as the full 16 bytes of sockaddr_in, but 8 is too short to
  // hold one.
  EXPECT_TRUE(is_valid_addr(as_sockaddr(a), 0));
  EXPECT_TRUE(is_valid_addr(as_sockaddr(a), sizeof a));
  EXPECT_FALSE(is_valid_addr(as_sockaddr(a), 8));
  EXPECT_FALSE(sock_ntop_host(as_sockaddr(a), 8));

  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  const auto* unix_addr = reinterpret_cast<const sockaddr*>(&local);
  EXPECT_EQ(socklen(unix_addr), sizeof(sockaddr_un));
  EXPECT_EQ(socklen(as_sockaddr(a)), sizeof(sockaddr_in));
  EXPECT_EQ(getsockport(unix_addr), -1);
  EXPECT_EQ(sockcmp(unix_addr, as_sockaddr(a)), -1);
  EXPECT_EQ(is_multicast_addr(unix_addr, 0), -1);
  EXPECT_EQ(is_multicast_addr(as_sockaddr(inet("239.255.255.255")), 0), 1);
  EXPECT_EQ(is_multicast_addr(as_sockaddr(inet("240.0.0.1")), 0), 0);

  // sockaddr_storage is large enough for either family, so the -1 for the Unix address is not
  // caused by a lack of room. The last check does fail for room: 8 bytes cannot take 16.
  sockaddr_storage copy{};
  auto* dst = reinterpret_cast<sockaddr*>(&copy);
  EXPECT_EQ(sockcpy(dst, as_sockaddr(a)), static_cast<int>(sizeof a));
  EXPECT_EQ(sockcmp(dst, as_sockaddr(a)), 0);
  EXPECT_EQ(sockcpy(dst, unix_addr), -1);
  EXPECT_EQ(sockncpy(dst, 8, as_sockaddr(a), sizeof a), -1);
}

TEST(Addresses, LanAndInterfaceScores) {
  EXPECT_TRUE(is_lan_addr(inet("127.0.0.1")));
  EXPECT_TRUE(is_lan_addr(inet("10.1.2.3")));
  EXPECT_TRUE(is_lan_addr(inet("192.168.0.1")));
  EXPECT_FALSE(is_lan_addr(inet("172.16.0.1")));

  ifi_info ifi;
  ifi.addr = inet("192.168.1.10");
  ifi.netmask = inet("255.255.255.0");
  EXPECT_EQ(ifi_dest_match(ifi, as_sockaddr(inet("192.168.1.99"))), 5);
  EXPECT_EQ(ifi_dest_match(ifi, as_sockaddr(inet("192.168.7.1"))), 2);
  ifi.addr = inet("80.1.2.3");
  // The sums are equal leading bytes plus 2: 80.1 is shared in the first case, and nothing in the
  // second, where 81 differs from 80 at once.
  EXPECT_EQ(ifi_dest_match(ifi, as_sockaddr(inet("80.1.9.9"))), 2 + 2);
  EXPECT_EQ(ifi_dest_match(ifi, as_sockaddr(inet("81.1.2.3"))), 0 + 2);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(ifi_dest_match(ifi, reinterpret_cast<const sockaddr*>(&local)), -1);

  EXPECT_TRUE(ifaddr_match(as_sockaddr(inet("0.0.0.0")), as_sockaddr(ifi.addr)));
  EXPECT_TRUE(ifaddr_match(as_sockaddr(inet("80.1.2.3")), as_sockaddr(ifi.addr)));
  EXPECT_FALSE(ifaddr_match(as_sockaddr(inet("80.1.2.4")), as_sockaddr(ifi.addr)));
}

TEST(Findsaddr, TakesTheMostSpecificRouteThenTheMetric) {
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\n";
  const std::string lan_then_default =
      header +
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wan0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  const std::string metrics = header +
                              "slow\t0001A8C0\t00000000\t0001\t0\t0\t20\t00FFFFFF\n"
                              "fast\t0001A8C0\t00000000\t0001\t0\t0\t5\t00FFFFFF\n"
                              "wide\t0000A8C0\t00000000\t0001\t0\t0\t0\t0000FFFF\n"
                              "bad line\n";
  const struct {
    const std::string& table;
    const char* dest;
    const char* expected;  // null: no route
  } cases[] = {{lan_then_default, "192.168.1.7", "eth0"},
               {lan_then_default, "8.8.8.8", "wan0"},
               {lan_then_default, "127.0.0.1", "lo"},
               {metrics, "192.168.1.7", "fast"},
               {metrics, "192.168.2.7", "wide"},
               {metrics, "10.0.0.1", nullptr},
               {header, "127.1.2.3", "lo"}};
  // Loopback destinations give "lo" even if the table has no route for them, or has a default
  // route that would match.
  for (const auto& c : cases) {
    const auto name = findsaddr(inet(c.dest), c.table);
    EXPECT_EQ(name.value_or("none"), c.expected ? c.expected : "none") << c.dest;
  }
}

TEST(UdpBind, RandomPortIsWrittenBack) {
  sockaddr_in addr = inet("127.0.0.1");
  // Port 0 asks udp_bind to pick a port, and the pick is stored in addr, where the caller finds
  // it.
  const unique_fd sock(udp_bind(-1, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_TRUE(sock) << std::strerror(errno);
  const int port = ntohs(addr.sin_port);
  EXPECT_GE(port, 5000);
  EXPECT_EQ(bound_port(sock.get()), port);
}

TEST(UdpBind, BusyUnicastPortIsRefused) {
  sockaddr_in addr = inet("127.0.0.1");
  const unique_fd first(udp_bind(-1, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_TRUE(first);
  // The copy carries the port that the first call wrote back, so this call asks for a definite
  // port and must fail instead of moving to another one.
  sockaddr_in again = addr;
  EXPECT_EQ(udp_bind(-1, reinterpret_cast<sockaddr*>(&again), sizeof again), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(udp_bind(-1, reinterpret_cast<sockaddr*>(&local), sizeof local), -1);
}

TEST(UdpBind, MulticastSharesThePortAndJoinsTheGroup) {
  sockaddr_in group = inet("239.1.2.3", 0);
  // A free port first, so that two sockets can share it.
  sockaddr_in probe = inet("127.0.0.1");
  { const unique_fd s(udp_bind(-1, reinterpret_cast<sockaddr*>(&probe), sizeof probe)); }
  // The probing socket is closed by now, so its port is free again. Both fields are in network
  // byte order, so no conversion is needed.
  group.sin_port = probe.sin_port;
  const in_addr lo{htonl(INADDR_LOOPBACK)};
  // Exclusive sharing is asked for in both calls, yet the second one succeeds too: a multicast
  // address shares its port regardless. The last argument joins the group on loopback.
  const unique_fd a(
      udp_bind(-1, reinterpret_cast<sockaddr*>(&group), sizeof group, port_sharing::exclusive, lo));
  ASSERT_TRUE(a) << std::strerror(errno);
  const unique_fd b(
      udp_bind(-1, reinterpret_cast<sockaddr*>(&group), sizeof group, port_sharing::exclusive, lo));
  ASSERT_TRUE(b) << std::strerror(errno);

  sockaddr_in own{};
  socklen_t len = sizeof own;
  getsockname(a.get(), reinterpret_cast<sockaddr*>(&own), &len);
  EXPECT_EQ(text_of(own), text_of(inet("0.0.0.0", ntohs(probe.sin_port))));

  // The table has to be read while the sockets are open, because closing them leaves the group.
  // 239 is EF, and the bytes appear in reverse on a little-endian machine.
  std::ifstream igmp("/proc/net/igmp");
  const std::string table((std::istreambuf_iterator<char>(igmp)), {});
  EXPECT_NE(table.find("030201EF"), std::string::npos);  // 239.1.2.3 as the kernel prints it
}

TEST(UnixSockets, ListenReplacesOnlyAnOldSocketAndRefusesLongPaths) {
  TempDir dir;
  const std::string path = dir.path() + "/ctl";
  {
    // The inner block closes the stream, so "notes" is on disk before unix_listen meets the path.
    // Reading back the 'n' shows that the file was neither removed nor emptied.
    std::ofstream kept(path);
    kept << "notes";
  }
  EXPECT_EQ(unix_listen(-1, path), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_EQ(std::ifstream(path).get(), 'n');  // the file is still there, whole

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The temporary unique_fd closes the listener at the end of this statement. What remains is a
  // socket file nobody listens on, which the next call has to replace for its bind to succeed.
  ASSERT_GE(unique_fd(unix_listen(-1, path)).get(), 0);  // its socket file stays behind
  const unique_fd server(unix_listen(-1, path));
  ASSERT_TRUE(server) << std::strerror(errno);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // No accept is needed: the kernel completes the connection while it waits in the listener's
  // queue.
  const unique_fd client(unix_connect(-1, path));
  EXPECT_TRUE(client) << std::strerror(errno);

  // A Unix socket path holds 108 bytes on Linux including the terminator, so 107 characters is the
  // longest. The directory has 20, so 86 x's follow the slash: 20 + 1 + 86 = 107. One more must be
  // refused rather than cut, since a cut path would name another file.
  const std::string longest = dir.path() + "/" + std::string(107 - dir.path().size() - 1, 'x');
  const unique_fd fits(unix_listen(-1, longest));
  EXPECT_TRUE(fits) << std::strerror(errno);
  EXPECT_EQ(unix_listen(-1, longest + "y"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(unix_connect(-1, longest + "y"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(CtlMsg, PassesADescriptorWithNameAndData) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const unique_fd left(pair[0]), right(pair[1]);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const unique_fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  const std::uint8_t data[] = {1, 2, 3};
  const int fds[] = {write_end.get()};
  // The count covers the 4 bytes sent for the name "rtp" and the 3 of data. The descriptor travels
  // as ancillary data and is not counted.
  ASSERT_EQ(send_ctlmsg(left.get(), "rtp", fds, data), 4 + 3);
  ctl_msg got;
  ASSERT_EQ(recv_ctlmsg(right.get(), got), 4 + 3);
  EXPECT_EQ(got.name, "rtp");
  EXPECT_EQ(got.data, (std::vector<std::uint8_t>{1, 2, 3}));
  ASSERT_EQ(got.fds.size(), 1u);
  ASSERT_EQ(write(got.fds[0].get(), "x", 1), 1);  // the passed descriptor reaches the pipe
  char c = 0;
  EXPECT_EQ(read(read_end.get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');

  // A vanished peer is an error, not SIGPIPE.
  unique_fd gone(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0 ? pair[0] : -1);
  // No unique_fd owns this end, so it is closed by hand. The earlier pair is not affected by the
  // reuse of the array, as left and right hold those descriptors.
  close(pair[1]);
  EXPECT_EQ(send_ctlmsg(gone.get(), "x", {}, data), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(Interfaces, LoopbackIsListedOnlyWhenAsked) {
  sockaddr_in addr = inet("127.0.0.1");
  const unique_fd sock(udp_bind(-1, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_TRUE(sock);
  EXPECT_TRUE(get_ifi_info(sock.get(), 0).empty());  // bound to 127.0.0.1: only lo matches
  // The loopback flag brings lo into the list. The size of 1 also shows that the socket's bound
  // address keeps the other interfaces out.
  const auto list = get_ifi_info(sock.get(), ifi::loopback | ifi::netmask | ifi::broadcast);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "lo");
  EXPECT_TRUE(list[0].flags & IFF_LOOPBACK);
  EXPECT_EQ(text_of(list[0].addr), text_of(addr));  // carries the socket's port
  ASSERT_TRUE(list[0].netmask);
  EXPECT_EQ(text_of(*list[0].netmask), "255.0.0.0");
  // Only the start is compared, because the flags after UP can differ between systems.
  EXPECT_EQ(format_ifi_info(list[0]).substr(0, 8), "lo: < UP");

  const auto lo = getifaddr("lo");
  ASSERT_TRUE(lo);
  EXPECT_EQ(text_of(*lo), "127.0.0.1");
  // IFNAMSIZ counts the terminator, so a name of that many characters is one too long and must
  // give no address.
  EXPECT_FALSE(getifaddr(std::string(IFNAMSIZ, 'x')));

  const auto chosen = ifi_select(sock.get(), as_sockaddr(inet("127.0.0.1")));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "lo");
  sockaddr_in out{};
  ASSERT_EQ(getsockifaddr(sock.get(), out), 0);
  EXPECT_EQ(text_of(out), text_of(addr));
}

TEST(Broadcast, TargetsOnlyInterfacesWithABroadcastAddress) {
  ifi_info lan, lo, p2p, down;
  // Only lan passes: lo has a broadcast address but lacks the IFF_BROADCAST flag, p2p has neither,
  // and down has both but is not up.
  lan.flags = IFF_UP | IFF_BROADCAST;
  lan.broadaddr = inet("192.168.1.255");
  lo.flags = IFF_UP | IFF_LOOPBACK;
  lo.broadaddr = inet("127.255.255.255");
  p2p.flags = IFF_UP | IFF_POINTOPOINT;
  down.flags = IFF_BROADCAST;
  down.broadaddr = inet("10.255.255.255");
  const ifi_info list[] = {lan, lo, p2p, down};
  const auto targets = broadcast_targets(list, 45001);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(text_of(targets[0]), "192.168.1.255:45001");
}

TEST(LocalAddress, WithoutARouteTheFirstInterfaceUpServesLoopbackLast) {
  ifi_info lo, down, lan, wan;
  lo.flags = IFF_UP | IFF_LOOPBACK;
  lo.addr = inet("127.0.0.1");
  down.flags = IFF_BROADCAST;
  down.addr = inet("10.0.0.1");
  lan.flags = IFF_UP | IFF_BROADCAST;
  lan.addr = inet("192.168.1.2");
  wan.flags = IFF_UP;
  wan.addr = inet("203.0.113.9");
  // In the first row lo stands first and down second, yet lan is chosen: loopback serves only when
  // nothing else is up, and an interface that is down never does. Between lan and wan the order of
  // the list decides.
  const struct {
    std::vector<ifi_info> list;
    const char* chosen;  // null: none
  } cases[] = {
      {{lo, down, lan, wan}, "192.168.1.2"},
      {{lo, down}, "127.0.0.1"},
      {{down}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    const ifi_info* first = first_up_interface(c.list);
    ASSERT_EQ(first != nullptr, c.chosen != nullptr) << c.list.size();
    if (first) {
      EXPECT_EQ(text_of(first->addr), c.chosen);
    }
  }
}

TEST(Tcp, ListenConnectAndWait) {
  sockaddr_in addr = inet("127.0.0.1");
  // Port 0: the system picks a port that is free for TCP, which one free for UDP need not be.
  const unique_fd server(tcp_listen(-1, as_sockaddr(addr), sizeof addr));
  ASSERT_TRUE(server) << std::strerror(errno);
  socklen_t length = sizeof addr;
  // Replaces port 0 in addr with the port the system picked, which the client needs in order to
  // connect.
  ASSERT_EQ(::getsockname(server.get(), reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const unique_fd client(tcp_connect(-1, as_sockaddr(addr), sizeof addr));
  ASSERT_TRUE(client) << std::strerror(errno);
  EXPECT_EQ(getsockerr(client.get()), 0);
  // The connection waiting to be accepted makes the listener readable at once; the second is only
  // an upper limit. The client has been sent nothing, so a wait of 0 ms returns 0.
  EXPECT_EQ(wait_socket(server.get(), POLLIN, std::chrono::milliseconds(1000)), POLLIN);
  EXPECT_EQ(wait_socket(client.get(), POLLIN, std::chrono::milliseconds(0)), 0);
  EXPECT_EQ(tcp_connect(-1, as_sockaddr(addr), 8), -1);
}

// The lowest free descriptor: the one a socket leaked by a failed call would hold.
int lowest_free_fd() {
  // dup returns the lowest unused number, and closing it leaves the table as it was. If the number
  // differs before and after a failed call, that call left a descriptor open.
  const int fd = ::dup(STDERR_FILENO);
  ::close(fd);
  return fd;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(SocketWrappers, WorkOnAGivenSocketAndCloseOnlyTheOnesTheyMade) {
  sockaddr_in addr = inet("127.0.0.1");
  { const unique_fd s(udp_bind(-1, reinterpret_cast<sockaddr*>(&addr), sizeof addr)); }
  // Taken after the UDP socket above is closed; otherwise the number it held would be missing from
  // the count.
  const int free_fd = lowest_free_fd();

  // Nothing listens yet: a socket made for the attempt is closed again, a given one is kept.
  EXPECT_EQ(tcp_connect(-1, as_sockaddr(addr), sizeof addr), -1);
  EXPECT_EQ(lowest_free_fd(), free_fd);
  const unique_fd given_tcp(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(tcp_connect(given_tcp.get(), as_sockaddr(addr), sizeof addr), -1);
  EXPECT_TRUE(is_open(given_tcp.get()));

  const unique_fd server(::socket(AF_INET, SOCK_STREAM, 0));
  // The call returns the given descriptor itself. Wrapping that result in a second unique_fd would
  // close the same number twice.
  ASSERT_EQ(tcp_listen(server.get(), as_sockaddr(addr), sizeof addr), server.get());
  // A new reading is needed here, since given_tcp and server have taken numbers since the first
  // one.
  const int before_listen = lowest_free_fd();
  EXPECT_EQ(tcp_listen(-1, as_sockaddr(addr), sizeof addr), -1);  // the port is taken
  EXPECT_EQ(lowest_free_fd(), before_listen);
  // 0 is no socket for the IPv4 wrappers: they make their own rather than use standard input.
  const unique_fd client(tcp_connect(0, as_sockaddr(addr), sizeof addr));
  EXPECT_GT(client.get(), 0);

  sockaddr_in any = inet("127.0.0.1");
  const unique_fd given_udp(::socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(udp_bind(given_udp.get(), reinterpret_cast<sockaddr*>(&any), sizeof any),
            given_udp.get());

  TempDir dir;
  const unique_fd given_unix(::socket(AF_UNIX, SOCK_STREAM, 0));
  // Nothing exists at this path, so the connection fails, and the caller's socket has to stay
  // open. The same attempt with -1 must close the socket it made.
  EXPECT_EQ(unix_connect(given_unix.get(), dir.path() + "/none"), -1);
  EXPECT_TRUE(is_open(given_unix.get()));
  const int before_unix = lowest_free_fd();
  EXPECT_EQ(unix_connect(-1, dir.path() + "/none"), -1);
  EXPECT_EQ(lowest_free_fd(), before_unix);
}

}  // namespace
}  // namespace framework
