// The voice DSP's 128-byte frames and, per codec, the writers that cut a received RTP payload into
// frames and the readers that gather frames into the payload of the next RTP packet. Also the
// receiver of RFC 2833 telephone events, which reports digits to the port controller, and the
// G.729 comfort-noise frame. GSM is coded here on the host and crosses the DSP as mu-law.
//
// Frame layout (little-endian): byte 0-1 frame type, byte 2 payload length in 16-bit words,
// byte 3 sequence counted per line, bytes 4-5 half timestamp (RTP timestamp >> 1), bytes 6-127
// payload. Payload bytes travel in swapped pairs: stream bytes 2k and 2k+1 sit at frame bytes
// 6+2k+1 and 6+2k. T.38 frames carry a fragment header word at bytes 6-7 and raw data from 8.
#pragma once

#include <gsm.h>
#include <sys/un.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/records.h"
#include "framework/app.h"
#include "platform/dsp_requests.h"
#include "platform/unique_fd.h"
#include "voxd/devices/media_device.h"

namespace voxd {

constexpr std::size_t qvdsp_frame_size = 128;
constexpr std::size_t qvdsp_payload_offset = 6;
constexpr std::size_t qvdsp_max_payload = qvdsp_frame_size - qvdsp_payload_offset;
constexpr std::size_t qvdsp_accumulator_size = 1024;
constexpr std::size_t t38_max_fragment = 118;

using qvdsp_frame = std::array<std::uint8_t, qvdsp_frame_size>;

namespace qvdsp_frame_type {
constexpr std::uint8_t ulaw = 0;
constexpr std::uint8_t alaw = 1;
constexpr std::uint8_t g729 = 16;
constexpr std::uint8_t g7231 = 20;
constexpr std::uint8_t t38 = 149;
}  // namespace qvdsp_frame_type

// Line flags.
constexpr std::uint32_t line_conference_capable = 1u << 0;
constexpr std::uint32_t line_rtp_payload = 1u << 30;

constexpr int no_event = -1;
constexpr int no_telephone_event_type = -1;
constexpr int comfort_noise_payload_type = 13;  // until the call names another

class qvdsp_dev;
struct qvdsp_chan;
struct qvdsp_line;

// A line device descriptor from platform::device_open, closed with its request path.
class qvdsp_fd {
 public:
  qvdsp_fd() = default;
  explicit qvdsp_fd(int fd) : fd_(fd) {}
  qvdsp_fd(qvdsp_fd&& other) noexcept : fd_(other.release()) {}
  qvdsp_fd& operator=(qvdsp_fd&& other) noexcept;
  qvdsp_fd(const qvdsp_fd&) = delete;
  qvdsp_fd& operator=(const qvdsp_fd&) = delete;
  ~qvdsp_fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct gsm_free {
  void operator()(gsm_state* state) const { gsm_destroy(state); }
};
using gsm_coder = std::unique_ptr<gsm_state, gsm_free>;

// A writer takes a received RTP packet (the fax device passes raw T.38 data) and returns the
// length consumed or -1. A reader takes one frame read from the DSP and returns 1 for a voice
// frame or fragment, 0 for a frame that must end the packet now.
using qvdsp_frame_writer = int (*)(qvdsp_line& line, std::span<const std::uint8_t> packet);
using qvdsp_frame_reader = int (*)(qvdsp_line& line, std::span<const std::uint8_t> frame);

// One line of the DSP; the table of lines lives as long as the process. The channels on it
// belong to their devices: the line only names the one that reads it and the one that writes it,
// and a channel is taken off the line before its device lets it go.
struct qvdsp_line {
  int index = 0;
  qvdsp_fd fd;
  std::uint32_t codec_code = platform::dsp_value::codec_stopped;  // with its start bits
  std::uint32_t frame_type = 0;
  std::uint32_t flags = 0;
  std::uint32_t chip_flags = 0;      // the audio device's flags, which the fax device extends
  const qvdsp_dev* owner = nullptr;  // another device may not stream on the line
  platform::unique_fd dtmf_socket;
  std::optional<sockaddr_un> port_address;  // "/tmp/.zelui%d" of the line's port

