// Stand-ins for a device and an RTP transport, so that the control server and the channels run
// without sockets towards the network or sound hardware.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/byte_io.h"
#include "framework/options.h"
#include "framework/sockets.h"
#include "platform/unique_fd.h"
#include "voxd/devices/media_device.h"
#include "voxd/gateway/media_gw.h"
#include "voxd/gateway/media_session.h"
#include "voxd/transports/rtp_transport.h"

namespace voxd::testing {

inline sockaddr_in inet(const char* dotted, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &addr.sin_addr);
  addr.sin_port = htons(port);
  return addr;
}

// Each frame is 80 bytes for 80 samples, 10 ms at 8000 Hz; two frames make a 160 byte, 20 ms
// packet.
inline media_fmt alaw() {
  media_fmt f;
  f.name = "alaw";
  f.payload_type = 8;
  f.rate = 65536;
  f.clock = 8000;
  f.frame_bytes = 80;
  f.frame_samples = 80;
  f.frames_per_packet = 2;
  f.frame_ms = 10;
  return f;
}

// Keeps what it was sent and hands out what the test queued; every transport it makes is
// listed in `made` while it lives.
class fake_transport final : public rtp_transport {
 public:
  // Plain pointers without ownership: the constructor adds and the destructor removes, so an empty
  // list proves that the transports were destroyed.
  static inline std::vector<fake_transport*> made;
  // Moves on by two for each open, because the RTCP port is the RTP port plus one: 20000 and
  // 20001, then 20002 and 20003.
  static inline std::uint16_t next_port = 20000;

  fake_transport() { made.push_back(this); }
  ~fake_transport() override { std::erase(made, this); }

  int open(std::uint32_t) override {
    open_ = true;
    port_ = next_port;
    next_port = static_cast<std::uint16_t>(next_port + 2);
    return 0;
  }
  int close() override {
    open_ = false;
    // Dropping the callback means that a packet delivered after the close is queued but announced
    // to nobody.
    readable = {};
    return 0;
  }
  int poll(int mask, const rtp_transport_callback& callback) override {
    // An empty callback with the readable bit clears the stored one; a mask without that bit
    // changes nothing.
    if (mask & rtp_readable) readable = callback;
    return 0;
  }
  int send_rtp(std::span<const std::uint8_t> packet) override {
    sent.emplace_back(packet.begin(), packet.end());
    return static_cast<int>(packet.size());
  }
  // Takes the oldest packet. What does not fit into the buffer is lost, as with a datagram socket,
  // and -1 means that nothing is queued.
  int recv_rtp(std::span<std::uint8_t> buffer) override {
    if (incoming.empty()) return -1;
    const auto packet = incoming.front();
    incoming.pop_front();
    const std::size_t n = std::min(packet.size(), buffer.size());
    std::copy_n(packet.begin(), n, buffer.begin());
    return static_cast<int>(n);
  }
  int send_rtcp(std::span<const std::uint8_t> packet) override {
    return static_cast<int>(packet.size());
  }
  int recv_rtcp(std::span<std::uint8_t>) override { return -1; }
  int get_local_addr(sockaddr_in* rtp_out, sockaddr_in* rtcp_out) override {
    // Without an open transport neither output is written.
    if (!open_) return -11;
    if (rtp_out) *rtp_out = inet("127.0.0.1", port_);
    if (rtcp_out) *rtcp_out = inet("127.0.0.1", static_cast<std::uint16_t>(port_ + 1));
    return 0;
  }
  int set_remote_addr(const sockaddr_in*, const sockaddr_in*) override { return 0; }
  int get_rtp_socket() const override { return -1; }
  int get_rtcp_socket() const override { return -1; }
  int get_remote_addr(sockaddr_in*, sockaddr_in*) const override { return 0; }

  // Delivers one packet as the socket would.
  void deliver(std::vector<std::uint8_t> packet) {
    // The packet has to be queued before the callback runs, since the callback is expected to
    // fetch it with recv_rtp().
    incoming.push_back(std::move(packet));
    if (readable) readable(*this, rtp_readable);
  }

