#include "sipua/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sipua/digest.h"

namespace sipua {

namespace {

using common::relay_message;
using common::relay_message_size;

constexpr int random_port_attempts = 10;
constexpr int lowest_random_bind_port = 1024;
constexpr int lowest_random_udp_port = 5000;
constexpr int max_missed_keepalives = 6;
constexpr std::size_t bind_ext1_size = 2;
constexpr std::size_t channel_id_size = 4;
constexpr std::size_t method_reply_size = 2;

sockaddr_in any_address(std::uint16_t port_network_order) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = port_network_order;
  return address;
}

int bind_udp(int fd, std::uint16_t port_network_order) {
  const sockaddr_in address = any_address(port_network_order);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int fail(relay_client& r, int error) {
  r.last_error = error;
  return -1;
}

// Milliseconds left until the deadline, or -1 (wait for ever) without one.
int left_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for the socket to become ready for events: 0, ETIMEDOUT, the socket's pending error or
// the errno of a failed poll.
int wait_ready(int fd, short events,
               const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, left_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return error;
    }
    return 0;
  }
}

std::optional<std::chrono::steady_clock::time_point> deadline_after(int seconds) {
  if (seconds <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// The nonce's low byte is the data key, so it must not be 0.
std::uint32_t draw_nonce() {
  for (;;) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    const auto nonce = static_cast<std::uint32_t>(now.tv_sec ^ now.tv_usec);
    if ((nonce & 0xFF) != 0) return nonce;
  }
}

std::uint8_t data_key(const relay_client& r) { return static_cast<std::uint8_t>(r.nonce); }
// The data key when data is encrypted.
std::optional<std::uint8_t> stream_key(const relay_client& r) {
  if (r.encrypt == 0) return std::nullopt;
  return data_key(r);
}

// The message of the chosen method, or nullopt when the client cannot authenticate with it.
std::optional<std::vector<std::uint8_t>> relay_simple_auth(relay_client& r) {
  return common::relay_build_userpass(*r.user, *r.password);
}

std::optional<std::vector<std::uint8_t>> relay_ombrix_auth(relay_client& r) {
  if (r.user->size() > common::relay_max_credential ||
      r.password->size() > common::relay_max_credential)
    return std::nullopt;
  r.nonce = draw_nonce();
  const std::array<std::uint8_t, 4> nonce = {
      static_cast<std::uint8_t>(r.nonce >> 24), static_cast<std::uint8_t>(r.nonce >> 16),
      static_cast<std::uint8_t>(r.nonce >> 8), static_cast<std::uint8_t>(r.nonce)};
  const auto input = common::relay_ombrix_digest_input(*r.user, nonce, *r.password);
  const md5_digest digest = MD5(input);
  r.encrypt = 1;
  return common::relay_build_ombrix(*r.user, nonce, digest);
}

int relay_auth(relay_client& r, std::uint8_t method) {
  if (method == common::relay_method_none) return 0;
  if (method != common::relay_method_userpass && method != common::relay_method_ombrix)
    return fail(r, EACCES);
  if (!r.user) {
    std::fputs("user name missing\n", stderr);
    return fail(r, EACCES);
  }
  if (!r.password) {
    std::fputs("password missing\n", stderr);
    return fail(r, EACCES);
  }
  const auto message =
      method == common::relay_method_userpass ? relay_simple_auth(r) : relay_ombrix_auth(r);
  if (!message) return fail(r, EACCES);
  if (const int e = sendn(r.control_socket, *message, r.timeout_s); e != 0) return fail(r, e);
  std::array<std::uint8_t, method_reply_size> answer{};
  if (const int e = recvn(r.control_socket, answer, r.timeout_s); e != 0) return fail(r, e);
  if (answer[1] != 0) return fail(r, EACCES);
  return 0;
}

int relay_finish_cmd(relay_client& r, const common::relay_reply& reply) {
  if (r.kind == relay_kind_stream) {
    r.relay_side = reply.bound;
    return 0;
  }
  r.udp_endpoint = reply.bound;
  socklen_t length = sizeof r.relay_side;
  if (::getsockname(r.main_socket, reinterpret_cast<sockaddr*>(&r.relay_side), &length) != 0)
    return fail(r, errno);
  r.relay_side.sin_addr = r.server.sin_addr;
  // The extra bytes may come in a later segment than the reply: recvn waits for all of them.
  if (r.bind_ext1 != 0) {
    std::array<std::uint8_t, bind_ext1_size> port{};
    if (const int e = recvn(r.control_socket, port, r.timeout_s); e != 0) return fail(r, e);
    std::memcpy(&r.relay_side.sin_port, port.data(), port.size());
  }
  if (r.command == common::relay_cmd_udp_ext1) {
    if (const int e = recvn(r.control_socket, r.channel, r.timeout_s); e != 0) return fail(r, e);
    static_assert(channel_id_size == std::tuple_size_v<common::relay_channel_id>);
  }
  return relay_keepalive(r) == 0 ? 0 : -1;
}

int send_keepalive_on(int fd, std::uint8_t kind, const sockaddr_in* to) {
  const relay_message message = common::relay_keepalive_message(kind);
  const ssize_t sent = to == nullptr
                           ? ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                                      reinterpret_cast<const sockaddr*>(to), sizeof *to);
  return sent == static_cast<ssize_t>(message.size()) ? 0 : -1;
}

