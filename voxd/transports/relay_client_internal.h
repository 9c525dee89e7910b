// What the relay client's files share. The public calls and the subscribers live in
// relay_client.cpp; the control connection's handshake, the keepalives and the side connections
// (UDP over TCP) each have a file of their own and reach one another only through these.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "framework/timer.h"
#include "voxd/transports/relay_client.h"

namespace voxd::relay_detail {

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

}  // namespace voxd::relay_detail
