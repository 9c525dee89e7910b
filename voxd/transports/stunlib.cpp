/*
 * Finds out which public address a UDP socket is seen under and opens NAT mappings towards a peer.
 * send_bindingreq records each request's id in the handler, and take_bindingresp stores a mapped
 * address only from an answer that comes from the server and matches one of those ids. The
 * shared-secret calls make a similar exchange over TCP, and the username and password they bring
 * back go into later binding requests. The server address must be set before the first request.
 */
#include "voxd/transports/stunlib.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace voxd {

namespace {

constexpr std::size_t message_buffer_size = 2048;
constexpr std::size_t max_datagram = 2047;
constexpr std::size_t max_pending = 16;
constexpr int restored_ttl = 255;
constexpr std::string_view hole_punch = "ha";

void report(const char* function, int line) {
  std::fprintf(stderr, "%s:%s():%d : %s\n", __FILE__, function, line, std::strerror(errno));
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The cap bounds the list when no answer comes: the 17th id pushes out the oldest, whose late
// answer no longer counts.
void remember(stun_handler& h, const std::array<std::uint8_t, 16>& id) {
  h.pending.push_back(id);
  if (h.pending.size() > max_pending) h.pending.pop_front();
}

}  // namespace

// Forgets the descriptors without closing them, so the socket is set after this call and its owner
// stays responsible for it.
void stun_handler_init(stun_handler& h) { h = stun_handler{}; }
void set_udp_socket(stun_handler& h, int fd) { h.udp_socket = fd; }
void set_tcp_socket(stun_handler& h, int fd) { h.tcp_socket = fd; }
void set_nat_num(stun_handler& h, unsigned value) { h.nat_num = value; }

void set_stun_servaddr(stun_handler& h, const sockaddr_in& address, socklen_t* length) {
  h.server = address;
  if (length != nullptr) *length = sizeof address;
}

void get_nat_addr(const stun_handler& h, sockaddr_in& out, socklen_t* length) {
  out = h.nat_addr;
  if (length != nullptr) *length = sizeof out;
}

// Returns the total sent, or -1 on an error even if part has gone; empty input sends nothing and
// gives 0.
int sendmessage(int fd, std::span<const std::uint8_t> bytes, const sockaddr_in& to) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::sendto(fd, bytes.data() + done, bytes.size() - done, 0,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) {
      report(__func__, __LINE__);
      return -1;
    }
    done += static_cast<std::size_t>(sent);
  }
  return static_cast<int>(done);
}

void printaddr(const sockaddr_in& address) {
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  std::printf("%s \n", dotted);
}

// Opens a socket, on a port the system picks, only when the handler has none; the pool's handlers
// bring theirs.
int send_bindingreq(stun_handler& h) {
  if (h.udp_socket < 0) {
    h.udp_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (h.udp_socket < 0 ||
        ::bind(h.udp_socket, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      report(__func__, __LINE__);
      return -1;
    }
  }
  common::StunMessage request;
  common::stunBuildReqSimple(request, h.bind_username, false, false);
  std::array<std::uint8_t, message_buffer_size> buffer{};
  const std::size_t length = common::stunEncodeMessage(request, buffer, h.bind_password, true);
  std::printf("About to send msg of len %zu to ", length);
  printaddr(h.server);
  const int sent = sendmessage(h.udp_socket, std::span(buffer).first(length), h.server);
  // Noted only once the request is out, so a failed send takes no place in the list.
  if (sent >= 0) remember(h, request.msgHdr.id);
  return sent;
}

bool take_bindingresp(stun_handler& h, std::span<const std::uint8_t> bytes,
                      const sockaddr_in& source) {
  // Anyone may send to a media port: only our server's answer to a request we sent counts.
  if (!same_endpoint(source, h.server)) return false;
  for (auto id = h.pending.begin(); id != h.pending.end(); ++id) {
    if (const auto mapped = common::stun_binding_answer(bytes, *id)) {
      h.nat_addr = *mapped;
      // With ids A, B and C pending, an answer to B leaves only C, so a delayed answer to A cannot
      // put an older address back. The erase invalidates id, hence the return right after.
      h.pending.erase(h.pending.begin(), id + 1);  // older requests are answered by this one
      return true;
    }
  }
  return false;
}

int recv_bindingresp(stun_handler& h) {
  std::array<std::uint8_t, message_buffer_size> buffer{};
  sockaddr_in source{};
  socklen_t source_length = sizeof source;
  // MSG_TRUNC makes recvfrom give the datagram's real length: one of 3000 bytes reports 3000 and
  // is refused, not parsed as its first 2048.
  const ssize_t got = ::recvfrom(h.udp_socket, buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&source), &source_length);
  if (got < 0) return -1;
  if (static_cast<std::size_t>(got) > max_datagram) {
    std::fprintf(stderr, "stun message too large: %zd\n", got);
    return -1;
  }
  const auto bytes = std::span(buffer).first(static_cast<std::size_t>(got));
  common::StunMessage message;
  common::stunParseMessage(bytes, message, true);  // for the verbose report only
  return take_bindingresp(h, bytes, source) ? static_cast<int>(got) : 0;
}

