// The media gateway's relay client, built on the event loop: a relay object wraps one relayed
// socket, makes the TCP control connection to the current relay server, runs the handshake step
// by step from socket events, keeps the relay alive with pings, and tells up to eight
// subscribers of readiness and errors. Failover between up to five servers is shared by every
// relay of the process.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "common/relay_wire.h"

namespace voxd {

// Subscriber event bits.
inline constexpr int relay_ev_readable = 1;
inline constexpr int relay_ev_writable = 4;
inline constexpr int relay_ev_error = 8;
inline constexpr int relay_ev_handshake = 0x200;

inline constexpr int relay_kind_stream = 1;
inline constexpr int relay_kind_datagram = 2;

enum relay_state : int {
  relay_connecting = 0,
  relay_greeting = 1,
  relay_authenticating = 2,
  relay_requesting = 3,
  relay_established = 4,
};

enum relay_option : int {
  relay_opt_timeout = 1,
  relay_opt_async = 2,
  relay_opt_server = 3,
  relay_opt_user = 4,
  relay_opt_password = 5,
  relay_opt_port_range = 6,
  relay_opt_keepalive_after_send = 7,
};
using relay_option_value =
    std::variant<int, std::uint32_t, sockaddr_in, std::optional<std::string_view>>;

using relay_callback = void (*)(void* arg, int events, int fd);

// A relay's state is its own: outside the client it is reached only through the calls below.
class relay;
struct relay_deleter {
  void operator()(relay* r) const;
};
using relay_ptr = std::unique_ptr<relay, relay_deleter>;

// The server list from "relay-server" (at most five, "host[:port]", port from "relay-port" or
// 1080). -1 when the first entry is empty.
int relay_socket_init();
// The server every new relay takes; family 0 when none.
const sockaddr_in& relay_current_server();
// Moves the shared cursor on when this relay's server is still the current one.
void relay_next_server(const relay& r);

relay_ptr relay_socket(int domain, int type, int protocol);
int relay_setopt(relay& r, int option, const relay_option_value& value);
// 0 when the command completed, -1 with last error 115 while the handshake runs, else -1.
int relay_bind(relay& r, sockaddr_in address, socklen_t length);
int relay_connect(relay& r, const sockaddr_in& address, socklen_t length);
int relay_listen(relay& r);
// The next peer of a listening stream relay, with its address: a new relay that carries its
// stream, while this one binds afresh (deferred) for the peer after it. Null with error 4 when a
// keepalive came instead, or with the relay's code or a receive error.
relay_ptr relay_accept(relay& r, sockaddr_in* peer, socklen_t* length);
int relay_send(relay& r, std::span<const std::uint8_t> bytes, int flags);
int relay_recv(relay& r, std::span<std::uint8_t> buffer, int flags);
int relay_sendto(relay& r, std::span<const std::uint8_t> payload, int flags, const sockaddr_in* to,
                 socklen_t to_length);
int relay_recvfrom(relay& r, std::span<std::uint8_t> buffer, int flags, sockaddr_in* from,
                   socklen_t* from_length);
int relay_getsockname(relay& r, sockaddr_in& out, socklen_t length);
int relay_async_select(relay& r, int mask, void* arg, relay_callback fn);
int relay_async_cancel_select(relay& r, void* arg, relay_callback fn);
// Tears everything down now and frees the object from a deferred task, so that a relay may be
// closed from inside its own callbacks.
void relay_close(relay_ptr r);

int relay_socket_no(const relay& r);
int relay_get_sock(const relay& r);
void relay_set_sock(relay& r, int fd);
int relay_get_state(const relay& r);
int relay_get_last_error(const relay& r);
int relay_wait_socket(const relay& r, short events, std::chrono::milliseconds timeout);

}  // namespace voxd