  // The next packet, gathered from the DSP's frames for the reading channel.
  struct {
    qvdsp_chan* channel = nullptr;
    qvdsp_frame_reader reader = nullptr;
    int frames_per_packet = 0;
    // Low half: half timestamp of the packet's first frame; high half: wraps of the low half.
    std::uint32_t timestamp = 0;
    std::array<std::uint8_t, qvdsp_accumulator_size> accumulator{};
    std::size_t gathered_bytes = 0;
    int gathered_frames = 0;
    framework::sock_watch watch;  // readable while a channel reads the line
    bool packet_pending = false;  // a whole-RTP packet announced and not read yet
  } read;

  // The frames written for the writing channel.
  struct {
    qvdsp_chan* channel = nullptr;
    qvdsp_frame_writer writer = nullptr;
    bool started = false;  // the codec has been started again for this writer
    std::uint8_t sequence = 0;
    std::array<std::uint8_t, 2> last_g729{};  // kept for the comfort-noise frame
    int last_event = no_event;                // the telephone event last reported
    std::uint32_t last_event_end = 0;
  } write;

  // The conference this line hosts, when it hosts one.
  struct {
    int id = 0;
    int tag = 0;  // the media session whose calls mix here
    int refs = 0;
  } conference;
};

struct qvdsp_codec;

// One open channel of a DSP device.
struct qvdsp_chan {
  qvdsp_dev* device = nullptr;
  qvdsp_line* home = nullptr;  // the device's own line: its port gets the digit reports
  qvdsp_line* line = nullptr;  // the home line, or a conference line while attached
  int rfc2833_payload_type = no_telephone_event_type;
  int cn_payload_type = comfort_noise_payload_type;
  gsm_coder gsm_encoder;
  gsm_coder gsm_decoder;
  device_callback read_callback;
  device_callback write_callback;
  const qvdsp_codec* row = nullptr;
  bool silence_seen = false;
  bool marker = true;
  std::optional<media_fmt> format;
  int session_tag = 0;
  int conference_id = 0;
};

// The payload of an RTP packet, behind its CSRC list and extension and before its padding;
// nullopt when the packet is too short for what its header announces.
std::optional<std::span<const std::uint8_t>> rtp_payload(std::span<const std::uint8_t> packet);

// A frame of the given type and header fields whose payload is the stream bytes (swapped into
// pairs; at most qvdsp_max_payload).
qvdsp_frame qvdsp_make_frame(std::uint8_t type, std::uint8_t words, std::uint8_t sequence,
                             std::uint16_t half_timestamp, std::span<const std::uint8_t> stream);
// Stream bytes [offset, offset + n) of a frame's payload, pairs swapped back.
void qvdsp_unpack(std::span<const std::uint8_t> frame, std::size_t n,
                  std::span<std::uint8_t> stream);

int qvdsp_g711_write(qvdsp_line& line, std::span<const std::uint8_t> packet);
int qvdsp_g711_read(qvdsp_line& line, std::span<const std::uint8_t> frame);
int qvdsp_g729_write(qvdsp_line& line, std::span<const std::uint8_t> packet);
int qvdsp_g729_read(qvdsp_line& line, std::span<const std::uint8_t> frame);
int qvdsp_g7231_write(qvdsp_line& line, std::span<const std::uint8_t> packet);
int qvdsp_g7231_read(qvdsp_line& line, std::span<const std::uint8_t> frame);
int qvdsp_gsm_write(qvdsp_line& line, std::span<const std::uint8_t> packet);
int qvdsp_gsm_read(qvdsp_line& line, std::span<const std::uint8_t> frame);
int qvdsp_t38_write(qvdsp_line& line, std::span<const std::uint8_t> data);
int qvdsp_t38_read(qvdsp_line& line, std::span<const std::uint8_t> frame);

// The gsm row's start and stop: one encoder and one decoder state per channel.
int qvdsp_gsm_start(qvdsp_chan& channel);
void qvdsp_gsm_stop(qvdsp_chan& channel);

// Reports each new key press of a telephone-event packet; always 0.
int qvdsp_parse_rfc2833(qvdsp_line& line, std::span<const std::uint8_t> packet);
// Sends "DTMF %c" to the port of port_line without waiting; 0, or -1 when the event has no
// character or the datagram could not go.
int qvdsp_report_dtmf(const qvdsp_line& port_line, int event);
// The G.729 comfort-noise frame of a received comfort-noise packet: the length when a frame was
// written, else 0.
int qvdsp_write_cn(qvdsp_line& line, std::span<const std::uint8_t> packet);

}  // namespace voxd