  std::vector<std::vector<std::uint8_t>> sent;
  std::deque<std::vector<std::uint8_t>> incoming;
  rtp_transport_callback readable;

 private:
  bool open_ = false;
  std::uint16_t port_ = 0;
};

inline std::unique_ptr<rtp_transport> make_fake_transport(std::uint16_t, std::uint16_t) {
  return std::make_unique<fake_transport>();
}

// A device of one codec whose lines are driven by the test: it "records" a counter payload and
// keeps what it is asked to play.
class fake_device final : public media_device {
 public:
  explicit fake_device(std::uint32_t flags = 0)
      : media_device(device_info{"audio", "fake", {alaw()}}, flags) {}

  // The handle is the index of the new entry in lines. Entries are never removed, so handles stay
  // valid and a test can still see that a line was closed. A null format is accepted.
  int open(media_fmt* format, int, int mode) override {
    if (format && common::media_fmt_compare(*format, alaw()) != 0) return -1;
    lines.push_back({mode, {}, {}, true});
    return static_cast<int>(lines.size() - 1);
  }
  int close(int handle) override {
    lines.at(static_cast<std::size_t>(handle)).open = false;
    return 0;
  }
  int setfmt(int, media_fmt& format) override {
    return common::media_fmt_compare(format, alaw()) == 0 ? 0 : -1;
  }
  const media_fmt* getfmt(int) const override { return nullptr; }
  int write(int, std::span<const std::uint8_t> packet) override {
    // An empty packet is not kept, yet the call reports 1 like any other.
    if (!packet.empty()) played.emplace_back(packet.begin(), packet.end());
    return 1;
  }
  // Writes the payload behind the 12 bytes of the RTP header, which it leaves to the caller, and
  // returns 16. The buffer must hold at least those 16 bytes. The first payload is 0, 0, 0, 1.
  int read(int, std::span<std::uint8_t> buffer) override {
    constexpr std::size_t payload = 4;
    common::byte_writer out(buffer.subspan(12, payload));
    out.be32(++recorded);
    return static_cast<int>(12 + payload);
  }
  // Both directions can be set in one call, and an empty callback stops the directions named in
  // events.
  int poll(int handle, int events, device_callback callback) override {
    auto& line = lines.at(static_cast<std::size_t>(handle));
    if (events & device_readable) line.reader = callback;
    if (events & device_writable) line.writer = callback;
    return 0;
  }
  bool has_conference() const override { return conference_ok; }
  int conference(int, int on) override {
    conference_calls.push_back(on);
    return 0;
  }

  // The line's frame is ready.
  void tick(int handle) {
    // Runs the reader inside this call, always with timestamp 0. Without a reader the tick is
    // lost, not remembered.
    auto& line = lines.at(static_cast<std::size_t>(handle));
    if (line.reader) line.reader(*this, device_readable, 0);
  }

  struct line_state {
    int mode;
    device_callback reader;
    device_callback writer;
    bool open;
  };
  std::vector<line_state> lines;
  std::vector<std::vector<std::uint8_t>> played;
  std::vector<int> conference_calls;
  std::uint32_t recorded = 0;
  bool conference_ok = false;
};

// A gateway with one fake device and one session whose client end the test holds.
struct session_fixture {
  session_fixture(std::uint32_t device_flags = 0) {
    // The constructor hook is global to the process and must be in place before a channel asks for
    // a transport.
    rtp_transport_set_constructor(&make_fake_transport);
    auto owned = std::make_unique<fake_device>(device_flags);
    // The pointer is taken before ownership moves into the gateway, so tests can still inspect the
    // device.
    device = owned.get();
    std::vector<std::unique_ptr<media_device>> devices;
    devices.push_back(std::move(owned));
    gateway = std::make_unique<media_gw>(std::move(devices));
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
    client = platform::unique_fd(pair[1]);
    session = gateway->adopt(platform::unique_fd(pair[0]));
  }
  // Parsed options are global too; clearing them keeps one test's settings out of the next.
  ~session_fixture() { framework::app_clear_options(); }