int send_shsreq(stun_handler& h) {
  if (h.tcp_socket < 0) {
    h.tcp_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h.tcp_socket < 0 || ::connect(h.tcp_socket, reinterpret_cast<const sockaddr*>(&h.server),
                                      sizeof h.server) != 0) {
      report(__func__, __LINE__);
      return -1;
    }
  }
  common::StunMessage request;
  request.msgHdr.msgType = common::stun_shared_secret_request;
  // Four bytes at a time: the 16-byte id takes four draws.
  for (std::size_t i = 0; i < request.msgHdr.id.size(); i += 4) {
    const std::uint32_t r = common::stunRand();
    std::memcpy(request.msgHdr.id.data() + i, &r, sizeof r);
  }
  if (h.shs_username.sizeValue > 0) {
    request.hasUsername = true;
    request.username = h.shs_username;
  }
  std::array<std::uint8_t, message_buffer_size> buffer{};
  const std::size_t length = common::stunEncodeMessage(request, buffer, h.shs_password, true);
  std::size_t done = 0;
  while (done < length) {
    // TCP may accept only part of the request, hence the loop; MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that could end the process.
    const ssize_t sent = ::send(h.tcp_socket, buffer.data() + done, length - done, MSG_NOSIGNAL);
    if (sent < 0) {
      report(__func__, __LINE__);
      return -1;
    }
    done += static_cast<std::size_t>(sent);
  }
  remember(h, request.msgHdr.id);
  return 0;
}

// Returns 0 and leaves the credentials alone unless the message parses, is a shared-secret
// response and carries a pending id.
int recv_shsresp(stun_handler& h) {
  std::array<std::uint8_t, message_buffer_size> buffer{};
  const ssize_t got = ::recv(h.tcp_socket, buffer.data(), max_datagram, 0);
  if (got < 0) return -1;
  common::StunMessage message;
  const auto bytes = std::span(buffer).first(static_cast<std::size_t>(got));
  if (common::stunParseMessage(bytes, message, true) == 0 ||
      message.msgHdr.msgType != common::stun_shared_secret_response ||
      std::find(h.pending.begin(), h.pending.end(), message.msgHdr.id) == h.pending.end())
    return 0;
  // These two fields are what send_bindingreq uses for its next request.
  if (message.hasUsername) h.bind_username = message.username;
  if (message.hasPassword) h.bind_password = message.password;
  return static_cast<int>(got);
}

void stun_trysend(int fd, int ttl, const sockaddr_in& address, socklen_t length, int count) {
  const int set_ttl = ttl + 1;
  // IP_TTL belongs to the socket, so a duplicate descriptor sees it too; a ttl of 3 is sent as 4.
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &set_ttl, sizeof set_ttl) != 0)
    report(__func__, __LINE__);
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
  for (int i = 0; i < count; ++i) {
    std::printf(" send try(ttl=%d) to %s:%d \n", set_ttl, dotted, ntohs(address.sin_port));
    if (::sendto(fd, hole_punch.data(), hole_punch.size(), 0,
                 reinterpret_cast<const sockaddr*>(&address), length) < 0) {
      report(__func__, __LINE__);
      // Leaves the loop, not the function: the TTL must still be put back, or later media on this
      // socket would die after a few hops.
      break;
    }
  }
  const int restored = restored_ttl;
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &restored, sizeof restored) != 0)
    report(__func__, __LINE__);
}

}  // namespace voxd