// Reads, without waiting, every whole keepalive waiting on the control connection.
int drain_control(relay_client& r) {
  for (;;) {
    relay_message message{};
    const ssize_t peeked =
        ::recv(r.control_socket, message.data(), message.size(), MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) {
      r.control_lost = true;  // the relay closed it: nothing more will come
      return 0;
    }
    if (peeked < static_cast<ssize_t>(message.size())) return 0;  // empty, or half a message
    (void)::recv(r.control_socket, message.data(), message.size(), MSG_DONTWAIT);
    const auto kind = common::relay_keepalive_kind(message);
    if (!kind) continue;
    if (*kind == common::relay_ping) {
      if (send_keepalive_on(r.control_socket, common::relay_pong, nullptr) != 0)
        return fail(r, errno);
    } else if (*kind == common::relay_pong) {
      r.missed = 0;
    }
  }
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

relay_client::~relay_client() { _relay_close(*this); }

std::unique_ptr<relay_client> relay_socket(int family, int kind, int protocol) {
  if (family != AF_INET) return nullptr;
  const int fd = ::socket(family, kind | SOCK_CLOEXEC, protocol);
  if (fd < 0) return nullptr;
  auto r = std::make_unique<relay_client>();
  r->family = family;
  r->kind = kind;
  r->protocol = protocol;
  r->main_socket = fd;
  return r;
}

int relay_setopt(relay_client& r, int number, const relay_option_value& value) {
  const int* integer = std::get_if<int>(&value);
  const auto* text = std::get_if<std::optional<std::string_view>>(&value);
  const auto set_text = [&](std::optional<std::string>& field) {
    if (text == nullptr) return fail(r, EINVAL);
    field = *text ? std::optional<std::string>(std::string(**text)) : std::nullopt;
    return 0;
  };
  switch (number) {
    case relay_opt_server: {
      const auto* address = std::get_if<sockaddr_in>(&value);
      if (address == nullptr || address->sin_family != AF_INET) return fail(r, EINVAL);
      r.server = *address;
      return 0;
    }
    case relay_opt_user:
      return set_text(r.user);
    case relay_opt_password:
      return set_text(r.password);
    default:
      break;
  }
  if (integer == nullptr) return fail(r, EINVAL);
  switch (number) {
    case relay_opt_timeout:
      r.timeout_s = *integer;
      return 0;
    case relay_opt_kept:
      r.option2 = *integer;
      return 0;
    case relay_opt_encrypt:
      r.encrypt = *integer;
      return 0;
    case relay_opt_udp_ext1:
      r.udp_ext1 = *integer;
      return 0;
    case relay_opt_bind_ext1:
      r.bind_ext1 = *integer;
      return 0;
    default:
      return fail(r, EINVAL);
  }
}

int relay_socket_no(const relay_client& r) { return r.main_socket; }
int relay_get_sock(const relay_client& r) { return r.main_socket; }
void relay_set_sock(relay_client& r, int fd) { r.main_socket = fd; }
int relay_get_state(const relay_client& r) { return r.state; }
int relay_get_last_error(const relay_client& r) { return r.last_error; }

void _relay_close(relay_client& r) {
  if (r.main_socket >= 0) ::close(r.main_socket);
  if (r.control_socket >= 0) ::close(r.control_socket);
  r.main_socket = -1;
  r.control_socket = -1;
}

void relay_close(std::unique_ptr<relay_client> r) { r.reset(); }

int relay_getsockname(relay_client& r, sockaddr_in& out, socklen_t length) {
  if ((!r.listening && r.state != relay_state_ready) || length < sizeof out) return fail(r, EINVAL);
  out = r.relay_side;
  return 0;
}

int relay_bind(relay_client& r, const sockaddr_in& given, socklen_t length) {
  if (given.sin_family != AF_INET || length < sizeof given ||
      (given.sin_addr.s_addr != htonl(INADDR_ANY) &&
       given.sin_addr.s_addr != r.server.sin_addr.s_addr))
    return fail(r, EINVAL);
  sockaddr_in address = given;
  if (r.kind == relay_kind_stream) {
    r.command = common::relay_cmd_bind;
    if (r.bind_ext1 != 0) address.sin_port = 0;
  } else {
    r.command = r.udp_ext1 != 0 ? common::relay_cmd_udp_ext1 : common::relay_cmd_udp;
    if (r.bind_ext1 != 0) {
      address.sin_port = 0;
      std::fputs("relay bind ext1 mode used !!!\n", stderr);
    } else if (address.sin_port == 0) {
      int port = std::rand();
      if (port < lowest_random_bind_port) port += lowest_random_bind_port;
      address.sin_port = htons(static_cast<std::uint16_t>(port));
    }
  }
  return relay_do_cmd(r, address);
}

int relay_connect(relay_client& r, const sockaddr_in& address, socklen_t length) {
  if (address.sin_family != AF_INET || length < sizeof address || r.kind != relay_kind_stream)
    return fail(r, EINVAL);
  r.command = common::relay_cmd_connect;
  return relay_do_cmd(r, address);
}

int relay_listen(relay_client& r, int) {
  if (r.kind != relay_kind_stream || r.state != relay_state_ready) return fail(r, EINVAL);
  r.listening = true;
  return 0;
}

int relay_do_cmd(relay_client& r, const sockaddr_in& address) {
  if (address.sin_family != AF_INET) return fail(r, EINVAL);
  if (r.kind == relay_kind_stream) {
    r.control_socket = r.main_socket;
  } else {
    if (address.sin_port != 0 || r.bind_ext1 != 0) {
      if (bind_udp(r.main_socket, address.sin_port) != 0) return fail(r, errno);
    } else {
      bool bound = false;
      for (int attempt = 0; attempt < random_port_attempts && !bound; ++attempt) {
        int port = std::rand() & 0xFFFF;
        if (port < lowest_random_udp_port) port += lowest_random_udp_port;
        bound = bind_udp(r.main_socket, htons(static_cast<std::uint16_t>(port))) == 0;
      }
      if (!bound) return fail(r, errno);
    }
    if (r.control_socket >= 0) ::close(r.control_socket);
    r.control_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r.control_socket < 0) return fail(r, errno);
  }

  if (r.timeout_s < 1) {
    if (::connect(r.control_socket, reinterpret_cast<const sockaddr*>(&r.server),
                  sizeof r.server) != 0)
      return fail(r, errno);
  } else if (const int e = timed_connect(r.control_socket, r.server, r.timeout_s); e != 0) {
    return fail(r, e);
  }

  const auto greeting = common::relay_build_greeting(r.encrypt != 0);
  if (const int e = sendn(r.control_socket, greeting, r.timeout_s); e != 0) return fail(r, e);
  std::array<std::uint8_t, method_reply_size> choice{};
  if (const int e = recvn(r.control_socket, choice, r.timeout_s); e != 0) return fail(r, e);
  // The flag offered the ombrix method; only the server's choice switches the XOR on.
  r.encrypt = 0;
  if (relay_auth(r, choice[1]) != 0) return -1;

  const relay_message request =
      common::relay_build_request(static_cast<std::uint8_t>(r.command), address);
  if (const int e = sendn(r.control_socket, request, r.timeout_s); e != 0) return fail(r, e);
  relay_message reply_bytes{};
  if (const int e = recvn(r.control_socket, reply_bytes, r.timeout_s); e != 0) {
    std::fprintf(stderr, "recvn error: %s\n", std::strerror(e));
    return fail(r, e);
  }
  const common::relay_reply reply = common::relay_parse_reply(reply_bytes);
  if (reply.code != 0) return fail(r, reply.code);
  r.state = relay_state_ready;
  return relay_finish_cmd(r, reply);
}

