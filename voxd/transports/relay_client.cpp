#include "voxd/transports/relay_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <md5.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/net.h"
#include "framework/options.h"

namespace voxd {

namespace {

using common::relay_message;
using common::relay_message_size;

constexpr std::size_t max_servers = 5;
constexpr std::size_t server_text_max = 255;
constexpr int lookup_attempts = 4;
constexpr int random_port_attempts = 10;
constexpr int lowest_random_port = 2000;
constexpr int control_priority = 6;
constexpr unsigned first_ping_ms = 2000;
constexpr unsigned retry_send_ms = 200;
constexpr unsigned udp_ping_ms = 5000;
constexpr unsigned pong_wait_ms = 10000;
constexpr int max_unanswered = 10;
constexpr int pong_send_attempts = 10;
constexpr int side_connections_at_start = 3;
constexpr int max_side_connections = 9;
constexpr int failures_before_new_side = 21;
constexpr int side_reset = -1000000;
constexpr unsigned side_reopen_ms = 1000;
constexpr int free_priority = 256;
constexpr std::size_t frame_length_size = 2;
constexpr std::size_t max_frame = 65535;
constexpr std::size_t bind_ext_size = 2;
constexpr std::size_t channel_size = 4;
constexpr int once = 1;

struct server_list {
  std::array<sockaddr_in, max_servers> entries{};
  std::size_t cursor = 0;
};
server_list& servers() {
  static server_list list;
  return list;
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr &&
         a.sin_port == b.sin_port;
}

int fail(relay& r, int error) {
  r.last_error = error;
  return -1;
}

std::uint8_t key_byte(const relay& r) { return static_cast<std::uint8_t>(r.data_key); }
// The data key when data is encrypted.
std::optional<std::uint8_t> stream_key(const relay& r) {
  if (r.encrypt == 0) return std::nullopt;
  return key_byte(r);
}

void notify(relay& r, int events) {
  // A copy: a callback may cancel itself or close the relay.
  const auto subscribers = r.subscribers;
  for (const auto& s : subscribers)
    if (s.fn != nullptr && (s.mask & events) != 0) s.fn(s.arg, events, r.main_socket);
}

void notify_error(relay& r, int events = 0) {
  const auto subscribers = r.subscribers;
  for (const auto& s : subscribers)
    if (s.fn != nullptr) s.fn(s.arg, events | relay_ev_error, r.main_socket);
}

void on_main(void* obj, int mask, int fd);
void on_control(void* obj, int mask, int fd);
void on_keepalive_timer(void* arg);
void on_udp_keepalive(void* arg);
void open_side(relay& r, relay_side_connection& c);

void watch_main(relay& r) {
  short events = 0;
  for (const auto& s : r.subscribers) {
    if (s.fn == nullptr) continue;
    if ((s.mask & relay_ev_readable) != 0) events |= POLLIN;
    if ((s.mask & relay_ev_writable) != 0) events |= POLLOUT;
  }
  if (events == 0 || r.main_socket < 0) {
    r.main_watch.reset();
    return;
  }
  if (r.main_watch.active()) {
    framework::register_sock(r.main_socket, events, &r, on_main);
  } else {
    r.main_watch = framework::sock_watch(r.main_socket, events, &r, on_main);
  }
}

void watch_control(relay& r, short events) {
  if (r.control_socket < 0) return;
  if (r.control_watch.active()) {
    framework::register_sock(r.control_socket, events, &r, on_control);
  } else {
    r.control_watch = framework::sock_watch(r.control_socket, events, &r, on_control);
  }
}

void arm(framework::timer& t, unsigned ms, framework::timer_callback fn) {
  framework::stop_timer(t);
  framework::set_timer_callback(t, fn);
  framework::set_timer_interval(t, ms);
  framework::start_timer(t, once);
}

// Sends a keepalive without blocking; true when all ten bytes went.
bool send_keepalive(int fd, std::uint8_t kind, const sockaddr_in* to) {
  const relay_message m = common::relay_keepalive_message(kind);
  const ssize_t sent = to == nullptr ? ::send(fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                     : ::sendto(fd, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                                reinterpret_cast<const sockaddr*>(to), sizeof *to);
  return sent == static_cast<ssize_t>(m.size());
}

// A keepalive read from a TCP connection to the relay: a ping is answered (the pong is retried, as
// a lost one costs the association), a pong restarts the wait for the next answer.
void answer_stream_keepalive(relay& r, int fd, std::uint8_t kind) {
  if (kind == common::relay_ping) {
    for (int attempt = 0; attempt < pong_send_attempts; ++attempt)
      if (send_keepalive(fd, common::relay_pong, nullptr)) break;
  } else if (kind == common::relay_pong) {
    r.answered = true;
    r.missed = 0;
    if (r.keepalive_timer)
      arm(*r.keepalive_timer, static_cast<unsigned>(r.answer_delay_s) * 1000, on_keepalive_timer);
  }
}

// A keepalive datagram from the relay's UDP endpoint.
void answer_udp_keepalive(relay& r, std::uint8_t kind) {
  if (kind == common::relay_ping) {
    send_keepalive(r.main_socket, common::relay_pong, &r.udp_endpoint);
  } else if (kind == common::relay_pong) {
    r.missed = 0;
  }
}

void prepare(relay& r, std::span<const std::uint8_t> message) {
  std::copy(message.begin(), message.end(), r.work.begin());
  r.work_length = message.size();
  r.work_position = 0;
  r.work_sending = true;
}

void expect(relay& r, std::size_t n) {
  r.work_length = n;
  r.work_position = 0;
  r.work_sending = false;
}

void restart_command_timer(relay& r) {
  if (r.command_timer) {
    framework::stop_timer(*r.command_timer);
    framework::start_timer(*r.command_timer, once);
  }
}

// The authentication request for the chosen method; nullopt when the client cannot give one.
std::optional<std::vector<std::uint8_t>> auth_request(relay& r, std::uint8_t method) {
  if (!r.user || !r.password) return std::nullopt;
  if (method == common::relay_method_userpass)
    return common::relay_build_userpass(*r.user, *r.password);
  if (r.user->size() > common::relay_max_credential ||
      r.password->size() > common::relay_max_credential)
    return std::nullopt;
  std::uint8_t key = 0;
  while (key == 0) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    key = static_cast<std::uint8_t>(now.tv_sec ^ now.tv_usec);
  }
  const std::array<std::uint8_t, 4> nonce{key, key, key, key};
  const auto input = common::relay_ombrix_digest_input(*r.user, nonce, *r.password);
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, input.data(), input.size());
  std::array<std::uint8_t, 16> digest{};
  MD5Final(digest.data(), &context);
  r.data_key = 0x01010101u * key;
  r.encrypt = 1;
  return common::relay_build_ombrix(*r.user, nonce, digest);
}

void handshake_failed(relay& r, int error) {
  r.last_error = error;
  r.control_watch.reset();
  notify_error(r, relay_ev_handshake);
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
      if (r.kind == relay_kind_datagram && !r.answered) {
        // A relay that never answered on TCP may still keep the association: UDP pings alone.
        r.control_watch.reset();
        ::close(r.control_socket);
        r.control_socket = -1;
        if (r.keepalive_timer) arm(*r.keepalive_timer, udp_ping_ms, on_udp_keepalive);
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

void finish_command(relay& r) {
  if (r.command == common::relay_cmd_udp_over_tcp)
    for (int i = 0; i < side_connections_at_start; ++i) open_side(r, r.side.emplace_back());
  if (r.kind == relay_kind_datagram && r.command != common::relay_cmd_udp_over_tcp)
    send_keepalive(r.main_socket, common::relay_ping, &r.udp_endpoint);
  watch_control(r, POLLIN);
  if (r.command != common::relay_cmd_connect) {
    if (!r.keepalive_timer) {
      r.keepalive_timer = framework::_create_timer(first_ping_ms, &r, on_keepalive_timer,
                                                   "relay_tcp_keepalive_timeout");
      if (!r.keepalive_timer) {
        handshake_failed(r, ENOMEM);
        return;
      }
      framework::start_timer(*r.keepalive_timer, once);
    }
    notify(r, relay_ev_handshake);
  }
  watch_main(r);
  r.command_timer.reset();
}

// The bytes after a successful reply: the allocated port, then the channel identifier.
std::size_t extras_size(const relay& r) {
  std::size_t n = 0;
  if (r.kind == relay_kind_datagram && r.bind_ext) n += bind_ext_size;
  if (r.command == common::relay_cmd_udp_ext1 || r.command == common::relay_cmd_udp_over_tcp)
    n += channel_size;
  return n;
}

void reply_complete(relay& r) {
  if (!r.reading_extras) {
    const common::relay_reply reply =
        common::relay_parse_reply(std::span(r.work).first<relay_message_size>());
    if (reply.code != 0) return handshake_failed(r, reply.code);
    if (r.kind == relay_kind_stream) {
      r.bound = reply.bound;
    } else {
      r.udp_endpoint = reply.bound;
      socklen_t length = sizeof r.bound;
      ::getsockname(r.main_socket, reinterpret_cast<sockaddr*>(&r.bound), &length);
      r.bound.sin_addr = r.server.sin_addr;
    }
    if (const std::size_t extras = extras_size(r); extras > 0) {
      // They may follow in a later segment: read them as one more message.
      r.reading_extras = true;
      expect(r, extras);
      return;
    }
  } else {
    std::size_t at = 0;
    if (r.kind == relay_kind_datagram && r.bind_ext) {
      std::memcpy(&r.bound.sin_port, r.work.data(), bind_ext_size);
      at += bind_ext_size;
    }
    if (r.command == common::relay_cmd_udp_ext1 || r.command == common::relay_cmd_udp_over_tcp)
      std::copy_n(r.work.begin() + static_cast<std::ptrdiff_t>(at), channel_size,
                  r.channel.begin());
    r.reading_extras = false;
  }
  r.state = relay_established;
  finish_command(r);
}

void message_received(relay& r) {
  restart_command_timer(r);
  switch (r.state) {
    case relay_greeting: {
      const std::uint8_t method = r.work[1];
      if (method == common::relay_method_none) {
        prepare(r, common::relay_build_request(static_cast<std::uint8_t>(r.command), r.bound));
        r.state = relay_requesting;
        watch_control(r, POLLOUT);
        return;
      }
      if (method != common::relay_method_userpass && method != common::relay_method_ombrix)
        return handshake_failed(r, EACCES);
      const auto request = auth_request(r, method);
      if (!request) return handshake_failed(r, EACCES);
      prepare(r, *request);
      r.state = relay_authenticating;
      watch_control(r, POLLOUT);
      return;
    }
    case relay_authenticating:
      if (r.work[1] != 0) return handshake_failed(r, EACCES);
      prepare(r, common::relay_build_request(static_cast<std::uint8_t>(r.command), r.bound));
      r.state = relay_requesting;
      watch_control(r, POLLOUT);
      return;
    case relay_requesting:
      reply_complete(r);
      return;
    default:
      return;
  }
}

void message_sent(relay& r) {
  restart_command_timer(r);
  if (r.state == relay_connecting) {
    prepare(r, common::relay_build_greeting(r.encrypt != 0));
    r.state = relay_greeting;
    watch_control(r, POLLOUT);
    return;
  }
  expect(r, r.state == relay_requesting ? relay_message_size : 2);
  watch_control(r, POLLIN);
}

void handshake_event(relay& r, int mask) {
  if ((mask & framework::mask_error) != 0 && (mask & framework::mask_readable) == 0) {
    if (r.state <= relay_greeting) relay_next_server(r);
    return handshake_failed(r, framework::getsockerr(r.control_socket));
  }
  if (r.state == relay_connecting) {
    const int error = framework::getsockerr(r.control_socket);
    if (error != 0) {
      relay_next_server(r);
      return handshake_failed(r, error);
    }
    return message_sent(r);  // connected: the greeting goes next
  }
  const bool sending = r.work_sending && (mask & framework::mask_writable) != 0;
  if (sending) {
    const ssize_t n = ::send(r.control_socket, r.work.data() + r.work_position,
                             r.work_length - r.work_position, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n < 0) return handshake_failed(r, errno);
    r.work_position += static_cast<std::size_t>(n);
    if (r.work_position == r.work_length) message_sent(r);
    return;
  }
  if (r.work_sending || (mask & (framework::mask_readable | framework::mask_error)) == 0) return;
  const ssize_t n = ::recv(r.control_socket, r.work.data() + r.work_position,
                           r.work_length - r.work_position, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n == 0) return handshake_failed(r, EPIPE);
  if (n < 0) {
    if (r.state <= relay_greeting) relay_next_server(r);
    return handshake_failed(r, errno);
  }
  r.work_position += static_cast<std::size_t>(n);
  if (r.work_position == r.work_length) message_received(r);
}

// The handshake sends while its message is unsent and reads once it is; the watch's events say
// which, so a readable event during a send is left for later.
void on_control(void* obj, int mask, int) {
  auto& r = *static_cast<relay*>(obj);
  if (r.state == relay_established) {
    take_control_keepalives(r);
    return;
  }
  handshake_event(r, mask);
}

void on_command_timeout(void* arg) {
  auto& r = *static_cast<relay*>(arg);
  r.last_error = ETIMEDOUT;
  r.control_watch.reset();
  notify_error(r, relay_ev_handshake);
  relay_next_server(r);
}

// Consumes a keepalive waiting on the main socket.
void take_udp_keepalive(relay& r) {
  relay_message m{};
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t peeked = ::recvfrom(r.main_socket, m.data(), m.size(), MSG_PEEK | MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &length);
  if (peeked < static_cast<ssize_t>(m.size()) || m[0] != common::relay_keepalive_mark ||
      !same_endpoint(from, r.udp_endpoint))
    return;
  (void)::recv(r.main_socket, m.data(), m.size(), MSG_DONTWAIT);
  answer_udp_keepalive(r, m[1]);
}

void on_udp_keepalive(void* arg) {
  auto& r = *static_cast<relay*>(arg);
  take_udp_keepalive(r);
  if (r.missed > max_unanswered) {
    notify_error(r);
    return;
  }
  send_keepalive(r.main_socket, common::relay_ping, &r.udp_endpoint);
  ++r.missed;
  arm(*r.keepalive_timer, udp_ping_ms, on_udp_keepalive);
}

void on_keepalive_timer(void* arg) {
  auto& r = *static_cast<relay*>(arg);
  if (r.kind == relay_kind_stream && !r.listening) return;
  if (r.missed > 0 && (r.answered || r.missed > max_unanswered)) {
    notify_error(r);
    return;
  }
  const int fd = r.kind == relay_kind_stream ? r.main_socket : r.control_socket;
  if (fd >= 0 && !send_keepalive(fd, common::relay_ping, nullptr) &&
      (errno == EAGAIN || errno == EWOULDBLOCK)) {
    arm(*r.keepalive_timer, retry_send_ms, on_keepalive_timer);
    return;
  }
  if (r.kind == relay_kind_datagram && !r.answered) {
    on_udp_keepalive(&r);
    arm(*r.keepalive_timer, udp_ping_ms, on_keepalive_timer);
    return;
  }
  ++r.missed;
  arm(*r.keepalive_timer, pong_wait_ms, on_keepalive_timer);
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

void on_main(void* obj, int mask, int) {
  auto& r = *static_cast<relay*>(obj);
  if ((mask & framework::mask_error) != 0 && (mask & framework::mask_readable) == 0) {
    notify_error(r);
    return;
  }
  if (r.listening && (mask & framework::mask_readable) != 0 && take_stream_keepalive(r)) return;
  int events = 0;
  if ((mask & framework::mask_readable) != 0) events |= relay_ev_readable;
  if ((mask & framework::mask_writable) != 0) events |= relay_ev_writable;
  notify(r, events);
}

// Side connections (UDP over TCP): each frame that arrives is handed to the main socket as a
// relay datagram, so that one reader serves both paths.
void on_side(void* obj, int mask, int fd);

void side_watch(relay_side_connection& c) {
  const short events = c.pending.empty() ? POLLIN : POLLIN | POLLOUT;
  if (c.watch.active()) {
    framework::register_sock(c.tcp, events, &c, on_side);
  } else {
    c.watch = framework::sock_watch(c.tcp, events, &c, on_side);
  }
}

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
  if (!c.reopen) c.reopen = framework::create_timer(side_reopen_ms, &c, side_reopen);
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
  if (c.pending_at == c.pending.size()) {
    c.pending.clear();
    c.pending_at = 0;
  }
  side_watch(c);
}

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
  if (c.tcp < 0) return;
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
  if (c.delivery.sin_addr.s_addr == htonl(INADDR_ANY))
    c.delivery.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  length = sizeof c.udp_local;
  if (::bind(c.udp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(c.udp, reinterpret_cast<sockaddr*>(&c.udp_local), &length) != 0)
    return side_teardown(c);
  if (::connect(c.tcp, reinterpret_cast<const sockaddr*>(&r.udp_endpoint), sizeof r.udp_endpoint) !=
          0 &&
      errno != EINPROGRESS)
    return side_teardown(c);
  const auto greeting = common::relay_side_greeting(r.channel);
  c.pending.assign(greeting.begin(), greeting.end());
  c.pending_at = 0;
  side_watch(c);
}

bool from_side(const relay& r, const sockaddr_in& source) {
  return std::any_of(r.side.begin(), r.side.end(), [&](const relay_side_connection& c) {
    return c.udp >= 0 && same_endpoint(c.udp_local, source);
  });
}

int send_by_side(relay& r, std::span<const std::uint8_t> payload, const sockaddr_in& to) {
  if (payload.size() + relay_message_size > max_frame) return fail(r, EMSGSIZE);
  relay_side_connection* chosen = nullptr;
  for (auto& c : r.side) {
    if (c.tcp < 0) continue;
    int queued = 0;
    if (::ioctl(c.tcp, SIOCOUTQ, &queued) != 0) continue;
    if (c.pending.empty() && queued == 0) {
      chosen = &c;
      break;
    }
    if (queued >= 1 && queued <= static_cast<int>(max_frame)) chosen = &c;
  }
  const auto count_failure = [&] {
    if (++r.send_failures >= failures_before_new_side &&
        static_cast<int>(r.side.size()) <= max_side_connections) {
      open_side(r, r.side.emplace_back());
      r.send_failures = side_reset;
    }
    return fail(r, EAGAIN);
  };
  if (chosen == nullptr) return count_failure();
  const auto frame = common::relay_build_frame(to, payload);
  if (!chosen->pending.empty()) {
    chosen->pending.insert(chosen->pending.end(), frame.begin(), frame.end());
  } else {
    const ssize_t n = ::send(chosen->tcp, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return count_failure();
    const std::size_t sent = n < 0 ? 0 : static_cast<std::size_t>(n);
    chosen->pending.assign(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
    chosen->pending_at = 0;
  }
  side_watch(*chosen);
  r.send_failures = 0;
  return static_cast<int>(payload.size());
}

void free_relay(void* arg) { delete static_cast<relay*>(arg); }

int start_command(relay& r, const sockaddr_in& address) {
  if (r.kind == relay_kind_stream) {
    r.control_socket = r.main_socket;
  } else {
    const auto bind_port = [&](std::uint16_t port_network_order) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = port_network_order;
      return ::bind(r.main_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    };
    if (address.sin_port != 0 || r.bind_ext) {
      if (!bind_port(address.sin_port)) return fail(r, errno);
    } else {
      bool bound = false;
      for (int attempt = 0; attempt < random_port_attempts && !bound; ++attempt) {
        int port = 0;
        if (r.port_range != 0) {
          const std::uint32_t first = r.port_range & 0xFFFF;
          const std::uint32_t count = std::max<std::uint32_t>(r.port_range >> 16, 1);
          port = static_cast<int>(first + static_cast<std::uint32_t>(std::rand()) % count);
        } else {
          port = std::rand() & 0xFFFF;
          if (port < lowest_random_port) port += lowest_random_port;
        }
        bound = bind_port(htons(static_cast<std::uint16_t>(port)));
      }
      if (!bound) return fail(r, errno);
    }
    r.control_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r.control_socket < 0) return fail(r, errno);
  }
  const int on = 1;
  const int priority = control_priority;
  ::setsockopt(r.control_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(r.control_socket, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);

  (void)::fcntl(r.control_socket, F_SETFL, ::fcntl(r.control_socket, F_GETFL) | O_NONBLOCK);
  r.bound = address;
  if (::connect(r.control_socket, reinterpret_cast<const sockaddr*>(&r.server), sizeof r.server) ==
      0) {
    prepare(r, common::relay_build_greeting(r.encrypt != 0));
    r.state = relay_greeting;
    watch_control(r, POLLOUT);
  } else if (errno == EINPROGRESS) {
    r.state = relay_connecting;
    watch_control(r, POLLOUT);
  } else {
    const int error = errno;
    relay_next_server(r);
    return fail(r, error);
  }
  if (!r.command_timer) {
    r.command_timer = framework::_create_timer(static_cast<unsigned>(r.timeout_s) * 1000, &r,
                                               on_command_timeout, "relay_cmd_timeout");
    if (r.command_timer) framework::start_timer(*r.command_timer, once);
  }
  if (r.asynchronous != 0) return fail(r, EINPROGRESS);
  // The blocking form runs the same steps, waiting on the control connection in between.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(r.timeout_s);
  while (r.state != relay_established && r.control_watch.active()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.control_watch.reset();
      relay_next_server(r);
      return fail(r, ETIMEDOUT);
    }
    const short events = r.state == relay_connecting || r.work_sending ? POLLOUT : POLLIN;
    const int ready = framework::wait_socket(r.control_socket, events, left);
    if (ready <= 0) continue;
    int mask = 0;
    if ((ready & (POLLIN | POLLPRI)) != 0) mask |= framework::mask_readable;
    if ((ready & POLLOUT) != 0) mask |= framework::mask_writable;
    if ((ready & (POLLERR | POLLHUP | POLLNVAL)) != 0) mask |= framework::mask_error;
    on_control(&r, mask, r.control_socket);
  }
  return r.state == relay_established ? 0 : -1;
}

}  // namespace

relay_side_connection::~relay_side_connection() { side_close(*this); }

relay::~relay() {
  main_watch.reset();
  control_watch.reset();
  side.clear();
  if (control_socket >= 0 && control_socket != main_socket) ::close(control_socket);
  if (main_socket >= 0) ::close(main_socket);
}

int relay_socket_init() {
  server_list& list = servers();
  list = server_list{};
  const int default_port =
      framework::app_getopt_int("relay-port").value_or(common::relay_default_port);
  std::size_t stored = 0;
  for (const std::string& item : framework::app_getopt_items("relay-server")) {
    if (stored == max_servers) break;
    const std::string text = item.substr(0, server_text_max);
    const auto colon = text.find(':');
    const std::string host = text.substr(0, colon);
    const int port =
        colon == std::string::npos ? default_port : std::atoi(text.c_str() + colon + 1);
    sockaddr_in address{};
    if (::inet_aton(host.c_str(), &address.sin_addr) == 0) {
      std::optional<sockaddr_in> found;
      for (int attempt = 0; attempt < lookup_attempts && !found; ++attempt)
        found = framework::gethostaddr(host);
      if (!found) continue;
      address.sin_addr = found->sin_addr;
    }
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    list.entries[stored++] = address;
  }
  return list.entries[0].sin_family == AF_INET ? 0 : -1;
}

const sockaddr_in& relay_current_server() { return servers().entries[servers().cursor]; }

void relay_next_server(const relay& r) {
  server_list& list = servers();
  if (!same_endpoint(r.server, list.entries[list.cursor])) return;
  ++list.cursor;
  if (list.cursor >= max_servers || list.entries[list.cursor].sin_family != AF_INET)
    list.cursor = 0;
}

std::unique_ptr<relay> relay_socket(int domain, int type, int protocol) {
  if (domain != AF_INET) return nullptr;
  const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return nullptr;
  auto r = std::make_unique<relay>();
  r->domain = domain;
  r->kind = type;
  r->protocol = protocol;
  r->main_socket = fd;
  r->server = relay_current_server();
  return r;
}

int relay_setopt(relay& r, int option, const relay_option_value& value) {
  const auto number = [&]() -> std::optional<long> {
    if (const int* i = std::get_if<int>(&value)) return *i;
    if (const auto* u = std::get_if<std::uint32_t>(&value)) return static_cast<long>(*u);
    return std::nullopt;
  }();
  const auto* text = std::get_if<std::optional<std::string_view>>(&value);
  switch (option) {
    case relay_opt_server: {
      const auto* address = std::get_if<sockaddr_in>(&value);
      if (address == nullptr || address->sin_family != AF_INET) return fail(r, EINVAL);
      r.server = *address;
      return 0;
    }
    case relay_opt_user:
    case relay_opt_password: {
      if (text == nullptr) return fail(r, EINVAL);
      auto& field = option == relay_opt_user ? r.user : r.password;
      field = *text ? std::optional<std::string>(std::string(**text)) : std::nullopt;
      return 0;
    }
    default:
      break;
  }
  if (!number) return fail(r, EINVAL);
  switch (option) {
    case relay_opt_timeout:
      r.timeout_s = static_cast<int>(*number);
      return 0;
    case relay_opt_async:
      r.asynchronous = static_cast<int>(*number);
      return 0;
    case relay_opt_port_range:
      r.port_range = static_cast<std::uint32_t>(*number);
      return 0;
    case relay_opt_keepalive_after_send:
      if (r.kind != relay_kind_datagram) return fail(r, EINVAL);
      r.keepalive_after_send = static_cast<int>(*number);
      return 0;
    default:
      return fail(r, EINVAL);
  }
}

int relay_bind(relay& r, sockaddr_in address, socklen_t length) {
  if (address.sin_family != AF_INET || length < sizeof address ||
      (address.sin_addr.s_addr != htonl(INADDR_ANY) &&
       address.sin_addr.s_addr != r.server.sin_addr.s_addr))
    return fail(r, EINVAL);
  if (r.kind == relay_kind_stream) {
    r.command = common::relay_cmd_bind;
  } else if (framework::app_getopt("relay-udp-over-tcp")) {
    r.command = common::relay_cmd_udp_over_tcp;
  } else if (framework::app_getopt("relay-udp-ext1")) {
    r.command = common::relay_cmd_udp_ext1;
  } else {
    r.command = common::relay_cmd_udp;
  }
  if (framework::app_getopt("relay-bind-ext1")) {
    address.sin_port = 0;
    r.bind_ext = true;
  }
  if (framework::app_getopt("relay-encrypt")) r.encrypt = 1;
  if (!r.user)
    if (const auto v = framework::app_getopt("relay-username")) r.user.emplace(*v);
  if (!r.password)
    if (const auto v = framework::app_getopt("relay-password")) r.password.emplace(*v);
  return start_command(r, address);
}

int relay_connect(relay& r, const sockaddr_in& address, socklen_t length) {
  if (r.kind != relay_kind_stream || address.sin_family != AF_INET || length < sizeof address)
    return fail(r, EINVAL);
  r.command = common::relay_cmd_connect;
  return start_command(r, address);
}

int relay_listen(relay& r) {
  if (r.kind != relay_kind_stream || r.state != relay_established) return fail(r, EINVAL);
  r.listening = true;
  return 0;
}

int relay_send(relay& r, std::span<const std::uint8_t> bytes, int flags) {
  if (r.state != relay_established || r.listening || r.kind != relay_kind_stream)
    return fail(r, ENOTTY);
  return common::relay_send_stream(r.main_socket, r.work, bytes, flags, stream_key(r),
                                   r.last_error);
}

int relay_recv(relay& r, std::span<std::uint8_t> buffer, int flags) {
  if (r.state != relay_established || r.listening) return fail(r, ENOTTY);
  if (r.kind == relay_kind_datagram) return relay_recvfrom(r, buffer, flags, nullptr, nullptr);
  const ssize_t n = ::recv(r.main_socket, buffer.data(), buffer.size(), flags);
  if (n < 0) return fail(r, errno);
  if (r.encrypt != 0) common::relay_xor(buffer.first(static_cast<std::size_t>(n)), key_byte(r));
  return static_cast<int>(n);
}

int relay_sendto(relay& r, std::span<const std::uint8_t> payload, int flags, const sockaddr_in* to,
                 socklen_t to_length) {
  if (r.kind != relay_kind_datagram || r.state != relay_established) return fail(r, ENOTTY);
  if (to == nullptr || to->sin_family != AF_INET || to_length < sizeof *to) return fail(r, EINVAL);
  if (!r.side.empty()) return send_by_side(r, payload, *to);
  const std::vector<std::uint8_t> datagram =
      common::relay_build_datagram(r.channel, *to, payload, stream_key(r));
  const ssize_t sent =
      ::sendto(r.main_socket, datagram.data(), datagram.size(), flags | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&r.udp_endpoint), sizeof r.udp_endpoint);
  if (sent < 0) return fail(r, errno);
  if (r.keepalive_after_send != 0 && r.answered && r.missed == 0 && r.keepalive_timer)
    on_keepalive_timer(&r);
  return static_cast<int>(sent) - static_cast<int>(relay_message_size);
}

int relay_recvfrom(relay& r, std::span<std::uint8_t> buffer, int flags, sockaddr_in* from,
                   socklen_t* from_length) {
  if (r.kind != relay_kind_datagram || r.state != relay_established) return fail(r, ENOTTY);
  relay_message header{};
  sockaddr_in sender{};
  const ssize_t got = common::relay_recv_datagram(r.main_socket, header, buffer, flags, sender);
  if (got < 0) return fail(r, errno);
  // Only the relay and our own side connections speak to this socket.
  const bool framed = from_side(r, sender);
  if (!framed && !same_endpoint(sender, r.udp_endpoint)) return fail(r, EAGAIN);
  if (got < static_cast<ssize_t>(relay_message_size)) return fail(r, EDOM);
  const auto payload_size =
      std::min(static_cast<std::size_t>(got) - relay_message_size, buffer.size());
  const auto d = common::relay_parse_datagram(header);
  switch (d.kind) {
    case common::relay_datagram::keepalive:
      answer_udp_keepalive(r, d.value);
      return fail(r, EINTR);
    case common::relay_datagram::error:
      return fail(r, d.value);
    case common::relay_datagram::data:
      break;
    default:
      return fail(r, EDOM);
  }
  if (from != nullptr) {
    if (from_length == nullptr || *from_length < sizeof *from) return fail(r, EINVAL);
    *from = d.source;
    *from_length = sizeof *from;
  }
  r.missed = 0;
  // Frames of the side connections travel plain; only datagrams of the association are keyed.
  if (r.encrypt != 0 && !framed) common::relay_xor(buffer.first(payload_size), key_byte(r));
  return static_cast<int>(payload_size);
}

int relay_getsockname(relay& r, sockaddr_in& out, socklen_t length) {
  if ((r.state != relay_established && !r.listening) || length < sizeof out) return fail(r, EINVAL);
  out = r.bound;
  return 0;
}

int relay_async_select(relay& r, int mask, void* arg, relay_callback fn) {
  if (mask == 0) return relay_async_cancel_select(r, arg, fn);
  auto* entry =
      std::find_if(r.subscribers.begin(), r.subscribers.end(),
                   [&](const relay::subscriber& s) { return s.arg == arg && s.fn == fn; });
  if (entry == r.subscribers.end())
    entry = std::find_if(r.subscribers.begin(), r.subscribers.end(),
                         [](const relay::subscriber& s) { return s.fn == nullptr; });
  if (entry == r.subscribers.end()) return -1;
  *entry = {mask, arg, fn};
  if (r.state == relay_established) watch_main(r);
  return 0;
}

int relay_async_cancel_select(relay& r, void* arg, relay_callback fn) {
  for (auto& s : r.subscribers)
    if (s.arg == arg && s.fn == fn) s = {};
  if (r.state == relay_established) watch_main(r);
  return 0;
}

namespace {

constexpr int rebind_priority = 16;

void relay_rebind(void* arg) {
  auto& r = *static_cast<relay*>(arg);
  r.main_watch.reset();
  r.control_watch.reset();
  r.side.clear();
  if (r.control_socket >= 0 && r.control_socket != r.main_socket) ::close(r.control_socket);
  if (r.main_socket >= 0) ::close(r.main_socket);
  r.control_socket = -1;
  // The accepted peer's relay now owns the old descriptor number: a fresh socket, not a dup2
  // onto it, so that stream is left alone.
  r.main_socket = ::socket(r.domain, r.kind | SOCK_CLOEXEC, r.protocol);
  r.state = relay_connecting;
  r.listening = false;
  r.answered = false;
  r.missed = 0;
  const int async = r.asynchronous;
  r.asynchronous = 1;  // from a deferred task the loop must keep running
  const sockaddr_in address = r.bound;
  if (r.main_socket < 0 || (start_command(r, address) != 0 && r.last_error != EINPROGRESS))
    notify_error(r, relay_ev_handshake);
  r.asynchronous = async;
}

}  // namespace

std::unique_ptr<relay> relay_accept(relay& r, sockaddr_in* peer, socklen_t* length) {
  if (r.state != relay_established) return nullptr;
  if (r.kind != relay_kind_stream || !r.listening) {
    r.last_error = EINVAL;
    return nullptr;
  }
  // The stream is non-blocking for the loop; the accept waits for the whole message.
  relay_message m{};
  std::size_t got = 0;
  while (got < m.size()) {
    const ssize_t n = ::recv(r.main_socket, m.data() + got, m.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{r.main_socket, POLLIN, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    r.last_error = n < 0 ? errno : EPIPE;
    notify_error(r);
    return nullptr;
  }
  if (m[0] == common::relay_keepalive_mark) {
    answer_stream_keepalive(r, r.main_socket, m[1]);
    r.last_error = EINTR;
    return nullptr;
  }
  const common::relay_reply reply = common::relay_parse_reply(m);
  if (reply.code != 0) {
    r.last_error = reply.code;
    return nullptr;
  }
  if (peer != nullptr && length != nullptr && *length >= sizeof *peer) {
    *peer = reply.bound;
    *length = sizeof *peer;
  }
  auto taken = std::make_unique<relay>();
  taken->domain = r.domain;
  taken->kind = r.kind;
  taken->protocol = r.protocol;
  taken->main_socket = r.main_socket;
  taken->timeout_s = r.timeout_s;
  taken->asynchronous = r.asynchronous;
  taken->bound = r.bound;
  taken->encrypt = r.encrypt;
  taken->data_key = r.data_key;
  taken->server = r.server;
  taken->command = r.command;
  taken->state = relay_established;
  r.main_watch.reset();
  r.main_socket = -1;
  r.control_socket = -1;
  if (r.keepalive_timer) framework::stop_timer(*r.keepalive_timer);
  framework::schedule_task(&r, relay_rebind, rebind_priority);
  return taken;
}

void relay_close(std::unique_ptr<relay> r) {
  if (!r) return;
  r->main_watch.reset();
  r->control_watch.reset();
  r->command_timer.reset();
  r->keepalive_timer.reset();
  r->side.clear();
  if (r->control_socket >= 0 && r->control_socket != r->main_socket) ::close(r->control_socket);
  if (r->main_socket >= 0) ::close(r->main_socket);
  r->control_socket = r->main_socket = -1;
  r->user.reset();
  r->password.reset();
  r->subscribers = {};
  framework::cancel_task(r.get(), relay_rebind);
  framework::schedule_task(r.release(), free_relay, free_priority);
}

int relay_socket_no(const relay& r) { return r.main_socket; }
int relay_get_sock(const relay& r) { return r.main_socket; }
void relay_set_sock(relay& r, int fd) { r.main_socket = fd; }
int relay_get_state(const relay& r) { return r.state; }
int relay_get_last_error(const relay& r) { return r.last_error; }
int relay_wait_socket(const relay& r, short events, std::chrono::milliseconds timeout) {
  return framework::wait_socket(r.main_socket, events, timeout);
}

}  // namespace voxd
