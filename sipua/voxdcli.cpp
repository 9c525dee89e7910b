#include "sipua/voxdcli.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "common/byte_io.h"
#include "platform/paths.h"
#include "sipua/runtime/log.h"

namespace sipua {
namespace {

constexpr std::string_view unix_scheme = "unix:";
constexpr std::string_view tcp_scheme = "tcp:";
constexpr std::size_t frame_header_size = 2;
constexpr int linger_seconds = 5;
// Name and value of a session attribute travel with one length byte each, within one reply
// buffer's worth of request.
constexpr std::size_t session_attr_max = 253;

using steady = std::chrono::steady_clock;

// Waits until the descriptor is ready for the events; false once the deadline has passed or
// the wait failed. Without a deadline it waits for as long as it takes.
bool wait_ready(int fd, short events, std::optional<steady::time_point> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now());
      wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    pollfd slot{fd, events, 0};
    const int ready = ::poll(&slot, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Every byte, or false; a stream may take them in pieces.
bool send_all(int fd, std::span<const std::uint8_t> data,
              std::optional<steady::time_point> deadline) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (sent <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

bool recv_all(int fd, std::span<std::uint8_t> data, std::optional<steady::time_point> deadline) {
  while (!data.empty()) {
    const ssize_t got = ::recv(fd, data.data(), data.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLIN, deadline)) return false;
      continue;
    }
    if (got <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<std::size_t> recv_length(int fd, std::optional<steady::time_point> deadline) {
  std::array<std::uint8_t, frame_header_size> header{};
  if (!recv_all(fd, header, deadline)) return std::nullopt;
  return header[0] | std::size_t{header[1]} << 8;
}

// The payload of `length` bytes: as much as out holds, then the rest read and dropped, so that
// the stream stays in step with the requests.
int recv_payload(int fd, std::size_t length, std::span<std::uint8_t> out,
                 std::optional<steady::time_point> deadline) {
  const std::size_t kept = std::min(length, out.size());
  if (!recv_all(fd, out.first(kept), deadline)) return -1;
  std::array<std::uint8_t, voxd_reply_size> discard{};
  for (std::size_t left = length - kept; left > 0;) {
    const std::size_t piece = std::min(left, discard.size());
    if (!recv_all(fd, std::span(discard).first(piece), deadline)) return -1;
    left -= piece;
  }
  return static_cast<int>(kept);
}

}  // namespace

bool connect_within(int fd, const sockaddr* address, socklen_t size) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  bool connected = ::connect(fd, address, size) == 0;
  if (!connected && (errno == EINPROGRESS || errno == EINTR) &&
      wait_ready(fd, POLLOUT, steady::now() + voxd_reply_limit)) {
    int error = 0;
    socklen_t length = sizeof(error);
    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0 && connected;
}

std::optional<sockaddr_in> tcp_parse_addr(std::string_view text, std::uint16_t default_port) {
  std::array<std::uint8_t, 4> parts{};
  const char* at = text.data();
  const char* const end = text.data() + text.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    unsigned value = 0;
    const auto [next, error] = std::from_chars(at, end, value);
    if (error != std::errc{} || value > 255) return std::nullopt;
    parts[i] = static_cast<std::uint8_t>(value);
    at = next;
    if (i + 1 < parts.size()) {
      if (at == end || *at != '.') return std::nullopt;
      ++at;
    }
  }
  std::uint16_t port = default_port;
  if (at != end) {
    if (*at != ':') return std::nullopt;
    const auto [next, error] = std::from_chars(at + 1, end, port);
    if (error != std::errc{} || next != end) return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::uint32_t host = 0;
  for (const std::uint8_t part : parts) host = host << 8 | part;
  address.sin_addr.s_addr = htonl(host);
  return address;
}

std::optional<voxd_address> parse_voxd_address(std::string_view text) {
  voxd_address address;
  if (text.starts_with(unix_scheme)) {
    address.path = std::string(text.substr(unix_scheme.size()));
  } else if (text.starts_with(tcp_scheme)) {
    address.inet = tcp_parse_addr(text.substr(tcp_scheme.size()), voxd_default_tcp_port);
  } else if (text.find('/') != std::string_view::npos) {
    address.path = std::string(text);
  } else {
    address.inet = tcp_parse_addr(text, voxd_default_tcp_port);
  }
  if (!address.path && !address.inet) return std::nullopt;
  return address;
}

int unix_connect(int fd, std::string_view path) {
  // A path that does not fit would name another socket: refuse it rather than cut it.
  const auto address = platform::unix_address(path);
  if (!address) return -1;
  platform::unique_fd own;
  if (fd < 0) {
    own.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!own) return -1;
    fd = own.get();
  }
  if (!connect_within(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)))
    return -1;
  own.release();
  return fd;
}

int tcp_connect(int fd, const sockaddr_in& address) {
  if (address.sin_family != AF_INET) return -1;
  platform::unique_fd own;
  if (fd <= 0) {
    own.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!own) return -1;
    fd = own.get();
  }
  const linger lingering{1, linger_seconds};
  if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingering, sizeof(lingering)) != 0) return -1;
  if (!connect_within(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address))) return -1;
  own.release();
  return fd;
}

