// The media-gateway client: length-framed control requests to voxd, each waiting at most a
// second for its reply, one connection for information and one per media session (16 sessions
// of 16 channels), and the codec map that joins the SDP names of codecs to the gateway's.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "platform/unique_fd.h"

namespace sipua {

enum class voxd_message_type : std::uint8_t {
  error = 0,
  get_info = 1,
  get_info_reply = 2,
  open_channel = 3,
  open_channel_reply = 4,
  set_channel_info = 5,
  set_channel_info_reply = 6,
  set_channel_enable = 7,
  set_channel_enable_reply = 8,
  close_channel = 9,
  close_channel_reply = 10,
  select_event = 11,
  select_event_reply = 12,
  event = 13,
  event_reply = 14,
  set_session_attr = 15,
  set_session_attr_reply = 16,
};

inline constexpr int voxd_max_sessions = 16;
inline constexpr int voxd_max_channels = 16;
// A TCP gateway address without a port; the gateway's own default differs, so an address that
// both sides share names its port.
inline constexpr std::uint16_t voxd_default_tcp_port = 6221;
// Reply buffers: a channel record fits in the small one.
inline constexpr std::size_t voxd_reply_size = 256;
inline constexpr std::size_t voxd_max_payload = 65535;
// How long the agent waits for a connection or a reply: the loop of every line waits with it.
inline constexpr std::chrono::milliseconds voxd_reply_limit{1000};

enum class channel_enable : std::uint8_t { stop = 0, start = 1, conference = 2 };

inline constexpr std::uint8_t media_event_dtmf = 6;
inline constexpr std::size_t media_event_max_data = 248;

struct media_event {
  std::uint8_t type = media_event_dtmf;
  int session = -1;
  std::uint32_t channel = 0;
  std::vector<std::uint8_t> data;  // DTMF: the telephone-event payload type, then the digit
};

struct voxdcli_session {
  platform::unique_fd connection;
  int argument = 0;
  std::vector<common::channel_info> channels;  // as last replied, in opening order
};

// A gateway address: "unix:PATH", "tcp:A.B.C.D[:PORT]", anything holding a "/" (a path), or
// "A.B.C.D[:PORT]".
struct voxd_address {
  std::optional<std::string> path;
  std::optional<sockaddr_in> inet;
};
std::optional<voxd_address> parse_voxd_address(std::string_view text);
// Four decimal parts of 0 to 255, optionally ":PORT"; none for anything else.
std::optional<sockaddr_in> tcp_parse_addr(std::string_view text, std::uint16_t default_port);

// Opens a stream connection to the address; the descriptor or -1.
int voxd_connect(std::string_view address);
int unix_connect(int fd, std::string_view path);
// A gateway that stopped takes no more connections once its backlog is full, and a blocking
// connect would then wait for as long as it stays stopped: the connection is made within the
// reply limit or not at all (a full Unix backlog fails at once). The descriptor's own flags
// are kept.
bool connect_within(int fd, const sockaddr* address, socklen_t size);
int tcp_connect(int fd, const sockaddr_in& address);

// The frame: a 16-bit little-endian payload length, then the payload. -1 also when the
// deadline passes first; without one they wait for as long as it takes.
int voxdcli_send_packet(int fd, std::span<const std::uint8_t> payload,
                        std::optional<std::chrono::steady_clock::time_point> deadline = {});
// Reads one whole frame; keeps at most out.size() bytes of it and returns how many, or -1.
int voxdcli_recv_packet(int fd, std::span<std::uint8_t> out,
                        std::optional<std::chrono::steady_clock::time_point> deadline = {});

class voxdcli {
 public:
  // Null when unreachable. A request whose reply does not come within the limit fails, and the
  // client then holds the gateway for silent (see on_silent).
  static std::unique_ptr<voxdcli> create(std::string_view address,
                                         std::chrono::milliseconds reply_limit = voxd_reply_limit);
  ~voxdcli();
  // Told once, when the gateway first fails to answer in time or a connection breaks. From then
  // on every request fails at once: its replies could no longer be told apart, and waiting on a
  // gateway that hangs would hold the whole agent. The owner makes a new client.
  void on_silent(std::function<void()> told) { on_silent_ = std::move(told); }
  bool silent() const { return silent_; }
  // Distinct for every client made, so a session number can name the client it belongs to.
  std::uint64_t serial() const { return serial_; }

