#include "voxd/transports/relay_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "framework/net.h"
#include "framework/options.h"
#include "voxd/transports/relay_client_internal.h"

namespace voxd {

namespace relay_detail {

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_addr.s_addr == b.sin_addr.s_addr &&
         a.sin_port == b.sin_port;
}

int fail(relay& r, int error) {
  r.last_error = error;
  return -1;
}

std::uint8_t key_byte(const relay& r) { return static_cast<std::uint8_t>(r.link.data_key); }

std::optional<std::uint8_t> stream_key(const relay& r) {
  if (!r.link.encrypt) return std::nullopt;
  return key_byte(r);
}

void notify(relay& r, int events) {
  // A copy: a callback may cancel itself or close the relay.
  const auto subscribers = r.subscribers;
  for (const auto& s : subscribers)
    if (s.fn != nullptr && (s.mask & events) != 0) s.fn(s.arg, events, r.main_socket);
}

void notify_error(relay& r, int events) {
  const auto subscribers = r.subscribers;
  for (const auto& s : subscribers)
    if (s.fn != nullptr) s.fn(s.arg, events | relay_ev_error, r.main_socket);
}

namespace {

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

}  // namespace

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

}  // namespace relay_detail

using namespace relay_detail;

namespace {

using common::relay_message;
using common::relay_message_size;

constexpr std::size_t max_servers = 5;
constexpr std::size_t server_text_max = 255;
constexpr int lookup_attempts = 4;
constexpr int free_priority = 256;

struct server_list {
  std::array<sockaddr_in, max_servers> entries{};
  std::size_t cursor = 0;
};
server_list& servers() {
  static server_list list;
  return list;
}

void free_relay(void* arg) { delete static_cast<relay*>(arg); }

}  // namespace

void relay_deleter::operator()(relay* r) const { delete r; }

relay::~relay() { close_sockets(); }

void relay::close_sockets() {
  main_watch.reset();
  control_watch.reset();
  side.connections.clear();
  // A stream relay's control connection is its main socket.
  if (control_socket >= 0 && control_socket != main_socket) ::close(control_socket);
  if (main_socket >= 0) ::close(main_socket);
  control_socket = main_socket = -1;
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
    const int port = framework::app_address_port("relay-server", text, default_port);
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

relay_ptr relay_socket(int domain, int type, int protocol) {
  if (domain != AF_INET) return nullptr;
  const int fd = ::socket(domain, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) return nullptr;
  relay_ptr r(new relay);
  r->domain = domain;
  r->kind = type;
  r->protocol = protocol;
  r->main_socket = fd;
  r->server = relay_current_server();
  return r;
}

namespace {

int set_server(relay& r, const relay_option_value& value) {
  const auto* address = std::get_if<sockaddr_in>(&value);
  if (address == nullptr || address->sin_family != AF_INET) return fail(r, EINVAL);
  r.server = *address;
  return 0;
}

// The relay keeps a copy of the text; none clears it.
int set_text(relay& r, std::optional<std::string>& field, const relay_option_value& value) {
  const auto* text = std::get_if<std::optional<std::string_view>>(&value);
  if (text == nullptr) return fail(r, EINVAL);
  field = *text ? std::optional<std::string>(std::string(**text)) : std::nullopt;
  return 0;
}

// A number may come as an int or as an unsigned value.
template <typename T>
int set_number(relay& r, T& field, const relay_option_value& value) {
  if (const int* i = std::get_if<int>(&value)) {
    field = static_cast<T>(*i);
  } else if (const auto* u = std::get_if<std::uint32_t>(&value)) {
    field = static_cast<T>(*u);
  } else {
    return fail(r, EINVAL);
  }
  return 0;
}

}  // namespace

int relay_setopt(relay& r, int option, const relay_option_value& value) {
  switch (option) {
    case relay_opt_timeout:
      return set_number(r, r.options.timeout_s, value);
    case relay_opt_async:
      return set_number(r, r.options.asynchronous, value);
    case relay_opt_server:
      return set_server(r, value);
    case relay_opt_user:
      return set_text(r, r.options.user, value);
    case relay_opt_password:
      return set_text(r, r.options.password, value);
    case relay_opt_port_range:
      return set_number(r, r.options.port_range, value);
    case relay_opt_keepalive_after_send:
      if (r.kind != relay_kind_datagram) return fail(r, EINVAL);  // datagram relays only
      return set_number(r, r.options.keepalive_after_send, value);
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
    r.handshake.command = common::relay_cmd_bind;
  } else if (framework::app_getopt("relay-udp-over-tcp")) {
    r.handshake.command = common::relay_cmd_udp_over_tcp;
  } else if (framework::app_getopt("relay-udp-ext1")) {
    r.handshake.command = common::relay_cmd_udp_ext1;
  } else {
    r.handshake.command = common::relay_cmd_udp;
  }
  if (framework::app_getopt("relay-bind-ext1")) {
    address.sin_port = 0;
    r.options.bind_ext = true;
  }
  if (framework::app_getopt("relay-encrypt")) r.link.encrypt = true;
  if (!r.options.user)
    if (const auto v = framework::app_getopt("relay-username")) r.options.user.emplace(*v);
  if (!r.options.password)
    if (const auto v = framework::app_getopt("relay-password")) r.options.password.emplace(*v);
  return start_command(r, address);
}

int relay_connect(relay& r, const sockaddr_in& address, socklen_t length) {
  if (r.kind != relay_kind_stream || address.sin_family != AF_INET || length < sizeof address)
    return fail(r, EINVAL);
  r.handshake.command = common::relay_cmd_connect;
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
  return common::relay_send_stream(r.main_socket, r.handshake.work, bytes, flags, stream_key(r),
                                   r.last_error);
}

int relay_recv(relay& r, std::span<std::uint8_t> buffer, int flags) {
  if (r.state != relay_established || r.listening) return fail(r, ENOTTY);
  if (r.kind == relay_kind_datagram) return relay_recvfrom(r, buffer, flags, nullptr, nullptr);
  const ssize_t n = ::recv(r.main_socket, buffer.data(), buffer.size(), flags);
  if (n < 0) return fail(r, errno);
  if (r.link.encrypt) common::relay_xor(buffer.first(static_cast<std::size_t>(n)), key_byte(r));
  return static_cast<int>(n);
}

int relay_sendto(relay& r, std::span<const std::uint8_t> payload, int flags, const sockaddr_in* to,
                 socklen_t to_length) {
  if (r.kind != relay_kind_datagram || r.state != relay_established) return fail(r, ENOTTY);
  if (to == nullptr || to->sin_family != AF_INET || to_length < sizeof *to) return fail(r, EINVAL);
  if (!r.side.connections.empty()) return send_by_side(r, payload, *to);
  const std::vector<std::uint8_t> datagram =
      common::relay_build_datagram(r.link.channel, *to, payload, stream_key(r));
  const ssize_t sent =
      ::sendto(r.main_socket, datagram.data(), datagram.size(), flags | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&r.link.udp_endpoint), sizeof r.link.udp_endpoint);
  if (sent < 0) return fail(r, errno);
  if (r.options.keepalive_after_send != 0 && r.keepalive.answered && r.keepalive.missed == 0 &&
      r.keepalive.timer)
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
  if (!framed && !same_endpoint(sender, r.link.udp_endpoint)) return fail(r, EAGAIN);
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
  r.keepalive.missed = 0;
  // Frames of the side connections travel plain; only datagrams of the association are keyed.
  if (r.link.encrypt && !framed) common::relay_xor(buffer.first(payload_size), key_byte(r));
  return static_cast<int>(payload_size);
}

