/*
 * Keeps a relay's extra TCP connections open, puts outgoing datagrams on them as frames and feeds
 * arriving frames back to the main socket. A payload passes from send_by_side through choose_side
 * to offer_frame, and bytes the kernel does not take wait in pending until on_side sees the socket
 * writable. side_read gathers an arriving frame in input and sends it from the connection's own
 * loopback UDP socket, whose address from_side later recognises. The watch and the reopen timer
 * hold the connection's address, so it must not move while either exists.
 */
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "voxd/transports/relay_client_internal.h"

// Side connections (UDP over TCP): each frame that arrives is handed to the main socket as a
// relay datagram, so that one reader serves both paths.
namespace voxd {

namespace relay_detail {

namespace {

using namespace std::chrono_literals;
using common::relay_message_size;

constexpr int side_connections_at_start = 3;
constexpr int max_side_connections = 9;
constexpr int failures_before_new_side = 21;
constexpr int side_reset = -1000000;
constexpr auto reopen_pause = 1s;
constexpr std::size_t frame_length_size = 2;
constexpr std::size_t max_frame = 65535;

void on_side(void* obj, int mask, int fd);
void open_side(relay& r, relay_side_connection& c);

// POLLOUT is requested only while output is pending: a TCP socket with room in its buffer is
// writable all the time and would wake the loop without end.
void side_watch(relay_side_connection& c) {
  const short events = c.pending.empty() ? POLLIN : POLLIN | POLLOUT;
  if (c.watch.active()) {
    framework::register_sock(c.tcp, events, &c, on_side);
  } else {
    c.watch = framework::sock_watch(c.tcp, events, &c, on_side);
  }
}

// Drops the watch before the descriptors, so the loop does not keep polling a number the kernel
// may give to another socket. Partial input and output go too, since a new stream starts at a
// frame boundary. The reopen timer is left alone.
void side_close(relay_side_connection& c) {
  c.watch.reset();
  if (c.tcp >= 0) ::close(c.tcp);
  if (c.udp >= 0) ::close(c.udp);
  c.tcp = c.udp = -1;
  c.pending.clear();
  c.pending_at = 0;
  c.input.clear();
  c.received = 0;
}

void side_reopen(void* arg) {
  auto& c = *static_cast<relay_side_connection*>(arg);
  open_side(*c.owner, c);
}

// A failed connection is opened again after a pause, so a dead relay costs no busy loop.
void side_teardown(relay_side_connection& c) {
  side_close(c);
  if (!c.reopen) c.reopen = framework::create_timer(reopen_pause, &c, side_reopen);
  if (c.reopen) {
    framework::stop_timer(*c.reopen);
    framework::start_timer(*c.reopen, once);
  }
}

void side_flush(relay_side_connection& c) {
  while (c.pending_at < c.pending.size()) {
    const ssize_t n = ::send(c.tcp, c.pending.data() + c.pending_at,
                             c.pending.size() - c.pending_at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
    if (n < 0) return side_teardown(c);
    c.pending_at += static_cast<std::size_t>(n);
  }
  // The buffer is emptied only when everything is out; until then pending_at marks the first
  // unsent byte. side_watch then drops or keeps POLLOUT to match.
  if (c.pending_at == c.pending.size()) {
    c.pending.clear();
    c.pending_at = 0;
  }
  side_watch(c);
}

// Reads at most one step of a frame per call: first the two length bytes, then the rest. received
// counts from the start of the length, so a short read resumes where it stopped, and want never
// reaches into the next frame.
void side_read(relay_side_connection& c) {
  const std::size_t want =
      c.received < frame_length_size
          ? frame_length_size
          : static_cast<std::size_t>(c.input[0]) << 8 | static_cast<std::size_t>(c.input[1]);
  if (c.input.size() < want) c.input.resize(want);
  const ssize_t n = ::recv(c.tcp, c.input.data() + c.received, want - c.received, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) return side_teardown(c);
  c.received += static_cast<std::size_t>(n);
  // The length is big-endian and counts its own two bytes. Bytes 0x00 0x0C mean 12 in all, so the
  // next call asks for 10 more. A length of 2 or less leaves no content, and the stream cannot be
  // followed further.
  if (c.received == frame_length_size) {
    const std::size_t length = static_cast<std::size_t>(c.input[0]) << 8 | c.input[1];
    if (length <= frame_length_size) return side_teardown(c);
    return;
  }
  if (c.received < frame_length_size || c.received < want) return;
  c.input[0] = 0;
  c.input[1] = 0;
  (void)::sendto(c.udp, c.input.data(), want, MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&c.delivery), sizeof c.delivery);
  c.received = 0;
}

void on_side(void* obj, int mask, int) {
  auto& c = *static_cast<relay_side_connection*>(obj);
  if ((mask & framework::mask_writable) != 0) side_flush(c);
  // side_flush may have torn the connection down, which leaves tcp at -1 with nothing to read.
  if (c.tcp < 0) return;
  // An error that comes together with readable data is left to side_read, so bytes that arrived
  // before it are still taken.
  if ((mask & framework::mask_error) != 0 && (mask & framework::mask_readable) == 0)
    return side_teardown(c);
  if ((mask & framework::mask_readable) != 0) side_read(c);
}

void open_side(relay& r, relay_side_connection& c) {
  side_close(c);
  c.owner = &r;
  c.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  c.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c.tcp < 0 || c.udp < 0) return side_teardown(c);
  const int on = 1;
  ::setsockopt(c.tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(c.tcp, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  ::setsockopt(c.tcp, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  socklen_t length = sizeof c.delivery;
  ::getsockname(r.main_socket, reinterpret_cast<sockaddr*>(&c.delivery), &length);
  // A main socket bound to the wildcard address has no specific address to deliver to, so loopback
  // with its port is used.
  if (c.delivery.sin_addr.s_addr == htonl(INADDR_ANY))
    c.delivery.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  length = sizeof c.udp_local;
  // Port 0 lets the kernel pick one; udp_local records the choice for from_side to compare.
  if (::bind(c.udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(c.udp, reinterpret_cast<sockaddr*>(&c.udp_local), &length) != 0)
    return side_teardown(c);
  if (::connect(c.tcp, reinterpret_cast<const sockaddr*>(&r.link.udp_endpoint),
                sizeof r.link.udp_endpoint) != 0 &&
      errno != EINPROGRESS)
    return side_teardown(c);
  // The greeting is queued, not sent, because the connect may still be in progress. As pending is
  // not empty, side_watch asks for POLLOUT, and the first writable event sends it ahead of any
  // frame.
  const auto greeting = common::relay_side_greeting(r.link.channel);
  c.pending.assign(greeting.begin(), greeting.end());
  c.pending_at = 0;
  side_watch(c);
}

// The first connection with nothing queued, else the last one whose kernel queue holds some,
// but not too much.
relay_side_connection* choose_side(relay& r) {
  relay_side_connection* chosen = nullptr;
  for (auto& c : r.side.connections) {
    if (c.tcp < 0) continue;
    int queued = 0;
    if (::ioctl(c.tcp, SIOCOUTQ, &queued) != 0) continue;
    // A connection still waiting to send its greeting has pending output and an empty kernel
    // queue, so it meets neither condition and is passed over.
    if (c.pending.empty() && queued == 0) return &c;
    if (queued >= 1 && queued <= static_cast<int>(max_frame)) chosen = &c;
  }
  return chosen;
}

// Sends the frame without blocking; what does not go out waits as the connection's pending
// output. False on a send error.
bool offer_frame(relay_side_connection& c, std::span<const std::uint8_t> frame) {
  // New bytes must go behind those already waiting, or two frames would mix in the stream.
  if (!c.pending.empty()) {
    c.pending.insert(c.pending.end(), frame.begin(), frame.end());
  } else {
    const ssize_t n = ::send(c.tcp, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    // After a partial send the tail has to follow: if 120 of 200 bytes went out, the last 80
    // become pending.
    c.pending.assign(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
    c.pending_at = 0;
  }
  side_watch(c);
  return true;
}

// The frame is dropped. After too many drops in a row, while there are few connections, one more
// is opened; the count then starts far below zero, so that only a success followed by as many
// new drops opens the next.
int count_side_failure(relay& r) {
  if (++r.side.send_failures >= failures_before_new_side &&
      static_cast<int>(r.side.connections.size()) <= max_side_connections) {
    open_side(r, r.side.connections.emplace_back());
    r.side.send_failures = side_reset;
  }
  return fail(r, EAGAIN);
}

}  // namespace

void open_side_connections(relay& r) {
  for (int i = 0; i < side_connections_at_start; ++i)
    open_side(r, r.side.connections.emplace_back());
}

bool from_side(const relay& r, const sockaddr_in& source) {
  return std::any_of(r.side.connections.begin(), r.side.connections.end(),
                     [&](const relay_side_connection& c) {
                       return c.udp >= 0 && same_endpoint(c.udp_local, source);
                     });
}

int send_by_side(relay& r, std::span<const std::uint8_t> payload, const sockaddr_in& to) {
  // The size must fit the two-byte frame length, header included.
  if (payload.size() + relay_message_size > max_frame) return fail(r, EMSGSIZE);
  relay_side_connection* chosen = choose_side(r);
  if (chosen == nullptr || !offer_frame(*chosen, common::relay_build_frame(to, payload)))
    return count_side_failure(r);
  r.side.send_failures = 0;
  // Reports the payload size even if part or all of the frame is still pending, so success means
  // accepted, not delivered.
  return static_cast<int>(payload.size());
}

}  // namespace relay_detail

relay_side_connection::~relay_side_connection() { relay_detail::side_close(*this); }

}  // namespace voxd
