/*
 * Carries RTP and RTCP over a plain UDP socket pair on neighbouring ports. open binds the pair and
 * poll registers callbacks, which dispatch runs when a socket is ready and which can then call
 * recv_rtp or recv_rtcp. A received datagram passes through peer_, which decides whether its
 * source is admitted, and an admitted source may become the address that later sends go to. With a
 * key configured, both directions run through RC4. Call poll after open: before it there is no
 * socket to watch, and open clears the callbacks.
 */
#include "voxd/transports/udp_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>

#include "crypt/rc4.h"
#include "framework/addresses.h"
#include "framework/options.h"
#include "framework/routes.h"
#include "framework/sockets.h"

namespace voxd {

namespace {

constexpr int random_port_attempts = 10;
constexpr long random_port_floor = 5000;
constexpr long highest_pair_port = 65534;  // p + 1 must be a port too
constexpr int rtp_index = 0;
constexpr int rtcp_index = 1;

// Callback slots: index 2 × socket + 0 for readable, + 1 for writable.
constexpr int readable_slot(int socket_index) { return 2 * socket_index; }
constexpr int writable_slot(int socket_index) { return 2 * socket_index + 1; }
// Slots 0 to 3 give the bits 1, 2, 4 and 8; RTCP writable is slot 3, bit 8.
constexpr int event_bit(int slot) { return 1 << slot; }

sockaddr_in any_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  return address;
}

// A host whose routing table names no interface towards the peer (an isolated network, routes
// kept outside the main table) announces the address it falls back on; said once, as every call
// would say it again.
void tell_fallback(const sockaddr_in& peer, const framework::local_addr& local) {
  static bool told = false;
  // The exchange runs only when the first test fails, so a call with a proper route does not use
  // up the single message.
  if (local.source == framework::local_addr_source::route || std::exchange(told, true)) return;
  const auto text = [](const sockaddr_in& a) {
    return framework::sock_ntop_host(reinterpret_cast<const sockaddr*>(&a), sizeof a).value_or("?");
  };
  std::fprintf(stderr, "no route towards %s names an interface: using %s\n", text(peer).c_str(),
               text(local.addr).c_str());
}

// Every datagram starts from a fresh key schedule, so a lost packet costs nothing.
void rc4_apply(const std::string& key, std::span<std::uint8_t> bytes) {
  crypto::rc4_state state;
  crypto::rc4_setup(state,
                    std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  crypto::rc4_crypt(state, bytes);
}

bool is_inet(const sockaddr_in& address) { return address.sin_family == AF_INET; }
bool is_loopback_host(const sockaddr_in& address) {
  return is_inet(address) && address.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

}  // namespace

std::unique_ptr<rtp_transport> create_rtpudp_transport(std::uint16_t, std::uint16_t) {
  return std::make_unique<rtpudp_transport>();
}

rtpudp_transport::~rtpudp_transport() {
  // destroyed_ points at a flag on dispatch's stack while a callback runs; this is how that frame
  // learns the object is gone.
  if (destroyed_ != nullptr) *destroyed_ = true;
  watches_ = {};  // unregister before the sockets close
}

// Returns 0 when both ports are bound, 1 when either is refused so that the caller may try another
// pair, and -errno when a socket cannot be made.
int rtpudp_transport::bind_pair(std::uint16_t port) {
  platform::unique_fd rtp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!rtp) return -errno;
  platform::unique_fd rtcp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!rtcp) return -errno;
  // Exclusive binds: a pair that another call holds is refused and the next one is tried.
  sockaddr_in rtp_address = any_address(port);
  sockaddr_in rtcp_address = any_address(static_cast<std::uint16_t>(port + 1));
  if (framework::udp_bind(rtp.get(), reinterpret_cast<sockaddr*>(&rtp_address),
                          sizeof rtp_address) < 0 ||
      framework::udp_bind(rtcp.get(), reinterpret_cast<sockaddr*>(&rtcp_address),
                          sizeof rtcp_address) < 0) {
    return 1;
  }
  // The members change only once both binds hold; on an earlier return the local descriptors close
  // themselves and no half pair is left.
  rtp_socket_ = std::move(rtp);
  rtcp_socket_ = std::move(rtcp);
  local_rtp_ = rtp_address;
  local_rtcp_ = rtcp_address;
  return 0;
}

