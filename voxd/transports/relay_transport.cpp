/*
 * Maintains the pool of relay sessions and the transport that borrows one for each open.
 * session_init starts two relays, each ready callback raises the state by one, and at
 * rtprelay_idle the session can be allocated, or goes back to its holder if it has one. A failure
 * closes both relays and starts a timer that runs session_init again. The transport works on
 * duplicates of the session's sockets, so closing it leaves the relays established for the next
 * user. Callbacks and timers keep pointers to sessions, which the list holds at fixed addresses.
 */
#include "voxd/transports/relay_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>

namespace voxd {

namespace {

constexpr int lowest_port = 2000;
constexpr std::chrono::milliseconds retry_pause{4000};
constexpr int max_errors = 50;
constexpr std::size_t drain_buffer = 1024;
constexpr int once = 1;
constexpr int exit_too_many_errors = -1;

// Newest first: allocation takes the most recently created idle session.
std::unique_ptr<std::list<rtprelay_session>> g_sessions;

void session_init(rtprelay_session& s);

// Reads one datagram into a local buffer and drops it, so an idle session's socket does not fill
// up with stale packets.
void drain(void* obj, int, int fd) {
  auto& r = *static_cast<relay*>(obj);
  std::array<std::uint8_t, drain_buffer> buffer{};
  (void)fd;
  relay_recv(r, buffer, MSG_DONTWAIT);  // also answers the relay's keepalives
}

void watch_drains(rtprelay_session& s) {
  if (s.rtp)
    s.drain[0] = framework::sock_watch(relay_socket_no(*s.rtp), POLLIN, s.rtp.get(), drain);
  if (s.rtcp)
    s.drain[1] = framework::sock_watch(relay_socket_no(*s.rtcp), POLLIN, s.rtcp.get(), drain);
}

// The drain watches go first, because they hold the relay pointers and descriptors that the next
// two lines close.
void close_relays(rtprelay_session& s) {
  s.drain = {};
  relay_close(std::move(s.rtp));
  relay_close(std::move(s.rtcp));
  s.state = rtprelay_setting_up;
}

void retry(void* arg) { session_init(*static_cast<rtprelay_session*>(arg)); }

// Every failure, also one of the set-up itself, counts and is retried.
void session_failed(rtprelay_session& s) {
  close_relays(s);
  // The count is tested before it grows and returns to 0 once both relays are ready. Failures 1 to
  // 51 in a row are therefore retried, and the 52nd finds 51 and ends the program.
  if (s.error_count > max_errors) {
    std::fputs("rtprelay: too many errors, exit!\n", stdout);
    std::fflush(stdout);
    std::exit(exit_too_many_errors);
  }
  ++s.error_count;
  if (!s.retry)
    s.retry = framework::_create_timer(framework::timer_ms(retry_pause), &s, retry,
                                       "rtprelay_session_retry");
  if (s.retry) {
    // Stopping first leaves one run outstanding, even if the session fails again before the timer
    // fires.
    framework::stop_timer(*s.retry);
    framework::start_timer(*s.retry, once);
  }
}

void on_error(void* arg, int events, int) {
  if ((events & relay_ev_error) == 0) return;
  session_failed(*static_cast<rtprelay_session*>(arg));
}

void on_ready(rtprelay_session& s, relay& r, relay_callback self) {
  // The ready callback is cancelled at once, since a relay that stays writable would otherwise
  // raise the state a second time and make the session idle with one relay missing.
  relay_async_cancel_select(r, &s, self);
  ++s.state;
  if (s.state != rtprelay_idle) return;
  s.error_count = 0;
  if (s.holder != nullptr) {
    // Rebuilt while a call holds it: it stays that call's, with the new sockets.
    s.state = rtprelay_in_use;
    // The holder still has duplicates of the closed sockets, so it must replace them before it can
    // use the new relays. No drain is set here, as it would take the call's packets.
    s.holder->take_sockets();
    return;
  }
  watch_drains(s);
}

void on_rtp_ready(void* arg, int events, int) {
  // A failure is left to on_error, which is registered for the same relay; counting it here would
  // treat a broken relay as ready.
  if ((events & relay_ev_error) != 0) return;
  auto& s = *static_cast<rtprelay_session*>(arg);
  if (s.rtp) on_ready(s, *s.rtp, on_rtp_ready);
}

void on_rtcp_ready(void* arg, int events, int) {
  if ((events & relay_ev_error) != 0) return;
  auto& s = *static_cast<rtprelay_session*>(arg);
  if (s.rtcp) on_ready(s, *s.rtcp, on_rtcp_ready);
}

relay_ptr start_relay(rtprelay_session& s, int port, relay_callback ready) {
  auto r = relay_socket(AF_INET, SOCK_DGRAM, 0);
  if (!r) return nullptr;
  // Asynchronous mode is set before the bind, so the exchange with the relay server does not block
  // the loop. EINPROGRESS from the bind is then a normal start, and the ready callback reports the
  // end.
  relay_setopt(*r, relay_opt_async, 1);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<std::uint16_t>(port));
  if (relay_bind(*r, any, sizeof any) != 0 && relay_get_last_error(*r) != EINPROGRESS) {
    relay_close(std::move(r));
    return nullptr;
  }
  relay_async_select(*r, relay_ev_error, &s, on_error);
  relay_async_select(*r, relay_ev_writable, &s, ready);
  return r;
}

void session_init(rtprelay_session& s) {
  s.state = rtprelay_setting_up;
  // The mask keeps the port even, with its odd neighbour for RTCP. A random 1235 becomes 1234,
  // which is below 2000 and so becomes 3234, with RTCP on 3235. The highest pair is 65534 and
  // 65535. Each retry draws a new pair.
  int port = std::rand() & 0xfffe;
  if (port < lowest_port) port += lowest_port;
  s.rtp_port = port;
  s.rtcp_port = port + 1;
  s.rtp = start_relay(s, s.rtp_port, on_rtp_ready);
  if (s.rtp) s.rtcp = start_relay(s, s.rtcp_port, on_rtcp_ready);
  // If the RTP relay did not start, the RTCP one was not tried; either case goes through the same
  // counting and retry as a later failure.
  if (!s.rtp || !s.rtcp) session_failed(s);
}

// The duplicate has its own descriptor number but shares the open socket, so O_NONBLOCK set here
// also applies to the session's descriptor.
int dup_socket(relay& r) {
  const int fd = ::fcntl(relay_socket_no(r), F_DUPFD_CLOEXEC, 0);
  if (fd >= 0) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

bool is_loopback(const sockaddr_in& a) { return a.sin_addr.s_addr == htonl(INADDR_LOOPBACK); }

}  // namespace

// Returns before the sessions are usable: they become idle later, from the loop, and a failed
// set-up is retried rather than reported.
int rtprelay_session_manager_init(int count) {
  g_sessions = std::make_unique<std::list<rtprelay_session>>();
  for (int i = 0; i < count; ++i) session_init(g_sessions->emplace_front());
  return 0;
}

rtprelay_session* rtprelay_session_manager_alloc() {
  if (!g_sessions) return nullptr;
  for (auto& s : *g_sessions) {
    if (s.state != rtprelay_idle) continue;
    // Draining must stop before the session is handed over, or it would compete with the transport
    // for packets.
    s.drain = {};
    s.state = rtprelay_in_use;
    return &s;
  }
  return nullptr;
}

void rtprelay_session_manager_free(rtprelay_session& s) {
  // Clearing the holder first matters for a session under rebuild: on_ready then leaves it idle
  // instead of calling a transport that has let go of it.
  s.holder = nullptr;
  if (s.state != rtprelay_in_use) return;  // failed while in use: its rebuild makes it idle
  s.state = rtprelay_idle;
  watch_drains(s);
}

std::size_t rtprelay_session_count(int state) {
  if (!g_sessions) return 0;
  std::size_t n = 0;
  for (const auto& s : *g_sessions) n += s.state == state ? 1 : 0;
  return n;
}

std::unique_ptr<rtp_transport> create_rtprelay_transport(std::uint16_t, std::uint16_t) {
  return std::make_unique<rtprelay_transport>();
}

rtprelay_transport::~rtprelay_transport() {
  if (session_ != nullptr) rtprelay_session_manager_free(*session_);
  session_ = nullptr;
}

// Runs both on open and after a rebuild. It calls the base class's close by name, because the
// override would give the session back to the pool. That close clears the callbacks, so they are
// copied first and restored before watch registers the new descriptors.
void rtprelay_transport::take_sockets() {
  if (session_ == nullptr || !session_->rtp || !session_->rtcp) return;
  const auto kept = callbacks_;
  rtpudp_transport::close();
  rtp_socket_ = platform::unique_fd(dup_socket(*session_->rtp));
  rtcp_socket_ = platform::unique_fd(dup_socket(*session_->rtcp));
  rtp_set_sock_priority(rtp_socket_.get());
  rtp_set_sock_priority(rtcp_socket_.get());
  relay_getsockname(*session_->rtp, local_rtp_, sizeof local_rtp_);
  relay_getsockname(*session_->rtcp, local_rtcp_, sizeof local_rtcp_);
  callbacks_ = kept;
  watch(0);
  watch(1);
}

int rtprelay_transport::open(std::uint32_t mode) {
  // -EAGAIN means there is no pool, -EBUSY that no session is idle right now; neither waits.
  if (!g_sessions) return -EAGAIN;
  if (session_ != nullptr) close();
  rtprelay_session* s = rtprelay_session_manager_alloc();
  if (s == nullptr) return -EBUSY;
  session_ = s;
  // The holder is set at once, so that a failure from here on leads back to this transport when
  // the rebuild finishes.
  s->holder = this;
  mode_ = mode;
  peer_.restart();
  take_sockets();
  return 0;
}

int rtprelay_transport::close() {
  if (session_ != nullptr) rtprelay_session_manager_free(*session_);
  session_ = nullptr;
  return rtpudp_transport::close();
}

int rtprelay_transport::set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) {
  // The base class checks the addresses first; if it refuses them, the loopback flags stay in step
  // with the old ones.
  if (const int result = rtpudp_transport::set_remote_addr(rtp, rtcp); result < 0) return result;
  if (rtp != nullptr) rtp_loopback_ = is_loopback(*rtp);
  if (rtcp != nullptr) rtcp_loopback_ = is_loopback(*rtcp);
  return 0;
}

