/*
 * Keeps a pool of socket pairs that have asked a STUN server for their mapped address, and lends
 * one pair to each transport that opens. rtpstun_init_server must run first, as the binding
 * exchange copies the server address; then rtpstun_session_manager_init fills the pool, and only
 * then can open succeed. While a session rests, pool_read takes the server's answers; while it is
 * lent, the transport works on duplicates of the same sockets. A routable peer starts a probe
 * timer, media is held back during its first ticks, and close returns the session.
 */
#include "voxd/transports/stun_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "framework/addresses.h"
#include "framework/options.h"
#include "platform/unique_fd.h"

namespace voxd {

namespace {

using namespace std::chrono_literals;

constexpr int rtp_index = 0;
constexpr int rtcp_index = 1;
constexpr int port_attempts = 10;
constexpr int lowest_port = 5000;
constexpr int binding_attempts = 10;
constexpr auto binding_wait = 300ms;
constexpr std::chrono::milliseconds refresh_interval{30000};
constexpr std::chrono::milliseconds probe_interval{50};
constexpr int probe_ttl = 3;      // sent with TTL 4: far enough to open our NAT, no further
constexpr int last_probe = 40;    // 41 probes
constexpr int quiet_probes = 30;  // media waits while the first 30 go out
constexpr int hostname_attempts = 10;
constexpr std::size_t datagram_buffer = 2048;
constexpr int repeat_forever = 0;

// Sessions live behind unique_ptr so that their addresses stay fixed: idle, the timers and the
// socket watches all hold raw pointers into them.
struct stun_pool {
  std::vector<std::unique_ptr<stun_session>> all;
  std::deque<stun_session*> idle;            // the head is handed out first
  std::vector<platform::unique_fd> sockets;  // every session's pair, for the program's life
};

sockaddr_in g_server{};
std::unique_ptr<stun_pool> g_pool;

bool same_host(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Answers to refresh requests while the session rests in the pool.
void pool_read(void* obj, int, int fd) {
  auto& h = *static_cast<stun_handler*>(obj);
  std::array<std::uint8_t, datagram_buffer> buffer{};
  sockaddr_in source{};
  socklen_t length = sizeof source;
  const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &length);
  if (got <= 0) return;
  take_bindingresp(h, std::span(buffer).first(static_cast<std::size_t>(got)), source);
}

void watch_in_pool(stun_session& s) {
  for (int i = 0; i < 2; ++i)
    s.pool_watch[i] =
        framework::sock_watch(s.handler[i].udp_socket, POLLIN, &s.handler[i], pool_read);
}

// Runs whether the session rests or is lent, as open and close leave the refresh timers alone.
// During a call the answers come in through recv_on instead of pool_read.
void refresh(void* arg) { send_bindingreq(*static_cast<stun_handler*>(arg)); }

// Up to ten requests 300 ms apart; datagrams that are not our answer do not earn a new request,
// but they do not stretch the wait either.
void binding_exchange(stun_handler& h) {
  set_stun_servaddr(h, g_server, nullptr);
  for (int attempt = 0; attempt < binding_attempts; ++attempt) {
    send_bindingreq(h);
    // The tenth request is sent without a wait, so a silent server costs 9 × 300 ms = 2.7 s per
    // socket; a late answer is left for pool_read.
    if (attempt == binding_attempts - 1) return;
    const auto until = std::chrono::steady_clock::now() + binding_wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{h.udp_socket, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      if (recv_bindingresp(h) > 0) return;
    }
  }
}

// Sends one probe per 50 ms tick and ends itself. The count is tested before the send, so counts 0
// to 40 give 41 probes in about 2 s and the next tick stops the timer.
template <int index>
void probe_tick(void* arg) {
  auto& s = *static_cast<stun_session*>(arg);
  if (s.user == nullptr || s.probe_count[index] > last_probe) {
    framework::stop_timer(*s.probe[index]);
    s.probing[index] = false;
    return;
  }
  ++s.probe_count[index];
  const sockaddr_in& to = s.user->remote(index);
  stun_trysend(s.handler[index].udp_socket, probe_ttl, to, sizeof to, 1);
}

// Null when a socket cannot be made or ten port pairs are refused. A silent server is no failure:
// the mapped address then stays zero until a refresh is answered.
std::unique_ptr<stun_session> rtpstun_session_create(stun_pool& pool) {
  platform::unique_fd sockets[2];
  bool bound = false;
  for (int attempt = 0; attempt < port_attempts && !bound; ++attempt) {
    int port = std::rand() & 0xffff;
    // Moves low ports up and rounds to even: 4999 becomes 9999, then 9998. The largest draw,
    // 65535, becomes 65534, so RTCP's port + 1 still fits.
    if (port <= lowest_port - 1) port += lowest_port;
    port &= ~1;
    for (int i = 0; i < 2; ++i) {
      // New sockets for each attempt, because one whose partner failed to bind is already tied to
      // its port; the assignment closes the old one.
      sockets[i] = platform::unique_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!sockets[i]) return nullptr;
    }
    bound = true;
    for (int i = 0; i < 2 && bound; ++i) {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port + i));
      bound = ::bind(sockets[i].get(), reinterpret_cast<const sockaddr*>(&address),
                     sizeof address) == 0;
    }
  }
  if (!bound) return nullptr;
  auto s = std::make_unique<stun_session>();
  for (int i = 0; i < 2; ++i) {
    stun_handler_init(s->handler[i]);
    set_udp_socket(s->handler[i], sockets[i].get());
  }
  for (int i = 0; i < 2; ++i) binding_exchange(s->handler[i]);
  for (int i = 0; i < 2; ++i) {
    s->refresh[i] = framework::create_timer(refresh_interval, &s->handler[i], refresh);
    framework::start_timer(*s->refresh[i], repeat_forever);
    (void)::fcntl(sockets[i].get(), F_SETFL, ::fcntl(sockets[i].get(), F_GETFL) | O_NONBLOCK);
  }
  std::fprintf(stderr, "%s:%d  create rtpsock:%d rtcpsock:%d \n", __func__, __LINE__,
               sockets[0].get(), sockets[1].get());
  for (auto& fd : sockets) pool.sockets.push_back(std::move(fd));
  return s;
}

}  // namespace

