#include <fcntl.h>
#include <md5.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "framework/net.h"
#include "voxd/transports/relay_client_internal.h"

// The relay's control connection, step by step from socket events: connect, greeting,
// authentication, the command and its reply; then the keepalives take the connection over.
namespace voxd::relay_detail {

namespace {

using common::relay_message_size;

constexpr int random_port_attempts = 10;
constexpr int lowest_random_port = 2000;
constexpr std::uint32_t port_range_first_mask = 0xFFFF;  // the range's low half: its first port
constexpr int port_range_count_shift = 16;               // the high half: how many ports
constexpr int control_priority = 6;
constexpr std::size_t bind_ext_size = 2;
constexpr std::size_t channel_size = 4;

void on_control(void* obj, int mask, int fd);

void watch_control(relay& r, short events) {
  if (r.control_socket < 0) return;
  if (r.control_watch.active()) {
    framework::register_sock(r.control_socket, events, &r, on_control);
  } else {
    r.control_watch = framework::sock_watch(r.control_socket, events, &r, on_control);
  }
}

void prepare(relay& r, std::span<const std::uint8_t> message) {
  std::copy(message.begin(), message.end(), r.handshake.work.begin());
  r.handshake.length = message.size();
  r.handshake.position = 0;
  r.handshake.sending = true;
}

void expect(relay& r, std::size_t n) {
  r.handshake.length = n;
  r.handshake.position = 0;
  r.handshake.sending = false;
}

void restart_command_timer(relay& r) {
  if (r.handshake.timer) {
    framework::stop_timer(*r.handshake.timer);
    framework::start_timer(*r.handshake.timer, once);
  }
}

// The authentication request for the chosen method; nullopt when the client cannot give one.
std::optional<std::vector<std::uint8_t>> auth_request(relay& r, std::uint8_t method) {
  if (!r.options.user || !r.options.password) return std::nullopt;
  if (method == common::relay_method_userpass)
    return common::relay_build_userpass(*r.options.user, *r.options.password);
  if (r.options.user->size() > common::relay_max_credential ||
      r.options.password->size() > common::relay_max_credential)
    return std::nullopt;
  std::uint8_t key = 0;
  while (key == 0) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    key = static_cast<std::uint8_t>(now.tv_sec ^ now.tv_usec);
  }
  const std::array<std::uint8_t, 4> nonce{key, key, key, key};
  const auto input = common::relay_ombrix_digest_input(*r.options.user, nonce, *r.options.password);
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, input.data(), input.size());
  std::array<std::uint8_t, 16> digest{};
  MD5Final(digest.data(), &context);
  r.link.data_key = 0x01010101u * key;
  r.link.encrypt = true;
  return common::relay_build_ombrix(*r.options.user, nonce, digest);
}

void handshake_failed(relay& r, int error) {
  r.last_error = error;
  r.control_watch.reset();
  notify_error(r, relay_ev_handshake);
}

void finish_command(relay& r) {
  if (r.handshake.command == common::relay_cmd_udp_over_tcp) open_side_connections(r);
  if (r.kind == relay_kind_datagram && r.handshake.command != common::relay_cmd_udp_over_tcp)
    send_keepalive(r.main_socket, common::relay_ping, &r.link.udp_endpoint);
  watch_control(r, POLLIN);
  if (r.handshake.command != common::relay_cmd_connect) {
    if (!start_keepalives(r)) {
      handshake_failed(r, ENOMEM);
      return;
    }
    notify(r, relay_ev_handshake);
  }
  watch_main(r);
  r.handshake.timer.reset();
}

// The bytes after a successful reply: the allocated port, then the channel identifier.
std::size_t extras_size(const relay& r) {
  std::size_t n = 0;
  if (r.kind == relay_kind_datagram && r.options.bind_ext) n += bind_ext_size;
  if (r.handshake.command == common::relay_cmd_udp_ext1 ||
      r.handshake.command == common::relay_cmd_udp_over_tcp)
    n += channel_size;
  return n;
}

