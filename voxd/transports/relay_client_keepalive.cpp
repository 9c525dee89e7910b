#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "voxd/transports/relay_client_internal.h"

// The relay's keepalives: pings on the control connection (or on the stream of a listening
// relay), answered pongs, and UDP pings alone for a relay that never answered on TCP.
namespace voxd::relay_detail {

namespace {

using namespace std::chrono_literals;
using common::relay_message;

constexpr auto first_ping = 2s;
constexpr auto retry_send = 200ms;
constexpr auto udp_ping = 5s;
constexpr auto pong_wait = 10s;
constexpr int max_unanswered = 10;
constexpr int pong_send_attempts = 10;

// Consumes a keepalive waiting on the main socket.
void take_udp_keepalive(relay& r) {
  relay_message m{};
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t peeked = ::recvfrom(r.main_socket, m.data(), m.size(), MSG_PEEK | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &length);
  if (peeked < static_cast<ssize_t>(m.size()) || m[0] != common::relay_keepalive_mark ||
      !same_endpoint(from, r.link.udp_endpoint))
    return;
  (void)::recv(r.main_socket, m.data(), m.size(), MSG_DONTWAIT);
  answer_udp_keepalive(r, m[1]);
}

void next_round(relay& r, std::chrono::milliseconds after) {
  framework::timer& t = *r.keepalive.timer;
  framework::stop_timer(t);
  framework::set_timer_interval(t, after);
  framework::start_timer(t, once);
}

// A ping to the UDP endpoint, with the answers that came since the last one taken first.
void udp_round(relay& r) {
  take_udp_keepalive(r);
  if (r.keepalive.missed > max_unanswered) {
    notify_error(r);
    return;
  }
  send_keepalive(r.main_socket, common::relay_ping, &r.link.udp_endpoint);
  ++r.keepalive.missed;
  next_round(r, udp_ping);
}

// A ping on the control connection (the stream itself for a listening relay). Until the relay
// first answers there, a datagram relay also pings its UDP endpoint, and either answer counts.
void control_round(relay& r) {
  if (r.kind == relay_kind_stream && !r.listening) return;
  if (r.keepalive.missed > 0 && (r.keepalive.answered || r.keepalive.missed > max_unanswered)) {
    notify_error(r);
    return;
  }
  const int fd = r.kind == relay_kind_stream ? r.main_socket : r.control_socket;
  if (fd >= 0 && !send_keepalive(fd, common::relay_ping, nullptr) &&
      (errno == EAGAIN || errno == EWOULDBLOCK)) {
    next_round(r, retry_send);
    return;
  }
  if (r.kind == relay_kind_datagram && !r.keepalive.answered) return udp_round(r);
  ++r.keepalive.missed;
  next_round(r, pong_wait);
}

}  // namespace

bool send_keepalive(int fd, std::uint8_t kind, const sockaddr_in* to) {
  const relay_message m = common::relay_keepalive_message(kind);
  const ssize_t sent = to == nullptr ? ::send(fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                     : ::sendto(fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                                reinterpret_cast<const sockaddr*>(to), sizeof *to);
  return sent == static_cast<ssize_t>(m.size());
}

bool start_keepalives(relay& r) {
  if (r.keepalive.timer) return true;
  r.keepalive.timer = framework::_create_timer(framework::timer_ms(first_ping), &r,
                                               on_keepalive_timer, "relay_tcp_keepalive_timeout");
  if (!r.keepalive.timer) return false;
  framework::start_timer(*r.keepalive.timer, once);
  return true;
}

// A keepalive read from a TCP connection to the relay: a ping is answered (the pong is retried, as
// a lost one costs the association), a pong restarts the wait for the next answer.
void answer_stream_keepalive(relay& r, int fd, std::uint8_t kind) {
  if (kind == common::relay_ping) {
    for (int attempt = 0; attempt < pong_send_attempts; ++attempt)
      if (send_keepalive(fd, common::relay_pong, nullptr)) break;
  } else if (kind == common::relay_pong) {
    r.keepalive.answered = true;
    r.keepalive.missed = 0;
    if (r.keepalive.timer) next_round(r, r.keepalive.answer_delay);
  }
}

// A keepalive datagram from the relay's UDP endpoint.
void answer_udp_keepalive(relay& r, std::uint8_t kind) {
  if (kind == common::relay_ping) {
    send_keepalive(r.main_socket, common::relay_pong, &r.link.udp_endpoint);
  } else if (kind == common::relay_pong) {
    r.keepalive.missed = 0;
  }
}

// The control connection after establishment: keepalives only.
void take_control_keepalives(relay& r) {
  for (;;) {
    relay_message m{};
    const ssize_t peeked = ::recv(r.control_socket, m.data(), m.size(), MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0 && m[0] != common::relay_keepalive_mark) {
      (void)::recv(r.control_socket, m.data(), static_cast<std::size_t>(peeked), MSG_DONTWAIT);
      continue;  // not ours to read
    }
    if (peeked > 0 && peeked < static_cast<ssize_t>(m.size())) return;  // the rest comes later
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      if (r.kind == relay_kind_datagram && !r.keepalive.answered) {
        // A relay that never answered on TCP may still keep the association: UDP pings alone.
        r.control_watch.reset();
        ::close(r.control_socket);
        r.control_socket = -1;
        r.keepalive.path = relay_keepalive_path::udp_only;
        if (r.keepalive.timer) next_round(r, udp_ping);
      } else {
        notify_error(r);
      }
      return;
    }
    if (peeked < 0) return;
    (void)::recv(r.control_socket, m.data(), m.size(), MSG_DONTWAIT);
    answer_stream_keepalive(r, r.control_socket, m[1]);
  }
}

void on_keepalive_timer(void* arg) {
  auto& r = *static_cast<relay*>(arg);
  if (r.keepalive.path == relay_keepalive_path::udp_only) return udp_round(r);
  control_round(r);
}

// A ping or pong on the stream of a listening relay: handled as on a control connection.
bool take_stream_keepalive(relay& r) {
  relay_message m{};
  const ssize_t peeked = ::recv(r.main_socket, m.data(), m.size(), MSG_PEEK | MSG_DONTWAIT);
  if (peeked != static_cast<ssize_t>(m.size()) || m[0] != common::relay_keepalive_mark)
    return false;
  (void)::recv(r.main_socket, m.data(), m.size(), MSG_DONTWAIT);
  answer_stream_keepalive(r, r.main_socket, m[1]);
  return true;
}

}  // namespace voxd::relay_detail
