// What the relay client's files share: the relay object, which no other code sees, and the calls
// between its files. The public calls and the subscribers live in relay_client.cpp; the control
// connection's handshake, the keepalives and the side connections (UDP over TCP) each have a
// file of their own and reach one another only through these.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/timer.h"
#include "voxd/transports/relay_client.h"

namespace voxd {

// What keeps an established relay alive: pings on the control connection (and, until it first
// answers, on the UDP association too), or UDP pings alone once a control connection that never
// answered is gone.
enum class relay_keepalive_path { control, udp_only };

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

// One relayed socket. The calls of relay_client.cpp set it up and read it; each part below is
// changed by the one file named beside it.
class relay {
 public:
  relay() = default;
  ~relay();
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;
  // Stops watching and closes the main socket, the control connection and the side connections.
  void close_sockets();

  int domain = AF_INET;
  int kind = relay_kind_datagram;
  int protocol = 0;
  int main_socket = -1;     // the relayed socket: the stream, or the datagram relay's UDP socket
  int control_socket = -1;  // a datagram relay's TCP connection to the server; -1 when none
  framework::sock_watch main_watch;
  framework::sock_watch control_watch;
  sockaddr_in server{};  // this relay's server: the shared cursor's entry when it was made
  int state = relay_connecting;
  bool listening = false;
  int last_error = 0;

  // Set by relay_setopt and relay_bind before the command starts.
  struct {
    int timeout_s = 20;
    int asynchronous = 0;
    int keepalive_after_send = 0;
    std::uint32_t port_range = 0;  // low 16 bits the first port, high 16 bits how many
    std::optional<std::string> user, password;
    bool bind_ext = false;  // port 0 is asked for and the allocated port read from the reply
  } options;

  // The command's exchange on the control connection (relay_client_handshake.cpp).
  struct {
    int command = 0;
    std::unique_ptr<framework::timer> timer;  // "relay_cmd_timeout"
    std::array<std::uint8_t, 1024> work{};
    std::size_t length = 0, position = 0;
    bool sending = false;         // the work buffer holds a message to send, else one to read
    bool reading_extras = false;  // the bytes after the command reply
  } handshake;

  // What the handshake agreed with the server (relay_client_handshake.cpp).
  struct {
    sockaddr_in bound{};  // the requested address, then what relay_getsockname reports
    sockaddr_in udp_endpoint{};
    common::relay_channel_id channel{};
    bool encrypt = false;  // the data is XORed with the key byte
    std::uint32_t data_key = 0;
  } link;

  // Pings and pongs once established (relay_client_keepalive.cpp).
  struct {
    std::unique_ptr<framework::timer> timer;  // "relay_tcp_keepalive_timeout"
    relay_keepalive_path path = relay_keepalive_path::control;
    std::chrono::seconds answer_delay{80};  // the next ping after a pong
    int missed = 0;                         // pings since the last sign of life
    bool answered = false;                  // a pong came on the control connection
  } keepalive;

  // UDP over TCP (relay_client_side.cpp).
  struct {
    std::list<relay_side_connection> connections;
    int send_failures = 0;
  } side;

  struct subscriber {
    int mask = 0;
    void* arg = nullptr;
    relay_callback fn = nullptr;
  };
  std::array<subscriber, 8> subscribers{};
};

namespace relay_detail {

inline constexpr int once = 1;  // a timer's run count: fire once, then wait to be armed again

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b);
// Records the error for relay_get_last_error; -1 for the caller to return.
int fail(relay& r, int error);
std::uint8_t key_byte(const relay& r);
// The data key when data is encrypted.
std::optional<std::uint8_t> stream_key(const relay& r);
// Tells the subscribers whose mask holds one of the events.
void notify(relay& r, int events);
// Tells every subscriber, with the error bit added.
void notify_error(relay& r, int events = 0);
// Watches the main socket for what the subscribers want, or stops watching it.
void watch_main(relay& r);

// The control connection's command: binds the main socket for a datagram relay, connects to the
// server and starts the handshake; blocks until established unless the relay is asynchronous.
int start_command(relay& r, const sockaddr_in& address);

// Sends a keepalive without blocking; true when all ten bytes went.
bool send_keepalive(int fd, std::uint8_t kind, const sockaddr_in* to);
// Once established: the first ping's timer. False when no timer can be made.
bool start_keepalives(relay& r);
// The keepalive timer's one callback: a round on the path the relay keeps alive by.
void on_keepalive_timer(void* arg);
// A keepalive read from a TCP connection to the relay.
void answer_stream_keepalive(relay& r, int fd, std::uint8_t kind);
// A keepalive datagram from the relay's UDP endpoint.
void answer_udp_keepalive(relay& r, std::uint8_t kind);
// The control connection after establishment: keepalives only.
void take_control_keepalives(relay& r);
// A ping or pong on the stream of a listening relay; false when the next bytes are not one.
bool take_stream_keepalive(relay& r);

// The side connections that a UDP-over-TCP relay starts with.
void open_side_connections(relay& r);
// True when the datagram came from one of the relay's own side connections.
bool from_side(const relay& r, const sockaddr_in& source);
int send_by_side(relay& r, std::span<const std::uint8_t> payload, const sockaddr_in& to);

}  // namespace relay_detail

}  // namespace voxd