void reply_complete(relay& r) {
  if (!r.handshake.reading_extras) {
    const common::relay_reply reply =
        common::relay_parse_reply(std::span(r.handshake.work).first<relay_message_size>());
    if (reply.code != 0) return handshake_failed(r, reply.code);
    if (r.kind == relay_kind_stream) {
      r.link.bound = reply.bound;
    } else {
      r.link.udp_endpoint = reply.bound;
      socklen_t length = sizeof r.link.bound;
      ::getsockname(r.main_socket, reinterpret_cast<sockaddr*>(&r.link.bound), &length);
      r.link.bound.sin_addr = r.server.sin_addr;
    }
    if (const std::size_t extras = extras_size(r); extras > 0) {
      // They may follow in a later segment: read them as one more message.
      r.handshake.reading_extras = true;
      expect(r, extras);
      return;
    }
  } else {
    std::size_t at = 0;
    if (r.kind == relay_kind_datagram && r.options.bind_ext) {
      std::memcpy(&r.link.bound.sin_port, r.handshake.work.data(), bind_ext_size);
      at += bind_ext_size;
    }
    if (r.handshake.command == common::relay_cmd_udp_ext1 ||
        r.handshake.command == common::relay_cmd_udp_over_tcp)
      std::copy_n(r.handshake.work.begin() + static_cast<std::ptrdiff_t>(at), channel_size,
                  r.link.channel.begin());
    r.handshake.reading_extras = false;
  }
  r.state = relay_established;
  finish_command(r);
}