stun_session::~stun_session() = default;

int rtpstun_init_server() {
  const auto option = framework::app_getopt("stun-server");
  if (!option || option->empty()) return -1;
  const std::string text(*option);
  const auto colon = text.find(':');
  const std::string host = text.substr(0, colon);
  const int port = framework::app_address_port("stun-server", text, common::stun_default_port);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_aton(host.c_str(), &server.sin_addr) == 0) {
    std::optional<sockaddr_in> found;
    for (int attempt = 0; attempt < hostname_attempts && !found; ++attempt)
      found = framework::gethostaddr(host);
    if (!found || found->sin_family != AF_INET) return -1;
    server.sin_addr = found->sin_addr;
  }
  g_server = server;
  return 0;
}

const sockaddr_in& rtpstun_server_addr() { return g_server; }

// If one session fails, those made before it stay in the idle list although the result is -1.
int rtpstun_session_manager_init(int count) {
  g_pool = std::make_unique<stun_pool>();
  for (int i = 0; i < count; ++i) {
    auto s = rtpstun_session_create(*g_pool);
    if (!s) return -1;
    watch_in_pool(*s);
    g_pool->idle.push_front(s.get());
    g_pool->all.push_back(std::move(s));
  }
  return 0;
}

std::size_t rtpstun_idle_sessions() { return g_pool ? g_pool->idle.size() : 0; }

std::unique_ptr<rtp_transport> create_rtpstun_transport(std::uint16_t, std::uint16_t) {
  return std::make_unique<rtpstun_transport>();
}

rtpstun_transport::~rtpstun_transport() {
  if (session_ != nullptr) close();
}

int rtpstun_transport::open(std::uint32_t) {
  if (!g_pool) return -EAGAIN;
  // Tested before the close below, so a refused reopen keeps the session already held. Otherwise
  // close puts that session at the head and the next lines take the same one again.
  if (g_pool->idle.empty()) return -EBUSY;
  if (session_ != nullptr) close();
  stun_session& s = *g_pool->idle.front();
  g_pool->idle.pop_front();
  // The watches must end first: duplicates share one receive queue, and pool_read would swallow
  // the peer's media.
  s.pool_watch = {};
  s.user = this;
  session_ = &s;
  peer_.restart();
  // The pool keeps its sockets; the transport works on duplicates it may close.
  rtp_socket_ = platform::unique_fd(::fcntl(s.handler[rtp_index].udp_socket, F_DUPFD_CLOEXEC, 0));
  rtcp_socket_ = platform::unique_fd(::fcntl(s.handler[rtcp_index].udp_socket, F_DUPFD_CLOEXEC, 0));
  rtp_set_sock_priority(rtp_socket_.get());
  rtp_set_sock_priority(rtcp_socket_.get());
  // The mapped addresses become the local ones. With no answer so far their family is 0, and
  // get_local_addr reports -EAGAIN.
  get_nat_addr(s.handler[rtp_index], local_rtp_, nullptr);
  get_nat_addr(s.handler[rtcp_index], local_rtcp_, nullptr);
  // A peer set before open was only stored, as there was no session to probe with; setting it
  // again starts the probing.
  if (remote_rtp_.sin_family != 0 || remote_rtcp_.sin_family != 0) {
    const sockaddr_in rtp = remote_rtp_;
    const sockaddr_in rtcp = remote_rtcp_;
    set_remote_addr(rtp.sin_family != 0 ? &rtp : nullptr, rtcp.sin_family != 0 ? &rtcp : nullptr);
  }
  return 0;
}

void rtpstun_transport::stop_probing(int index) {
  if (session_ == nullptr) return;
  if (session_->probe[index]) framework::stop_timer(*session_->probe[index]);
  session_->probing[index] = false;
}