int rtpudp_transport::open(std::uint32_t mode) {
  close();
  // 1 means not bound yet and keeps either loop going; 0 or a negative value ends it.
  int bound = 1;
  if (framework::app_getopt("rtp-port")) {
    // A configured list is the whole choice: no random port is ever tried.
    rtp_port_cursor cursor;
    for (long port = 0; bound == 1;) {
      port = rtp_port_next(port, cursor);
      if (port < 0) break;
      if (port == 0 || port > highest_pair_port) continue;
      bound = bind_pair(static_cast<std::uint16_t>(port));
    }
  } else {
    for (int attempt = 0; attempt < random_port_attempts && bound == 1; ++attempt) {
      // The mask keeps ports even, and adding the even floor keeps them so: 4998 becomes 9998. The
      // highest draw is 65534, which leaves 65535 for RTCP.
      long port = std::rand() & 0xfffe;
      if (port < random_port_floor) port += random_port_floor;
      bound = bind_pair(static_cast<std::uint16_t>(port));
    }
  }
  if (bound < 0) return bound;
  if (bound == 1) return -EBUSY;

  for (const int fd : {rtp_socket_.get(), rtcp_socket_.get()}) {
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    rtp_set_sock_priority(fd);
  }
  // Read at every open; without the option the reset drops a key left from an earlier one.
  if (const auto key = framework::app_getopt("rc4-key")) {
    rc4_key_.emplace(*key);
  } else {
    rc4_key_.reset();
  }
  mode_ = mode;
  peer_.restart();
  return 0;
}

int rtpudp_transport::close() {
  peer_.report();
  // Unregister before the descriptors close: a number that is free again may soon belong to
  // another socket. The remote addresses are kept.
  watches_ = {};
  watched_events_ = {};
  callbacks_ = {};
  rtp_socket_.reset();
  rtcp_socket_.reset();
  return 0;
}

int rtpudp_transport::poll(int mask, const rtp_transport_callback& callback) {
  // The callback goes into each slot the mask names, and an empty one clears them: mask 5 touches
  // both readable slots and leaves the writable ones.
  for (int slot = 0; slot < static_cast<int>(callbacks_.size()); ++slot) {
    if ((mask & event_bit(slot)) == 0) continue;
    callbacks_[static_cast<std::size_t>(slot)] =
        callback ? std::make_shared<const rtp_transport_callback>(callback) : nullptr;
  }
  watch(rtp_index);
  watch(rtcp_index);
  return 0;
}

// Brings one socket's watch in line with its two slots. POLLOUT is asked for only when a callback
// wants it, since an idle UDP socket is nearly always writable and would keep waking the loop.
void rtpudp_transport::watch(int index) {
  const auto at = static_cast<std::size_t>(index);
  const int fd = index == rtp_index ? rtp_socket_.get() : rtcp_socket_.get();
  short events = 0;
  if (callbacks_[static_cast<std::size_t>(readable_slot(index))]) events |= POLLIN;
  if (callbacks_[static_cast<std::size_t>(writable_slot(index))]) events |= POLLOUT;
  if (fd < 0 || events == 0) {
    watches_[at].reset();
    watched_events_[at] = 0;
    return;
  }
  if (events == watched_events_[at] && watches_[at].active()) return;
  const auto handler = index == rtp_index ? on_rtp_socket : on_rtcp_socket;
  if (watches_[at].active()) {
    framework::register_sock(fd, events, this, handler);  // same identity: new events only
  } else {
    watches_[at] = framework::sock_watch(fd, events, this, handler);
  }
  watched_events_[at] = events;
}

void rtpudp_transport::on_rtp_socket(void* obj, int mask, int) {
  static_cast<rtpudp_transport*>(obj)->dispatch(rtp_index, mask);
}

void rtpudp_transport::on_rtcp_socket(void* obj, int mask, int) {
  static_cast<rtpudp_transport*>(obj)->dispatch(rtcp_index, mask);
}

void rtpudp_transport::dispatch(int index, int mask) {
  bool destroyed = false;
  // The previous flag is saved in case a callback leads to another dispatch on the same transport.
  bool* const outer = destroyed_;
  destroyed_ = &destroyed;
  // An error (an ICMP report, say) is taken by the reader, whose receive clears it; left alone
  // it would be reported by every poll.
  const bool readable = (mask & (framework::mask_readable | framework::mask_error)) != 0;
  const bool writable = (mask & framework::mask_writable) != 0;
  for (const auto& [ready, slot] :
       {std::pair{readable, readable_slot(index)}, std::pair{writable, writable_slot(index)}}) {
    if (!ready) continue;
    // Holding a copy keeps the function alive while it runs, even if it calls poll or close and so
    // empties its own slot.
    const auto callback = callbacks_[static_cast<std::size_t>(slot)];
    if (callback) (*callback)(*this, event_bit(slot));
    // Checked before the next slot, since callbacks_ is gone with the object.
    if (destroyed) break;
  }
  if (destroyed) {
    // Passes the news to the outer dispatch and skips the restore below, which would write to a
    // destroyed member.
    if (outer != nullptr) *outer = true;
    return;
  }
  destroyed_ = outer;
}

int rtpudp_transport::send_datagram(int fd, const sockaddr_in& to,
                                    std::span<const std::uint8_t> packet) {
  if (rc4_key_) {
    // A copy: callers reuse their buffer (the event sender resends the same header).
    if (cipher_copy_.size() < packet.size()) cipher_copy_.resize(packet.size());
    const std::span copy = std::span(cipher_copy_).first(packet.size());
    std::copy(packet.begin(), packet.end(), copy.begin());
    rc4_apply(*rc4_key_, copy);
    packet = copy;
  }
  const ssize_t sent = ::sendto(fd, packet.data(), packet.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return sent < 0 ? -errno : static_cast<int>(sent);
}

int rtpudp_transport::recv_datagram(int fd, std::span<std::uint8_t> buffer, sockaddr_in* from) {
  sockaddr_in source{};
  socklen_t length = sizeof source;
  const ssize_t got = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&source), &length);
  if (got < 0) return -errno;
  if (from != nullptr && is_inet(source)) *from = source;
  if (rc4_key_) rc4_apply(*rc4_key_, buffer.first(static_cast<std::size_t>(got)));
  return static_cast<int>(got);
}