int relay_getsockname(relay& r, sockaddr_in& out, socklen_t length) {
  if ((r.state != relay_established && !r.listening) || length < sizeof out) return fail(r, EINVAL);
  out = r.link.bound;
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
  r.close_sockets();
  // The accepted peer's relay now owns the old descriptor number: a fresh socket, not a dup2
  // onto it, so that stream is left alone.
  r.main_socket = ::socket(r.domain, r.kind | SOCK_CLOEXEC, r.protocol);
  r.state = relay_connecting;
  r.listening = false;
  r.keepalive.answered = false;
  r.keepalive.missed = 0;
  r.keepalive.path = relay_keepalive_path::control;
  const int async = r.options.asynchronous;
  r.options.asynchronous = 1;  // from a deferred task the loop must keep running
  const sockaddr_in address = r.link.bound;
  if (r.main_socket < 0 || (start_command(r, address) != 0 && r.last_error != EINPROGRESS))
    notify_error(r, relay_ev_handshake);
  r.options.asynchronous = async;
}

}  // namespace

namespace {

// The next message on a listening stream. The stream is non-blocking for the loop; the accept
// waits for the whole message. False, with the error told, when the stream fails first.
bool wait_for_message(relay& r, relay_message& m) {
  std::size_t got = 0;
  while (got < m.size()) {
    const ssize_t n = ::recv(r.main_socket, m.data() + got, m.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{r.main_socket, POLLIN, 0};
      (void)::poll(&p, 1, -1);
    } else {
      r.last_error = n < 0 ? errno : EPIPE;
      notify_error(r);
      return false;
    }
  }
  return true;
}

// A new relay carries the accepted peer's stream; this one gives the stream up and binds
// afresh, from a deferred task, for the peer after it.
relay_ptr hand_over_stream(relay& r) {
  relay_ptr taken(new relay);
  taken->domain = r.domain;
  taken->kind = r.kind;
  taken->protocol = r.protocol;
  taken->main_socket = r.main_socket;
  taken->options.timeout_s = r.options.timeout_s;
  taken->options.asynchronous = r.options.asynchronous;
  taken->link = r.link;  // the bound address and the data key
  taken->server = r.server;
  taken->handshake.command = r.handshake.command;
  taken->state = relay_established;
  r.main_watch.reset();
  r.main_socket = -1;
  r.control_socket = -1;
  if (r.keepalive.timer) framework::stop_timer(*r.keepalive.timer);
  framework::schedule_task(&r, relay_rebind, rebind_priority);
  return taken;
}

}  // namespace

relay_ptr relay_accept(relay& r, sockaddr_in* peer, socklen_t* length) {
  if (r.state != relay_established) return nullptr;
  if (r.kind != relay_kind_stream || !r.listening) {
    r.last_error = EINVAL;
    return nullptr;
  }
  relay_message m{};
  if (!wait_for_message(r, m)) return nullptr;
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
  return hand_over_stream(r);
}

void relay_close(relay_ptr r) {
  if (!r) return;
  r->close_sockets();
  r->handshake.timer.reset();
  r->keepalive.timer.reset();
  r->options.user.reset();
  r->options.password.reset();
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