int voxd_connect(std::string_view text) {
  const auto address = parse_voxd_address(text);
  if (!address) return -1;
  if (address->path) return unix_connect(-1, *address->path);
  return tcp_connect(-1, *address->inet);
}

int voxdcli_send_packet(int fd, std::span<const std::uint8_t> payload,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (payload.size() > voxd_max_payload) return -1;
  const std::array<std::uint8_t, frame_header_size> header = {
      static_cast<std::uint8_t>(payload.size() & 0xff),
      static_cast<std::uint8_t>(payload.size() >> 8)};
  if (!send_all(fd, header, deadline) || !send_all(fd, payload, deadline)) return -1;
  return static_cast<int>(payload.size());
}

int voxdcli_recv_packet(int fd, std::span<std::uint8_t> out,
                        std::optional<std::chrono::steady_clock::time_point> deadline) {
  const auto length = recv_length(fd, deadline);
  return length ? recv_payload(fd, *length, out, deadline) : -1;
}

std::unique_ptr<voxdcli> voxdcli::create(std::string_view address,
                                         std::chrono::milliseconds reply_limit) {
  std::unique_ptr<voxdcli> client(new voxdcli);
  platform::unique_fd connection(voxd_connect(address));
  if (!connection) {
    SIPUA_DEBUG("FUNCTION FAILED");
    return nullptr;
  }
  client->info_connection_ = std::move(connection);
  client->address_ = std::string(address);
  client->reply_limit_ = reply_limit;
  return client;
}

std::optional<common::media_gateway_info> voxdcli::getinfo() {
  const std::array request = {static_cast<std::uint8_t>(voxd_message_type::get_info)};
  // The information reply grows with the gateway's devices and formats: take it whole.
  const auto body =
      exchange(info_connection_, request, voxd_message_type::get_info_reply, voxd_max_payload);
  common::media_gateway_info got;
  if (!body || common::decode_media_gateway_info(*body, got) < 0) {
    SIPUA_DEBUG("FUNCTION FAILED");
    return std::nullopt;
  }
  info_ = got;
  return got;
}

// Closing a session's connection ends the session and its channels in the gateway.
voxdcli::~voxdcli() = default;

std::optional<std::vector<std::uint8_t>> voxdcli::exchange(platform::unique_fd& connection,
                                                           std::span<const std::uint8_t> request,
                                                           voxd_message_type reply,
                                                           std::size_t capacity) {
  if (silent_ || !connection) return std::nullopt;
  // As large as this reply and no larger: the limit is for the largest that the gateway may
  // send, and a buffer of that size would stay resident long after the reply.
  std::vector<std::uint8_t> answer;
  const auto deadline = steady::now() + reply_limit_;
  int length = -1;
  if (voxdcli_send_packet(connection.get(), request, deadline) >= 0) {
    if (const auto announced = recv_length(connection.get(), deadline)) {
      answer.resize(std::min(*announced, capacity));
      length = recv_payload(connection.get(), *announced, answer, deadline);
    }
  }
  if (length < 0) {
    // A reply that comes late would answer the next request: the connection goes with it.
    connection.reset();
    fall_silent();
    return std::nullopt;
  }
  if (length < 1) return std::nullopt;
  answer.resize(static_cast<std::size_t>(length));
  const auto code = static_cast<voxd_message_type>(answer[0]);
  if (code == reply) {
    answer.erase(answer.begin());
    return answer;
  }
  if (code == voxd_message_type::error && answer.size() >= 2) {
    // The gateway's own words: one line, printed as the bytes they are.
    const std::string text(answer.begin() + 2, answer.end());
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.c_str());
  }
  return std::nullopt;
}

void voxdcli::fall_silent() {
  if (silent_) return;
  silent_ = true;
  SIPUA_DEBUG("media gateway %s does not answer", address_.c_str());
  if (on_silent_) on_silent_();
}

voxdcli_session* voxdcli::session(int number) const {
  if (number < 0 || number >= voxd_max_sessions) return nullptr;
  return sessions_[static_cast<std::size_t>(number)].get();
}

const voxdcli_session* voxdcli::get_session(int number) const { return session(number); }

int voxdcli::create_session(int argument) {
  if (silent_) return -1;
  for (std::size_t slot = 0; slot < sessions_.size(); ++slot) {
    if (sessions_[slot]) continue;
    platform::unique_fd connection(voxd_connect(address_));
    if (!connection) {
      SIPUA_DEBUG("FUNCTION FAILED");
      return -1;
    }
    auto created = std::make_unique<voxdcli_session>();
    created->connection = std::move(connection);
    created->argument = argument;
    sessions_[slot] = std::move(created);
    return static_cast<int>(slot);
  }
  SIPUA_DEBUG("FUNCTION FAILED");
  return -1;
}

int voxdcli::close_session(int number) {
  if (!session(number)) return -1;
  sessions_[static_cast<std::size_t>(number)].reset();
  return 0;
}