int rtpudp_transport::send_rtp(std::span<const std::uint8_t> packet) {
  return send_datagram(rtp_socket_.get(), remote_rtp_, packet);
}

int rtpudp_transport::send_rtcp(std::span<const std::uint8_t> packet) {
  return send_datagram(rtcp_socket_.get(), remote_rtcp_, packet);
}

// With latch set, sending follows the admitted source; without it the datagram is taken but the
// configured address stays.
bool rtpudp_transport::take_rtp_from(const sockaddr_in& source, bool latch) {
  if (!peer_.admit_rtp(source, latch)) return false;
  if (latch) remote_rtp_ = source;
  return true;
}

bool rtpudp_transport::take_rtcp_from(const sockaddr_in& source) {
  if (!peer_.admit_rtcp(source)) return false;
  remote_rtcp_ = source;
  return true;
}

int rtpudp_transport::recv_rtp(std::span<std::uint8_t> buffer) {
  sockaddr_in source{};
  const int got = recv_datagram(rtp_socket_.get(), buffer, &source);
  if (got == -EAGAIN || got == -EWOULDBLOCK) return -1;
  if (got < 0) return got;
  // A refused source gives -1 just as an empty queue does, so to the caller a stranger's packet
  // looks like no packet.
  return take_rtp_from(source, (mode_ & transport_symmetric) != 0) ? got : -1;
}

int rtpudp_transport::recv_rtcp(std::span<std::uint8_t> buffer) {
  sockaddr_in source{};
  const int got = recv_datagram(rtcp_socket_.get(), buffer, &source);
  if (got < 0) return got;
  return take_rtcp_from(source) ? got : -1;
}

int rtpudp_transport::get_local_addr(sockaddr_in* rtp_out, sockaddr_in* rtcp_out) {
  // RTP and RTCP nearly always go to one host: its route is read once, not once a socket, as
  // the lookup reads the whole routing table and interface list and delays the call's answer.
  struct route_seen {
    in_addr peer;
    sockaddr_in addr;
  };
  std::optional<route_seen> seen;
  const auto report = [&seen](const sockaddr_in& local, int fd, const sockaddr_in& first,
                              const sockaddr_in& second, sockaddr_in& out) {
    if (!is_inet(local)) return -EAGAIN;
    if (local.sin_addr.s_addr != htonl(INADDR_ANY)) {
      out = local;
      if (is_loopback_host(first) || is_loopback_host(second)) {
        out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      }
      return 0;
    }
    // The socket's own peer comes first; the other socket's stands in when that is unset.
    const sockaddr_in* peer = is_inet(first) ? &first : is_inet(second) ? &second : nullptr;
    if (peer == nullptr) return -EAGAIN;
    // Compares the host alone, as the port does not affect this lookup; a different host is looked
    // up again.
    if (!seen || seen->peer.s_addr != peer->sin_addr.s_addr) {
      const auto local = framework::local_addr_towards(fd, peer);
      if (!local) return -EHOSTUNREACH;
      tell_fallback(*peer, *local);
      seen = route_seen{peer->sin_addr, local->addr};
    }
    out = seen->addr;
    out.sin_family = AF_INET;
    // The port comes from this socket, not from the cached answer, which may have been found for
    // the other one.
    out.sin_port = local.sin_port;
    return 0;
  };
  if (rtp_out != nullptr) {
    if (const int result =
            report(local_rtp_, rtp_socket_.get(), remote_rtp_, remote_rtcp_, *rtp_out);
        result < 0) {
      return result;
    }
  }
  if (rtcp_out != nullptr) {
    return report(local_rtcp_, rtcp_socket_.get(), remote_rtcp_, remote_rtp_, *rtcp_out);
  }
  return 0;
}

int rtpudp_transport::set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) {
  // Both are tested before either is stored, so a bad RTCP address leaves the RTP one unchanged. A
  // null pointer keeps the current address.
  if ((rtp != nullptr && !is_inet(*rtp)) || (rtcp != nullptr && !is_inet(*rtcp))) return -EINVAL;
  if (rtp != nullptr) remote_rtp_ = *rtp;
  if (rtcp != nullptr) remote_rtcp_ = *rtcp;
  peer_.expect(rtp, rtcp);
  return 0;
}

int rtpudp_transport::get_remote_addr(sockaddr_in* rtp_out, sockaddr_in* rtcp_out) const {
  if (rtp_out != nullptr) *rtp_out = remote_rtp_;
  if (rtcp_out != nullptr) *rtcp_out = remote_rtcp_;
  return 0;
}

}  // namespace voxd
