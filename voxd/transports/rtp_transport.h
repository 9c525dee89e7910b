// The RTP transport interface: every RTP session sends and receives its RTP and RTCP packets
// through one transport object, made by the constructor that start-up selects once with
// rtp_transport_init (plain UDP, port forwarding, relay or STUN). The plain UDP kind lives in
// udp_transport.h; the other kinds derive from it and replace the operations they change.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace voxd {

class rtp_transport;

// Event bits of poll and of its callbacks.
inline constexpr int rtp_readable = 1;
inline constexpr int rtp_writable = 2;
inline constexpr int rtcp_readable = 4;
inline constexpr int rtcp_writable = 8;

// Mode bits given to open; the session's open flags are passed unchanged.
// Symmetric RTP: the remote RTP address follows the peer's packets, whose first source latches.
inline constexpr std::uint32_t transport_symmetric = 16;

// Called on the loop's thread with the transport and the one event bit that is ready.
using rtp_transport_callback = std::function<void(rtp_transport& transport, int event)>;

// Transport kinds of rtp_transport_init.
enum class transport_type : int { udp = 0, port_forward = 1, relay = 2, stun = 3 };

class rtp_transport {
 public:
  rtp_transport() = default;
  // Undoes the loop registration and closes what the object owns.
  virtual ~rtp_transport() = default;
  rtp_transport(const rtp_transport&) = delete;
  rtp_transport& operator=(const rtp_transport&) = delete;

  // Obtains the socket pair and the local addresses and stores mode. 0 or a negated errno
  // (-115 when the kind is still connecting, which counts as open).
  virtual int open(std::uint32_t mode) = 0;
  // Unregisters and closes both sockets and clears the callbacks; addresses stay. Reopenable.
  virtual int close() = 0;
  // For each of the four event bits set in mask, stores callback as that event's callback (an
  // empty one clears it), then watches each socket for exactly the events that have one. 0.
  virtual int poll(int mask, const rtp_transport_callback& callback) = 0;

  // Bytes sent, or the negated errno. The packet is never changed.
  virtual int send_rtp(std::span<const std::uint8_t> packet) = 0;
  // Bytes received into buffer, or a negative value: -1 when nothing is waiting, or for a
  // datagram that is not from the call's peer (which is dropped and counted).
  virtual int recv_rtp(std::span<std::uint8_t> buffer) = 0;
  virtual int send_rtcp(std::span<const std::uint8_t> packet) = 0;
  virtual int recv_rtcp(std::span<std::uint8_t> buffer) = 0;

  // The addresses to announce to the peer; either output may be null. 0 when every requested
  // address was filled; -11 before anything tells which interface faces the peer; -113 when no
  // interface is up at all (without a route towards the peer, the kernel's choice of source or
  // the first interface that is up serves).
  virtual int get_local_addr(sockaddr_in* rtp_out, sockaddr_in* rtcp_out) = 0;
  // Either may be null (that address stays). -22 when a given one is not AF_INET: then nothing
  // is stored.
  virtual int set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) = 0;
  virtual int get_rtp_socket() const = 0;
  virtual int get_rtcp_socket() const = 0;
  // Copies the stored remote addresses (family 0 when never set) into the non-null outputs. 0.
  virtual int get_remote_addr(sockaddr_in* rtp_out, sockaddr_in* rtcp_out) const = 0;
};

// Makes a new, closed transport of the selected kind; the two port hints are ignored.
using rtp_transport_constructor = std::unique_ptr<rtp_transport> (*)(std::uint16_t hint1,
                                                                     std::uint16_t hint2);

// The selected constructor; null until rtp_transport_init succeeds.
extern rtp_transport_constructor rtp_transport_factory;

// Selects the kind of every later transport, preparing for `count` sessions. 0, or -1 when the
// kind cannot be prepared (the factory stays unset) or is unknown ("unknown arg: %d").
int rtp_transport_init(int type, int count);

// Installs a constructor directly, for tests.
void rtp_transport_set_constructor(rtp_transport_constructor constructor);

// What rtp_transport_init needs of a kind: its preparation for `count` sessions (none, or 0 on
// success) and its constructor. The UDP kind is built in; the others add themselves here.
struct rtp_transport_kind {
  int (*prepare)(int count) = nullptr;
  rtp_transport_constructor construct = nullptr;
};
void rtp_transport_add_kind(transport_type type, rtp_transport_kind kind);

// Walks the option "rtp-port": a list of ports N and ranges N-M (decimal, 0x hexadecimal or
// leading-0 octal) separated by white space, ",", ";" or ":". A range yields N, N+2, ... up to
// M. Pass the previous candidate; the cursor starts empty. 0 without the option, -1 at the end
// or at a number that does not parse.
struct rtp_port_cursor {
  std::optional<std::string> text;  // the option's text, kept from the first call
  std::size_t position = 0;         // next character to read
  std::optional<long> range_end;    // while walking N-M
};
long rtp_port_next(long previous, rtp_port_cursor& cursor);

// The same walk over a given text, for callers that hold their own list.
long rtp_port_next(long previous, rtp_port_cursor& cursor, std::string_view text);

// Sets SO_PRIORITY from option "rtp-priority" (6 when unset) and IP_TOS from "rtp-tos" when set.
// Failures are ignored.
void rtp_set_sock_priority(int fd);

}  // namespace voxd
