#include "common/relay_wire.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "common/byte_io.h"

namespace common {

namespace {

constexpr std::size_t digest_size = 16;
constexpr std::uint8_t channel_low_bits = 0x03;

void put_address(byte_writer& out, const sockaddr_in& address) {
  // Both already in network order: copied byte for byte.
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(&address.sin_addr.s_addr), 4));
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(&address.sin_port), 2));
}

sockaddr_in take_address(byte_reader& in) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const auto host = in.bytes(4);
  const auto port = in.bytes(2);
  if (in.ok()) {
    std::copy(host.begin(), host.end(), reinterpret_cast<std::uint8_t*>(&address.sin_addr.s_addr));
    std::copy(port.begin(), port.end(), reinterpret_cast<std::uint8_t*>(&address.sin_port));
  }
  return address;
}

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::uint8_t> relay_build_greeting(bool encrypt) {
  if (encrypt) return {relay_version, 2, relay_method_ombrix, relay_method_userpass};
  return {relay_version, 1, relay_method_userpass};
}

std::optional<std::vector<std::uint8_t>> relay_build_userpass(std::string_view user,
                                                              std::string_view password) {
  if (user.size() > relay_max_credential || password.size() > relay_max_credential)
    return std::nullopt;
  std::vector<std::uint8_t> message;
  byte_writer out(message);
  out.u8(relay_auth_version);
  out.u8(static_cast<std::uint8_t>(user.size()));
  out.bytes(text_bytes(user));
  out.u8(static_cast<std::uint8_t>(password.size()));
  out.bytes(text_bytes(password));
  return message;
}

std::vector<std::uint8_t> relay_ombrix_digest_input(std::string_view user,
                                                    std::span<const std::uint8_t, 4> nonce,
                                                    std::string_view password) {
  std::vector<std::uint8_t> input;
  byte_writer out(input);
  out.bytes(text_bytes(user));
  out.bytes(nonce);
  out.bytes(text_bytes(password));
  return input;
}

std::optional<std::vector<std::uint8_t>> relay_build_ombrix(
    std::string_view user, std::span<const std::uint8_t, 4> nonce,
    std::span<const std::uint8_t, 16> digest) {
  if (user.size() > relay_max_credential) return std::nullopt;
  std::vector<std::uint8_t> message;
  byte_writer out(message);
  out.u8(relay_auth_version);
  out.u8(static_cast<std::uint8_t>(user.size()));
  out.bytes(text_bytes(user));
  out.bytes(nonce);
  out.bytes(digest);
  static_assert(digest_size == 16);
  return message;
}

relay_message relay_build_request(std::uint8_t command, const sockaddr_in& address) {
  relay_message message{};
  byte_writer out(message);
  out.u8(relay_version);
  out.u8(command);
  out.u8(0);
  out.u8(relay_address_ipv4);
  put_address(out, address);
  return message;
}

relay_reply relay_parse_reply(std::span<const std::uint8_t, relay_message_size> bytes) {
  byte_reader in(bytes);
  in.u8();
  relay_reply reply;
  reply.code = in.u8();
  in.skip(2);
  reply.bound = take_address(in);
  return reply;
}

relay_message relay_keepalive_message(std::uint8_t kind) {
  return {relay_keepalive_mark, kind, 0, relay_address_ipv4, 0, 0, 0, 0, 0, 0};
}

std::optional<std::uint8_t> relay_keepalive_kind(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < relay_message_size || bytes[0] != relay_keepalive_mark) return std::nullopt;
  return bytes[1];
}

relay_message relay_client_header(const relay_channel_id& channel, const sockaddr_in& to) {
  relay_message header{};
  byte_writer out(header);
  out.bytes(channel);
  put_address(out, to);
  header[3] = static_cast<std::uint8_t>((header[3] & ~channel_low_bits) | relay_address_ipv4);
  return header;
}

relay_datagram relay_parse_datagram(std::span<const std::uint8_t> bytes) {
  relay_datagram d;
  if (bytes.size() < relay_message_size) return d;
  if (bytes[0] == relay_keepalive_mark) {
    d.kind = relay_datagram::keepalive;
    d.value = bytes[1];
    return d;
  }
  if (bytes[0] != 0) return d;
  if (bytes[1] != 0) {
    d.kind = relay_datagram::error;
    d.value = bytes[1];
    return d;
  }
  if (bytes[2] != 0 || bytes[3] != relay_address_ipv4) return d;
  byte_reader in(bytes.subspan(4));
  d.source = take_address(in);
  d.payload = in.rest();
  d.kind = relay_datagram::data;
  return d;
}

std::vector<std::uint8_t> relay_build_datagram(const relay_channel_id& channel,
                                               const sockaddr_in& to,
                                               std::span<const std::uint8_t> payload,
                                               std::optional<std::uint8_t> key) {
  const relay_message header = relay_client_header(channel, to);
  std::vector<std::uint8_t> datagram(header.size() + payload.size());
  std::copy(header.begin(), header.end(), datagram.begin());
  std::copy(payload.begin(), payload.end(), datagram.begin() + header.size());
  if (key) relay_xor(std::span(datagram).subspan(relay_message_size), *key);
  return datagram;
}

std::vector<std::uint8_t> relay_build_frame(const sockaddr_in& to,
                                            std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  byte_writer out(frame);
  out.be16(static_cast<std::uint16_t>(payload.size() + relay_message_size));
  out.u8(0);
  out.u8(relay_address_ipv4);
  put_address(out, to);
  out.bytes(payload);
  return frame;
}

std::array<std::uint8_t, 6> relay_side_greeting(const relay_channel_id& channel) {
  return {relay_keepalive_mark, 0, channel[0], channel[1], channel[2], channel[3]};
}

void relay_xor(std::span<std::uint8_t> bytes, std::uint8_t key) {
  for (std::uint8_t& b : bytes) b ^= key;
}

ssize_t relay_recv_datagram(int fd, relay_message& header, std::span<std::uint8_t> payload,
                            int flags, sockaddr_in& sender) {
  iovec parts[2] = {{header.data(), header.size()}, {payload.data(), payload.size()}};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return ::recvmsg(fd, &message, flags);
}

int relay_send_stream(int fd, std::span<std::uint8_t> work, std::span<const std::uint8_t> payload,
                      int flags, std::optional<std::uint8_t> key, int& error) {
  std::size_t done = 0;
  while (done < payload.size()) {
    const std::size_t piece = std::min(work.size(), payload.size() - done);
    std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(done), piece, work.begin());
    if (key) relay_xor(work.first(piece), *key);
    const ssize_t sent = ::send(fd, work.data(), piece, flags | MSG_NOSIGNAL);
    if (sent < 0) {
      error = errno;
      return done > 0 ? static_cast<int>(done) : -1;
    }
    done += static_cast<std::size_t>(sent);
    if (static_cast<std::size_t>(sent) < piece) break;
  }
  return static_cast<int>(done);
}

}  // namespace common