int timed_connect(int fd, const sockaddr_in& address, int seconds) {
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  std::fprintf(stderr, "%s:%d\n", dotted, ntohs(address.sin_port));
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int result = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      result = errno;
    } else {
      result = wait_ready(fd, POLLIN | POLLOUT, deadline_after(seconds));
      if (result == 0) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return result;
}

int sendn(int fd, std::span<const std::uint8_t> bytes, int seconds) {
  const auto deadline = deadline_after(seconds);
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (const int e = wait_ready(fd, POLLOUT, deadline); e != 0) return e;
    const ssize_t n =
        ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int recvn(int fd, std::span<std::uint8_t> bytes, int seconds) {
  const auto deadline = deadline_after(seconds);
  std::size_t done = 0;
  while (done < bytes.size()) {
    if (const int e = wait_ready(fd, POLLIN, deadline); e != 0) return e;
    const ssize_t n = ::recv(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

int relay_sendto(relay_client& r, std::span<const std::uint8_t> payload, int flags,
                 const sockaddr_in* to, socklen_t to_length) {
  if (r.kind != relay_kind_datagram || r.state != relay_state_ready) return fail(r, ENOTTY);
  if (to == nullptr || to->sin_family != AF_INET || to_length < sizeof *to) return fail(r, EINVAL);
  const std::vector<std::uint8_t> datagram =
      common::relay_build_datagram(r.channel, *to, payload, stream_key(r));
  const ssize_t sent =
      ::sendto(r.main_socket, datagram.data(), datagram.size(), flags | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&r.udp_endpoint), sizeof r.udp_endpoint);
  if (sent < 0) {
    r.last_error = errno;
    return -1;
  }
  return static_cast<int>(sent) - static_cast<int>(relay_message_size);
}

int relay_recvfrom(relay_client& r, std::span<std::uint8_t> buffer, int flags, sockaddr_in* from,
                   socklen_t* from_length) {
  if (from != nullptr && (from_length == nullptr || *from_length < sizeof *from))
    return fail(r, EINVAL);
  if (r.kind != relay_kind_datagram || r.state != relay_state_ready) return fail(r, ENOTTY);
  relay_message header{};
  sockaddr_in sender{};
  const ssize_t got = common::relay_recv_datagram(r.main_socket, header, buffer, flags, sender);
  if (got < 0) {
    r.last_error = errno;
    return -1;
  }
  // Only the relay speaks to this socket; anything else is someone guessing the port.
  if (!same_endpoint(sender, r.udp_endpoint)) return fail(r, EAGAIN);
  if (got < static_cast<ssize_t>(relay_message_size)) return fail(r, EDOM);
  const auto payload_size = static_cast<std::size_t>(got) - relay_message_size;
  std::vector<std::uint8_t> whole(header.begin(), header.end());
  const auto d = common::relay_parse_datagram(whole);
  switch (d.kind) {
    case common::relay_datagram::keepalive:
      if (d.value == common::relay_ping) {
        if (relay_keepalive_ack(r) != 0) return fail(r, errno);
      } else if (d.value == common::relay_pong) {
        r.missed = 0;
      }
      return fail(r, EAGAIN);
    case common::relay_datagram::error:
      return fail(r, d.value);
    case common::relay_datagram::data:
      break;
    default:
      return fail(r, EDOM);
  }
  if (from != nullptr) {
    *from = d.source;
    *from_length = sizeof *from;
  }
  // A cut datagram (MSG_TRUNC) reports its real size; only what was stored is touched.
  if (r.encrypt != 0)
    common::relay_xor(buffer.first(std::min(payload_size, buffer.size())), data_key(r));
  return static_cast<int>(payload_size);
}

int relay_send(relay_client& r, std::span<const std::uint8_t> payload, int flags) {
  if (r.kind != relay_kind_stream || r.state != relay_state_ready || r.listening)
    return fail(r, ENOTTY);
  return common::relay_send_stream(r.main_socket, r.work, payload, flags, stream_key(r),
                                   r.last_error);
}

int relay_recv(relay_client& r, std::span<std::uint8_t> buffer, int flags) {
  if (r.kind == relay_kind_datagram) return relay_recvfrom(r, buffer, flags, nullptr, nullptr);
  if (r.state != relay_state_ready || r.listening) return fail(r, ENOTTY);
  const ssize_t got = ::recv(r.main_socket, buffer.data(), buffer.size(), flags);
  if (got < 0) {
    r.last_error = errno;
    return -1;
  }
  if (r.encrypt != 0) common::relay_xor(buffer.first(static_cast<std::size_t>(got)), data_key(r));
  return static_cast<int>(got);
}

int relay_keepalive(relay_client& r) {
  if (r.kind == relay_kind_datagram) {
    if (r.control_socket >= 0) {
      if (!r.control_lost && drain_control(r) != 0) return -1;
      // A connection the relay has closed cannot carry our keepalive: the relay is gone.
      if (r.control_lost) return fail(r, EPIPE);
      if (send_keepalive_on(r.control_socket, common::relay_ping, nullptr) != 0)
        return fail(r, errno);
    }
    if (send_keepalive_on(r.main_socket, common::relay_ping, &r.udp_endpoint) != 0)
      return fail(r, errno);
  } else if (send_keepalive_on(r.main_socket, common::relay_ping, nullptr) != 0) {
    return fail(r, errno);
  }
  if (r.missed >= max_missed_keepalives) return -1;
  ++r.missed;
  return 0;
}

int relay_keepalive_ack(relay_client& r) {
  return send_keepalive_on(r.main_socket, common::relay_pong, &r.udp_endpoint);
}

}  // namespace sipua