  // Asks the gateway what it offers and keeps the answer; none when it does not answer so.
  std::optional<common::media_gateway_info> getinfo();
  const common::media_gateway_info& info() const { return info_; }  // as last answered
  int getopt() const { return -1; }
  int setopt() { return -1; }
  int query() const { return 0; }
  int create_session(int argument);  // session number or -1
  int close_session(int session);
  const voxdcli_session* get_session(int session) const;
  // The channel id the gateway opened, or -1.
  int open_channel(int session, const common::channel_info& channel);
  int set_channel_info(int session, std::uint32_t id, const common::channel_info& channel);
  int enable_channel(int session, std::uint32_t id, channel_enable mode);
  int close_channel(int session, std::uint32_t id);
  int send_event(const media_event& event);
  int set_session_attr(int session, std::string_view name, std::string_view value);
  const common::channel_info* get_channel_info(int session, std::uint32_t id) const;

 private:
  voxdcli() = default;
  voxdcli_session* session(int number) const;
  static std::uint64_t next_serial() {
    static std::uint64_t made = 0;
    return ++made;
  }
  // Sends a request on a connection and reads the reply within the limit; the reply's payload
  // after its code, or none when it failed or came with another code. A connection whose reply
  // did not come whole is closed.
  std::optional<std::vector<std::uint8_t>> exchange(platform::unique_fd& connection,
                                                    std::span<const std::uint8_t> request,
                                                    voxd_message_type reply,
                                                    std::size_t capacity = voxd_reply_size);
  void fall_silent();

  std::uint64_t serial_ = next_serial();
  std::chrono::milliseconds reply_limit_ = voxd_reply_limit;
  bool silent_ = false;
  std::function<void()> on_silent_;
  platform::unique_fd info_connection_;
  std::string address_;
  common::media_gateway_info info_;
  std::array<std::unique_ptr<voxdcli_session>, voxd_max_sessions> sessions_;
};

// The codec map between SDP names, gateway names and payload numbers.
struct voxd_item {
  std::string_view sdp_name;     // rtpmap name with clock, compared without case
  std::string_view voxd_prefix;  // the beginning of the gateway codec names of this row
  int payload;                   // static payload type
  int frame_bytes, frames_per_packet, frame_ms;
};
inline constexpr int voxd_map_rows = 5;
const std::array<voxd_item, voxd_map_rows>& voxd_map();

const voxd_item* find_voxd_item_by_sdp(std::string_view name);
const voxd_item* find_voxd_item_by_voxd(std::string_view name);
const voxd_item* find_voxd_item_by_pt(int payload);

// The run-time side of the map: which rows a codec list being built has offered, and the full
// gateway codec name chosen for each row.
void voxd_map_reset();
bool voxd_item_offered(const voxd_item& item);
void voxd_item_offer(const voxd_item& item, std::string_view voxd_name);
const std::string& voxd_item_name(const voxd_item& item);
void voxd_map_print();

// The codecs an account may list, in this order.
std::span<const common::media_fmt> codec_table();
const common::media_fmt* media_fmt_lookup(std::span<const common::media_fmt> list,
                                          std::string_view name);
// The next codec name of a preference text, advancing the cursor; none at its end.
std::optional<std::string> next_codec_token(std::string_view& cursor);
// An account's codecs, in the order of its "P%d_AUDIO_CODEC_PREFERENCE" value.
common::device_info build_voxd_info(int account_id, std::string_view device_name);

}  // namespace sipua