  // Writes bytes as the client and lets the session read until they are all taken.
  void write_raw(std::span<const std::uint8_t> bytes) {
    ::send(client.get(), bytes.data(), bytes.size(), 0);
    // The zero timeout ends the loop as soon as nothing is left to read. The closing check is
    // needed because a session that gave up may leave unread bytes, which would keep the socket
    // readable.
    while (!session->closing() &&
           framework::wait_socket(session->socket(), POLLIN, std::chrono::milliseconds(0)) > 0)
      session->recv(framework::mask_readable);
  }
  // Puts the 16-bit little-endian length in front of the body: {1} goes out as 1, 0, 1.
  void request(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> frame;
    common::byte_writer out(frame);
    out.le16(static_cast<std::uint16_t>(body.size()));
    out.bytes(body);
    write_raw(frame);
  }
  // The next reply body; empty when none is waiting.
  std::vector<std::uint8_t> reply() {
    // Does not wait, so the answer must already have been written when request() returns. Once
    // something is there, MSG_WAITALL collects the length and then the whole body.
    if (framework::wait_socket(client.get(), POLLIN, std::chrono::milliseconds(0)) <= 0) return {};
    std::array<std::uint8_t, 2> length{};
    if (::recv(client.get(), length.data(), length.size(), MSG_WAITALL) != 2) return {};
    std::vector<std::uint8_t> body(common::byte_reader(length).le16());
    ::recv(client.get(), body.data(), body.size(), MSG_WAITALL);
    return body;
  }
  std::string error_text() {
    const auto body = reply();
    // An error reply starts with a 0 byte, and its text begins at the third byte.
    if (body.size() < 2 || body[0] != 0) return "<not an error>";
    return std::string(body.begin() + 2, body.end());
  }

  // A request 3 for a channel.
  std::vector<std::uint8_t> open_request(std::uint32_t id, std::uint32_t key, std::uint8_t mode,
                                         bool with_format) {
    channel_info info;
    info.id = id;
    info.key = key;
    info.mode = mode;
    info.remote_rtp = inet("127.0.0.1", 30000);
    info.remote_rtcp = inet("127.0.0.1", 30001);
    if (with_format) info.format = alaw();
    // The body is made large enough for a record with its format and then cut to the code byte
    // plus what the encoder really used.
    std::vector<std::uint8_t> body(1 + common::channel_info_with_format_size);
    body[0] = voxd_message_type::open_channel;
    const int n = common::encode_channel_info(info, std::span(body).subspan(1));
    body.resize(1 + static_cast<std::size_t>(n));
    return body;
  }
  // Opens a channel and returns its reply record.
  channel_info open(std::uint32_t id, std::uint32_t key, std::uint8_t mode = 3,
                    bool with_format = true) {
    request(open_request(id, key, mode, with_format));
    const auto body = reply();
    channel_info info;
    // A reply carries the request's code plus one. After anything else, such as an error, the
    // caller gets a default record, so a test that depends on the open has to check the result.
    if (body.empty() || body[0] != voxd_message_type::open_channel + 1) return info;
    common::decode_channel_info(std::span(body).subspan(1), info);
    return info;
  }
  // The request is six bytes: the code, the channel id in little-endian order and the mode. The
  // raw reply is returned for the test to judge.
  std::vector<std::uint8_t> enable(std::uint32_t id, std::uint8_t mode) {
    std::vector<std::uint8_t> body;
    common::byte_writer out(body);
    out.u8(voxd_message_type::enable_channel);
    out.le32(id);
    out.u8(mode);
    request(body);
    return reply();
  }

  // Members are destroyed in reverse order, so the client's end closes before the gateway goes.
  // The device and session pointers own nothing.
  std::unique_ptr<media_gw> gateway;
  fake_device* device = nullptr;
  media_session* session = nullptr;
  platform::unique_fd client;
};

}  // namespace voxd::testing
