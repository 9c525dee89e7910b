// The agent's relay client: when relay servers are configured, SIP does not leave from a socket
// of ours but through a relay server, which lends us a public UDP endpoint. The set-up is
// blocking (it runs only at start-up); afterwards every SIP datagram travels to the relay with a
// 10-byte header naming its real destination, and a keepalive every 30 s proves the relay alive.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/relay_wire.h"

namespace sipua {

inline constexpr int relay_kind_stream = 1;
inline constexpr int relay_kind_datagram = 2;
inline constexpr int relay_state_ready = 4;

// Option numbers of relay_setopt.
enum relay_option : int {
  relay_opt_timeout = 1,    // int, seconds; below 1 blocks without limit
  relay_opt_kept = 2,       // int, kept and unused
  relay_opt_server = 3,     // sockaddr_in
  relay_opt_user = 4,       // text or none
  relay_opt_password = 5,   // text or none
  relay_opt_encrypt = 6,    // int: offer the ombrix method
  relay_opt_udp_ext1 = 7,   // int: command 4 and a channel identifier
  relay_opt_bind_ext1 = 8,  // int: bind to port 0 and read the public port
};
using relay_option_value = std::variant<int, sockaddr_in, std::optional<std::string_view>>;

struct relay_client {
  relay_client() = default;
  ~relay_client();
  relay_client(const relay_client&) = delete;
  relay_client& operator=(const relay_client&) = delete;

  int family = AF_INET;
  int kind = relay_kind_datagram;
  int protocol = 0;
  int main_socket = -1;     // the relayed datagrams (or the stream of a stream client)
  int control_socket = -1;  // the TCP control connection of a datagram client
  common::relay_channel_id channel{};
  int timeout_s = 20;
  int option2 = 0;
  int command = 0;
  bool listening = false;
  sockaddr_in server{};
  std::optional<std::string> user, password;
  int last_error = 0;
  int state = 0;
  int missed = 0;              // keepalives sent since the last answer
  bool control_lost = false;   // the relay closed the control connection
  sockaddr_in relay_side{};    // where the relay makes us reachable
  sockaddr_in udp_endpoint{};  // where datagrams and keepalives go
  std::array<std::uint8_t, 1024> work{};
  int encrypt = 0;
  int udp_ext1 = 0;
  int bind_ext1 = 0;
  std::uint32_t nonce = 0;
};

// None for a family other than AF_INET or when no socket can be had.
std::unique_ptr<relay_client> relay_socket(int family, int kind, int protocol);
int relay_setopt(relay_client& r, int number, const relay_option_value& value);
int relay_socket_no(const relay_client& r);
int relay_get_sock(const relay_client& r);
void relay_set_sock(relay_client& r, int fd);
int relay_get_state(const relay_client& r);
int relay_get_last_error(const relay_client& r);
// Closes both sockets and sets them to -1; the object stays.
void _relay_close(relay_client& r);
void relay_close(std::unique_ptr<relay_client> r);
int relay_getsockname(relay_client& r, sockaddr_in& out, socklen_t length);
int relay_bind(relay_client& r, const sockaddr_in& address, socklen_t length);
int relay_connect(relay_client& r, const sockaddr_in& address, socklen_t length);
int relay_listen(relay_client& r, int backlog);
// Payload bytes sent, or negative with the last error set.
int relay_sendto(relay_client& r, std::span<const std::uint8_t> payload, int flags,
                 const sockaddr_in* to, socklen_t to_length);
// Payload bytes received, or -1: EAGAIN for a keepalive or a datagram from anyone but the
// relay, EDOM for a malformed one, the relay's code for its error datagrams.
int relay_recvfrom(relay_client& r, std::span<std::uint8_t> buffer, int flags, sockaddr_in* from,
                   socklen_t* from_length);
int relay_send(relay_client& r, std::span<const std::uint8_t> payload, int flags);
int relay_recv(relay_client& r, std::span<std::uint8_t> buffer, int flags);
// 0, or -1 when the relay is considered lost (seven keepalives in a row without an answer, or
// a send that fails).
int relay_keepalive(relay_client& r);

// Steps of the command exchange, exposed for tests.
int timed_connect(int fd, const sockaddr_in& address, int seconds);
int sendn(int fd, std::span<const std::uint8_t> bytes, int seconds);
int recvn(int fd, std::span<std::uint8_t> bytes, int seconds);
int relay_do_cmd(relay_client& r, const sockaddr_in& address);
int relay_keepalive_ack(relay_client& r);

}  // namespace sipua