int voxdcli::open_channel(int number, const common::channel_info& channel) {
  voxdcli_session* s = session(number);
  if (!s || s->channels.size() >= voxd_max_channels) return -1;
  std::vector<std::uint8_t> request = {static_cast<std::uint8_t>(voxd_message_type::open_channel)};
  request.resize(1 + common::channel_info_with_format_size);
  const int length = common::encode_channel_info(channel, std::span(request).subspan(1));
  if (length < 0) return -1;
  request.resize(1 + static_cast<std::size_t>(length));
  const auto body = exchange(s->connection, request, voxd_message_type::open_channel_reply);
  common::channel_info opened;
  if (!body || common::decode_channel_info(*body, opened) < 0) {
    SIPUA_DEBUG("FUNCTION FAILED");
    return -1;
  }
  s->channels.push_back(std::move(opened));
  return static_cast<int>(s->channels.back().id);
}

int voxdcli::close_channel(int number, std::uint32_t id) {
  voxdcli_session* s = session(number);
  if (!s) return -1;
  const auto kept = std::find_if(s->channels.begin(), s->channels.end(),
                                 [id](const common::channel_info& c) { return c.id == id; });
  if (kept == s->channels.end()) return -1;
  std::vector<std::uint8_t> request;
  common::byte_writer out(request);
  out.u8(static_cast<std::uint8_t>(voxd_message_type::close_channel));
  out.le32(id);
  if (!exchange(s->connection, request, voxd_message_type::close_channel_reply)) {
    SIPUA_DEBUG("FUNCTION FAILED");
    return -1;
  }
  s->channels.erase(kept);
  return 0;
}

const common::channel_info* voxdcli::get_channel_info(int number, std::uint32_t id) const {
  const voxdcli_session* s = session(number);
  if (!s) return nullptr;
  for (const auto& channel : s->channels)
    if (channel.id == id) return &channel;
  return nullptr;
}

int voxdcli::set_channel_info(int number, std::uint32_t id, const common::channel_info& channel) {
  voxdcli_session* s = session(number);
  if (!s) return -1;
  const auto kept = std::find_if(s->channels.begin(), s->channels.end(),
                                 [id](const common::channel_info& c) { return c.id == id; });
  if (kept == s->channels.end()) return -1;
  std::vector<std::uint8_t> request(1 + 4 + common::channel_info_with_format_size);
  common::byte_writer head{std::span(request).first(5)};
  head.u8(static_cast<std::uint8_t>(voxd_message_type::set_channel_info));
  head.le32(id);
  const int length = common::encode_channel_info(channel, std::span(request).subspan(5));
  if (length < 0) return -1;
  request.resize(5 + static_cast<std::size_t>(length));
  const auto body = exchange(s->connection, request, voxd_message_type::set_channel_info_reply);
  common::channel_info now;
  if (!body || body->size() < 4 ||
      common::decode_channel_info(std::span<const std::uint8_t>(*body).subspan(4), now) < 0) {
    SIPUA_DEBUG("FUNCTION FAILED");
    return -1;
  }
  *kept = std::move(now);
  return 0;
}

int voxdcli::enable_channel(int number, std::uint32_t id, channel_enable mode) {
  voxdcli_session* s = session(number);
  if (!s) return -1;
  std::vector<std::uint8_t> request;
  common::byte_writer out(request);
  out.u8(static_cast<std::uint8_t>(voxd_message_type::set_channel_enable));
  out.le32(id);
  out.u8(static_cast<std::uint8_t>(mode));
  if (!exchange(s->connection, request, voxd_message_type::set_channel_enable_reply)) {
    SIPUA_DEBUG("FUNCTION FAILED");
    return -1;
  }
  return 0;
}

int voxdcli::send_event(const media_event& event) {
  voxdcli_session* s = session(event.session);
  if (!s || event.data.size() > media_event_max_data) return -1;
  std::vector<std::uint8_t> request;
  common::byte_writer out(request);
  out.u8(static_cast<std::uint8_t>(voxd_message_type::event));
  out.u8(event.type);
  out.le32(event.channel);
  out.le16(static_cast<std::uint16_t>(event.data.size()));
  out.bytes(event.data);
  if (!exchange(s->connection, request, voxd_message_type::event_reply)) {
    SIPUA_DEBUG("FUNCTION FAILED");
    return -1;
  }
  return 0;
}

int voxdcli::set_session_attr(int number, std::string_view name, std::string_view value) {
  voxdcli_session* s = session(number);
  if (!s || name.size() + value.size() > session_attr_max) return -1;
  std::vector<std::uint8_t> request;
  common::byte_writer out(request);
  out.u8(static_cast<std::uint8_t>(voxd_message_type::set_session_attr));
  out.u8(static_cast<std::uint8_t>(name.size()));
  out.bytes(as_bytes(name));
  out.u8(static_cast<std::uint8_t>(value.size()));
  out.bytes(as_bytes(value));
  if (!exchange(s->connection, request, voxd_message_type::set_session_attr_reply)) {
    SIPUA_DEBUG("FUNCTION FAILED");
    return -1;
  }
  return 0;
}

}  // namespace sipua
