// The relay protocol's messages, as both relay clients (the SIP agent's blocking one and the media
// gateway's event-driven one) put them on the wire: greeting, authentication requests, command
// request and reply, keepalives, the datagram header and the UDP-over-TCP frame. Pure encoders
// and decoders, and the send and receive calls both make in the same way; the clients own the
// sockets, timers and retries.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace common {

inline constexpr std::uint8_t relay_version = 5;
inline constexpr std::uint8_t relay_method_none = 0x00;
inline constexpr std::uint8_t relay_method_userpass = 0x02;
inline constexpr std::uint8_t relay_method_ombrix = 0xDB;
inline constexpr std::uint8_t relay_auth_version = 1;
inline constexpr std::uint8_t relay_address_ipv4 = 1;
inline constexpr std::uint8_t relay_keepalive_mark = 0xDB;
inline constexpr std::uint8_t relay_ping = 0;
inline constexpr std::uint8_t relay_pong = 1;
inline constexpr std::size_t relay_message_size = 10;  // command, reply, keepalive, header
inline constexpr std::size_t relay_max_credential = 255;
inline constexpr int relay_default_port = 1080;

enum relay_command : std::uint8_t {
  relay_cmd_connect = 1,
  relay_cmd_bind = 2,
  relay_cmd_udp = 3,
  relay_cmd_udp_ext1 = 4,  // with a channel identifier
  relay_cmd_udp_over_tcp = 5,
};

using relay_message = std::array<std::uint8_t, relay_message_size>;
using relay_channel_id = std::array<std::uint8_t, 4>;

// 05 01 02, or 05 02 DB 02 when data encryption is wanted.
std::vector<std::uint8_t> relay_build_greeting(bool encrypt);

// 01 ULEN user PLEN password; nullopt when either is longer than 255 bytes.
std::optional<std::vector<std::uint8_t>> relay_build_userpass(std::string_view user,
                                                              std::string_view password);

// The digest input of the ombrix method: user ‖ nonce ‖ password.
std::vector<std::uint8_t> relay_ombrix_digest_input(std::string_view user,
                                                    std::span<const std::uint8_t, 4> nonce,
                                                    std::string_view password);
// 01 ULEN user nonce(4) digest(16); nullopt for a user name longer than 255 bytes.
std::optional<std::vector<std::uint8_t>> relay_build_ombrix(
    std::string_view user, std::span<const std::uint8_t, 4> nonce,
    std::span<const std::uint8_t, 16> digest);

// 05 CMD 00 01 address port; address and port as in the socket address (network order).
relay_message relay_build_request(std::uint8_t command, const sockaddr_in& address);

struct relay_reply {
  std::uint8_t code = 0;  // REP; 0 is success
  sockaddr_in bound{};    // BND.ADDR and BND.PORT
};
// Only REP and BND are read; the other bytes are not examined.
relay_reply relay_parse_reply(std::span<const std::uint8_t, relay_message_size> bytes);

// DB kind 00 01 and six zero bytes.
relay_message relay_keepalive_message(std::uint8_t kind);
// The keepalive kind (ping or pong) when the bytes are one.
std::optional<std::uint8_t> relay_keepalive_kind(std::span<const std::uint8_t> bytes);

// The client's datagram header: the channel identifier with the low two bits of byte 3 set to
// 01 (00 00 00 01 without one), then the destination.
relay_message relay_client_header(const relay_channel_id& channel, const sockaddr_in& to);

// What a datagram from the relay is.
struct relay_datagram {
  enum kind_type { data, keepalive, error, malformed } kind = malformed;
  std::uint8_t value = 0;  // the keepalive kind or the error code
  sockaddr_in source{};    // for data
  std::span<const std::uint8_t> payload;
};
relay_datagram relay_parse_datagram(std::span<const std::uint8_t> bytes);

// A datagram for the relay: the client header, then the payload, XORed with the data key when
// one is given.
std::vector<std::uint8_t> relay_build_datagram(const relay_channel_id& channel,
                                               const sockaddr_in& to,
                                               std::span<const std::uint8_t> payload,
                                               std::optional<std::uint8_t> key);

// The UDP-over-TCP frame: length (header included) 00 01 address port payload.
std::vector<std::uint8_t> relay_build_frame(const sockaddr_in& to,
                                            std::span<const std::uint8_t> payload);
// DB 00 and the channel identifier: the first bytes of every side connection.
std::array<std::uint8_t, 6> relay_side_greeting(const relay_channel_id& channel);

// Every byte XORed with the data key (both directions, payload only).
void relay_xor(std::span<std::uint8_t> bytes, std::uint8_t key);

// Receives one datagram from the relay, its header into `header` and the rest into `payload`, as
// recvmsg does (the size of the whole datagram, or -1 with errno set).
ssize_t relay_recv_datagram(int fd, relay_message& header, std::span<std::uint8_t> payload,
                            int flags, sockaddr_in& sender);

// Sends stream data on an established relay connection, piece by piece through `work` so that
// the caller's bytes stay as they are when they are XORed with the data key. The bytes sent, or
// -1 with `error` set when nothing went; a short send ends the loop.
int relay_send_stream(int fd, std::span<std::uint8_t> work, std::span<const std::uint8_t> payload,
                      int flags, std::optional<std::uint8_t> key, int& error);

}  // namespace common