// Needs a session, which set_remote_addr checks. During probing a new peer address only sets the
// count back, say from 25 to 0: another 41 probes go out and media waits through 30 of them.
void rtpstun_transport::start_probing(int index) {
  stun_session& s = *session_;
  if (s.probing[index]) {
    s.probe_count[index] = 0;
    return;
  }
  if (!s.probe[index]) {
    // Made once per session and kept for later holders: its argument is the session, and
    // probe_tick finds the current transport through user.
    s.probe[index] = framework::_create_timer(
        framework::timer_ms(probe_interval), &s,
        index == rtp_index ? probe_tick<rtp_index> : probe_tick<rtcp_index>,
        index == rtp_index ? "send_trysend_rtp" : "send_trysend_rtcp");
    // Without a timer probing stays false, so send_on lets the media go at once instead of holding
    // it for good.
    if (!s.probe[index]) return;
  }
  s.probe_count[index] = 0;
  s.probing[index] = true;
  framework::start_timer(*s.probe[index], repeat_forever);
}

void rtpstun_transport::give_back() {
  if (session_ == nullptr) return;
  stun_session& s = *session_;
  s.user = nullptr;
  watch_in_pool(s);
  g_pool->idle.push_front(&s);
  session_ = nullptr;
}

// The order matters: probing stops while session_ is still set, the base closes the duplicates and
// their watches, and only then does the pool watch its own sockets again.
int rtpstun_transport::close() {
  if (session_ != nullptr) {
    for (const int index : {rtp_index, rtcp_index}) {
      stop_probing(index);  // the flags too: a later holder must not stay silent
      session_->probe_count[index] = 0;
    }
  }
  rtpudp_transport::close();
  give_back();
  return 0;
}

int rtpstun_transport::set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) {
  if (const int result = rtpudp_transport::set_remote_addr(rtp, rtcp); result < 0) return result;
  if (session_ == nullptr || rtp_socket_.get() <= 0 || rtcp_socket_.get() <= 0) return 0;
  // A peer that is no peer (0.0.0.0) or on this host is reached by our own address; a routable
  // one by the mapped address, through a mapping that probing opens. The mapped address comes
  // back with the routable peer, so a call held with 0.0.0.0 announces it again when retrieved.
  const auto own_address = [](int fd, sockaddr_in& out) {
    socklen_t length = sizeof out;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&out), &length);
  };
  for (const auto& [given, index] : {std::pair{rtp, rtp_index}, std::pair{rtcp, rtcp_index}}) {
    if (given == nullptr) continue;
    if (given->sin_addr.s_addr == htonl(INADDR_ANY) ||
        given->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      own_address(rtp_socket_.get(), local_rtp_);
      own_address(rtcp_socket_.get(), local_rtcp_);
    } else {
      get_nat_addr(session_->handler[rtp_index], local_rtp_, nullptr);
      get_nat_addr(session_->handler[rtcp_index], local_rtcp_, nullptr);
      start_probing(index);
    }
  }
  return 0;
}

// Early in the probing the packet is dropped, not queued, and 0 is returned: at count 29 it is
// dropped, at 30 it goes out beside the remaining probes.
int rtpstun_transport::send_on(int index, std::span<const std::uint8_t> packet) {
  if (session_ != nullptr && session_->probing[index] &&
      session_->probe_count[index] < quiet_probes)
    return 0;
  const int fd = index == rtp_index ? rtp_socket_.get() : rtcp_socket_.get();
  const sockaddr_in& to = index == rtp_index ? remote_rtp_ : remote_rtcp_;
  const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent < 0 ? -errno : static_cast<int>(sent);
}

int rtpstun_transport::recv_on(int index, std::span<std::uint8_t> buffer) {
  const int fd = index == rtp_index ? rtp_socket_.get() : rtcp_socket_.get();
  if (fd < 0) return 0;
  sockaddr_in source{};
  socklen_t length = sizeof source;
  const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&source), &length);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -errno;
  // Media follows the peer's source address: behind its own NAT it may differ from its SDP. So
  // the first source latches, and strangers neither take its place nor stop the probing.
  if (!same_host(source, g_server)) {
    // RTP asks for the latch whatever the mode, unlike rtpudp_transport::recv_rtp. The server's
    // datagrams skip this block, so a refresh answer cannot become the peer.
    if (!(index == rtp_index ? take_rtp_from(source, true) : take_rtcp_from(source))) return -1;
    // The peer has been heard, so the probes end, and with them the wait that send_on imposes on
    // media.
    stop_probing(index);
  }
  return static_cast<int>(got);
}

int rtpstun_transport::send_rtp(std::span<const std::uint8_t> packet) {
  return send_on(rtp_index, packet);
}
int rtpstun_transport::send_rtcp(std::span<const std::uint8_t> packet) {
  return send_on(rtcp_index, packet);
}
int rtpstun_transport::recv_rtp(std::span<std::uint8_t> buffer) {
  return recv_on(rtp_index, buffer);
}
int rtpstun_transport::recv_rtcp(std::span<std::uint8_t> buffer) {
  return recv_on(rtcp_index, buffer);
}

}  // namespace voxd