void message_received(relay& r) {
  restart_command_timer(r);
  switch (r.state) {
    case relay_greeting: {
      const std::uint8_t method = r.handshake.work[1];
      if (method == common::relay_method_none) {
        prepare(r, common::relay_build_request(static_cast<std::uint8_t>(r.handshake.command),
                                               r.link.bound));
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
      if (r.handshake.work[1] != 0) return handshake_failed(r, EACCES);
      prepare(r, common::relay_build_request(static_cast<std::uint8_t>(r.handshake.command),
                                             r.link.bound));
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
    prepare(r, common::relay_build_greeting(r.link.encrypt));
    r.state = relay_greeting;
    watch_control(r, POLLOUT);
    return;
  }
  expect(r, r.state == relay_requesting ? relay_message_size : 2);
  watch_control(r, POLLIN);
}

bool would_wait(ssize_t n) {
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// A refused or failed connection to the server moves every later relay to the next one.
void connection_failed(relay& r, int error) {
  if (r.state <= relay_greeting) relay_next_server(r);
  handshake_failed(r, error);
}

// The message under way goes out as far as the connection takes it.
void send_more(relay& r) {
  auto& h = r.handshake;
  const ssize_t n = ::send(r.control_socket, h.work.data() + h.position, h.length - h.position,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
  if (would_wait(n)) return;
  if (n < 0) return handshake_failed(r, errno);
  h.position += static_cast<std::size_t>(n);
  if (h.position == h.length) message_sent(r);
}

// The message expected comes in as far as it has arrived.
void receive_more(relay& r) {
  auto& h = r.handshake;
  const ssize_t n =
      ::recv(r.control_socket, h.work.data() + h.position, h.length - h.position, MSG_DONTWAIT);
  if (would_wait(n)) return;
  if (n == 0) return handshake_failed(r, EPIPE);
  if (n < 0) return connection_failed(r, errno);
  h.position += static_cast<std::size_t>(n);
  if (h.position == h.length) message_received(r);
}

void handshake_event(relay& r, int mask) {
  if ((mask & framework::mask_error) != 0 && (mask & framework::mask_readable) == 0)
    return connection_failed(r, framework::getsockerr(r.control_socket));
  if (r.state == relay_connecting) {
    const int error = framework::getsockerr(r.control_socket);
    if (error != 0) return connection_failed(r, error);
    return message_sent(r);  // connected: the greeting goes next
  }
  if (r.handshake.sending) {
    if ((mask & framework::mask_writable) != 0) send_more(r);
    return;
  }
  if ((mask & (framework::mask_readable | framework::mask_error)) != 0) receive_more(r);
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

// A random local port: from the port range when one is set, else anywhere above the
// well-known ports.
std::uint16_t random_port(const relay& r) {
  const std::uint32_t range = r.options.port_range;
  if (range != 0) {
    const std::uint32_t first = range & port_range_first_mask;
    const std::uint32_t count = std::max<std::uint32_t>(range >> port_range_count_shift, 1);
    return static_cast<std::uint16_t>(first + static_cast<std::uint32_t>(std::rand()) % count);
  }
  int port = std::rand() & 0xFFFF;
  if (port < lowest_random_port) port += lowest_random_port;
  return static_cast<std::uint16_t>(port);
}

bool bind_port(relay& r, std::uint16_t port_network_order) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = port_network_order;
  return ::bind(r.main_socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
}

// A datagram relay's UDP socket is bound before the command: to the port asked for (any, with
// the bind extension, which lets the server choose), or to one of a few random ports.
bool bind_datagram_socket(relay& r, std::uint16_t port_network_order) {
  bool bound = false;
  if (port_network_order != 0 || r.options.bind_ext) {
    bound = bind_port(r, port_network_order);
  } else {
    for (int attempt = 0; attempt < random_port_attempts && !bound; ++attempt)
      bound = bind_port(r, htons(random_port(r)));
  }
  if (!bound) fail(r, errno);
  return bound;
}

bool open_control_socket(relay& r) {
  r.control_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r.control_socket < 0) fail(r, errno);
  return r.control_socket >= 0;
}

// Starts connecting to the server without blocking; the handshake goes on from the control
// connection's events. A refusal moves the shared cursor to the next server.
bool begin_connect(relay& r) {
  const int on = 1;
  const int priority = control_priority;
  ::setsockopt(r.control_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(r.control_socket, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
  (void)::fcntl(r.control_socket, F_SETFL, ::fcntl(r.control_socket, F_GETFL) | O_NONBLOCK);
  if (::connect(r.control_socket, reinterpret_cast<const sockaddr*>(&r.server), sizeof r.server) ==
      0) {
    prepare(r, common::relay_build_greeting(r.link.encrypt));
    r.state = relay_greeting;
  } else if (errno == EINPROGRESS) {
    r.state = relay_connecting;
  } else {
    fail(r, errno);
    relay_next_server(r);
    return false;
  }
  watch_control(r, POLLOUT);
  return true;
}

// The whole handshake is bounded; each completed message restarts the bound.
void start_command_timer(relay& r) {
  if (r.handshake.timer) return;
  r.handshake.timer =
      framework::_create_timer(framework::timer_ms(std::chrono::seconds(r.options.timeout_s)), &r,
                               on_command_timeout, "relay_cmd_timeout");
  if (r.handshake.timer) framework::start_timer(*r.handshake.timer, once);
}

// The blocking form runs the same steps, waiting on the control connection in between.
int wait_for_handshake(relay& r) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(r.options.timeout_s);
  while (r.state != relay_established && r.control_watch.active()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.control_watch.reset();
      relay_next_server(r);
      return fail(r, ETIMEDOUT);
    }
    const short events = r.state == relay_connecting || r.handshake.sending ? POLLOUT : POLLIN;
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

int start_command(relay& r, const sockaddr_in& address) {
  if (r.kind == relay_kind_stream) {
    r.control_socket = r.main_socket;
  } else if (!bind_datagram_socket(r, address.sin_port) || !open_control_socket(r)) {
    return -1;
  }
  r.link.bound = address;
  if (!begin_connect(r)) return -1;
  start_command_timer(r);
  if (r.options.asynchronous != 0) return fail(r, EINPROGRESS);
  return wait_for_handshake(r);
}

}  // namespace voxd::relay_detail