int rtprelay_transport::send_on(relay* r, int fd, bool loopback, const sockaddr_in& to,
                                std::span<const std::uint8_t> packet) {
  if (loopback) {
    const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return sent < 0 ? -errno : static_cast<int>(sent);
  }
  // A session being rebuilt has no relay to send through.
  if (r == nullptr || session_ == nullptr || session_->state != rtprelay_in_use) return -ENOTCONN;
  return relay_sendto(*r, packet, 0, &to, sizeof to);
}

int rtprelay_transport::send_rtp(std::span<const std::uint8_t> packet) {
  return send_on(session_ != nullptr ? session_->rtp.get() : nullptr, rtp_socket_.get(),
                 rtp_loopback_, remote_rtp_, packet);
}

int rtprelay_transport::send_rtcp(std::span<const std::uint8_t> packet) {
  return send_on(session_ != nullptr ? session_->rtcp.get() : nullptr, rtcp_socket_.get(),
                 rtcp_loopback_, remote_rtcp_, packet);
}

// Mirrors send_on: the loopback flag decides between a plain read and one through the relay, which
// fills in the source. During a rebuild got stays -1, as if nothing had arrived.
int rtprelay_transport::recv_rtp(std::span<std::uint8_t> buffer) {
  sockaddr_in source{};
  socklen_t length = sizeof source;
  int got = -1;
  if (rtp_loopback_) {
    const ssize_t n = ::recvfrom(rtp_socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &length);
    got = n < 0 ? -1 : static_cast<int>(n);
  } else if (session_ != nullptr && session_->rtp && session_->state == rtprelay_in_use) {
    got = relay_recvfrom(*session_->rtp, buffer, MSG_DONTWAIT, &source, &length);
  }
  // The source is judged after either path, so a stranger's datagram is consumed but reported as
  // -1. RTCP below has no symmetric mode to pass on.
  if (got < 0 || !take_rtp_from(source, (mode_ & transport_symmetric) != 0)) return -1;
  return got;
}

int rtprelay_transport::recv_rtcp(std::span<std::uint8_t> buffer) {
  sockaddr_in source{};
  socklen_t length = sizeof source;
  int got = -1;
  if (rtcp_loopback_) {
    const ssize_t n = ::recvfrom(rtcp_socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&source), &length);
    got = n < 0 ? -1 : static_cast<int>(n);
  } else if (session_ != nullptr && session_->rtcp && session_->state == rtprelay_in_use) {
    got = relay_recvfrom(*session_->rtcp, buffer, MSG_DONTWAIT, &source, &length);
  }
  if (got < 0 || !take_rtcp_from(source)) return -1;
  return got;
}

}  // namespace voxd
