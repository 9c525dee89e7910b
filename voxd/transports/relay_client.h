// The media gateway's relay client, built on the event loop: a relay object wraps one relayed
// socket, makes the TCP control connection to the current relay server, runs the handshake step
// by step from socket events, keeps the relay alive with pings, and tells up to eight
// subscribers of readiness and errors. Failover between up to five servers is shared by every
// relay of the process.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/relay_wire.h"
#include "framework/app.h"
#include "framework/timer.h"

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

// What keeps an established relay alive: pings on the control connection (and, until it first
// answers, on the UDP association too), or UDP pings alone once a control connection that never
// answered is gone.
enum class relay_keepalive_path { control, udp_only };

class relay;

// One UDP-over-TCP connection of a command-5 relay.
struct relay_side_connection {
  relay* owner = nullptr;
  int tcp = -1;
  int udp = -1;
  sockaddr_in udp_local{};            // the source of the frames it hands to the main socket
  sockaddr_in delivery{};             // the main socket's own address
  std::vector<std::uint8_t> pending;  // output not yet sent
  std::size_t pending_at = 0;
  std::vector<std::uint8_t> input;  // the frame being read, its 2-byte length first
  std::size_t received = 0;
  framework::sock_watch watch;
  std::unique_ptr<framework::timer> reopen;
  ~relay_side_connection();
};

class relay {
 public:
  relay() = default;
  ~relay();
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;

  int domain = AF_INET;
  int kind = relay_kind_datagram;
  int protocol = 0;
  int main_socket = -1;
  int control_socket = -1;
  common::relay_channel_id channel{};
  int timeout_s = 20;
  int asynchronous = 0;
  int keepalive_after_send = 0;
  std::uint32_t port_range = 0;
  int command = 0;
  bool listening = false;
  sockaddr_in server{};
  std::optional<std::string> user, password;
  int last_error = 0;
  int state = relay_connecting;
  std::unique_ptr<framework::timer> command_timer;
  int answer_delay_s = 80;
  std::unique_ptr<framework::timer> keepalive_timer;
  int missed = 0;
  bool answered = false;
  relay_keepalive_path keepalive_path = relay_keepalive_path::control;
  sockaddr_in bound{};
  sockaddr_in udp_endpoint{};
  std::size_t work_length = 0, work_position = 0;
  std::array<std::uint8_t, 1024> work{};
  bool work_sending = false;    // the work buffer holds a message to send, else one to read
  bool reading_extras = false;  // the bytes after the command reply
  int encrypt = 0;
  std::uint32_t data_key = 0;
  std::list<relay_side_connection> side;
  int send_failures = 0;
  struct subscriber {
    int mask = 0;
    void* arg = nullptr;
    relay_callback fn = nullptr;
  };
  std::array<subscriber, 8> subscribers{};
  bool bind_ext = false;

  framework::sock_watch control_watch;
  framework::sock_watch main_watch;
};

// The server list from "relay-server" (at most five, "host[:port]", port from "relay-port" or
// 1080). -1 when the first entry is empty.
int relay_socket_init();
// The server every new relay takes; family 0 when none.
const sockaddr_in& relay_current_server();
// Moves the shared cursor on when this relay's server is still the current one.
void relay_next_server(const relay& r);

std::unique_ptr<relay> relay_socket(int domain, int type, int protocol);
int relay_setopt(relay& r, int option, const relay_option_value& value);
// 0 when the command completed, -1 with last error 115 while the handshake runs, else -1.
int relay_bind(relay& r, sockaddr_in address, socklen_t length);
int relay_connect(relay& r, const sockaddr_in& address, socklen_t length);
int relay_listen(relay& r);
// The next peer of a listening stream relay, with its address: a new relay that carries its
// stream, while this one binds afresh (deferred) for the peer after it. Null with error 4 when a
// keepalive came instead, or with the relay's code or a receive error.
std::unique_ptr<relay> relay_accept(relay& r, sockaddr_in* peer, socklen_t* length);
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
void relay_close(std::unique_ptr<relay> r);

int relay_socket_no(const relay& r);
int relay_get_sock(const relay& r);
void relay_set_sock(relay& r, int fd);
int relay_get_state(const relay& r);
int relay_get_last_error(const relay& r);
int relay_wait_socket(const relay& r, short events, std::chrono::milliseconds timeout);

}  // namespace voxd
