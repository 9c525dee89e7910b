// The voice DSP device: carries each call's voice between RTP and a line of the DSP, adopting
// the codecs of a fixed table (G.711, G.729, G.723.1 on the chip, GSM coded on the host), and
// mixes two calls of one line on a second DSP line for a conference. The same line also serves
// the T.38 fax data device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "voxd/codecs/qvdsp_frames.h"
#include "voxd/devices/media_device.h"

namespace voxd {

constexpr int qvdsp_line_count = 16;
constexpr int qvdsp_conference_lines = 4;  // lines 0 to 3 may host a conference

// A row of a codec table.
struct qvdsp_codec {
  media_fmt format;        // what the device offers for the codec
  std::uint32_t code = 0;  // the DSP's codec code
  int default_fpp = 1;
  int min_fpp = 1;
  int max_fpp = 1;
  qvdsp_frame_writer writer = nullptr;
  qvdsp_frame_reader reader = nullptr;
  int (*start)(qvdsp_chan&) = nullptr;
  void (*stop)(qvdsp_chan&) = nullptr;
};

std::span<const qvdsp_codec> qvdsp_codecs();
std::span<const qvdsp_codec> qvdsp_t38_codecs();

// The device of a gateway index (0 to 15), or nullptr when the line device is missing or the
// chip is not one this device drives.
std::unique_ptr<media_device> qvdsp_init(int index);
// The fax data device over the line of an index whose audio device exists, or nullptr.
std::unique_ptr<media_device> qvdsp_t38fax_init(int index);

// The process's lines, made by the first qvdsp_init; nullptr before.
qvdsp_line* qvdsp_lines();
// Drops the lines and their descriptors, for tests that run many simulated DSPs in one process.
void qvdsp_forget_lines();

// The formats offered in the order of a codec-preference text: each named row once, in the
// text's order; without a text every row in table order.
std::vector<media_fmt> qvdsp_preferred_formats(std::optional<std::string_view> text,
                                               std::span<const qvdsp_codec> rows);
// Frames per packet of a row when a request leaves them open ("packetize-period" in ms).
int get_default_fpp(const qvdsp_codec& row);

// Serves a readable line: gathers frames into the next packet and hands it to the reader.
void qvdsp_read_handler(qvdsp_line& line);

enum class qvdsp_kind {
  frames,     // payloads cross as 128-byte frames
  whole_rtp,  // the chip makes and takes whole RTP packets
  t38fax,     // raw T.38 datagrams in fragments
};

class qvdsp_dev : public media_device {
 public:
  qvdsp_dev(qvdsp_kind kind, qvdsp_line& line, std::span<const qvdsp_codec> codecs,
            device_info info, std::uint32_t flags, int slots);
  ~qvdsp_dev() override;

  int open(media_fmt* format, int session_tag, int mode) override;
  int close(int handle) override;
  int setfmt(int handle, media_fmt& format) override;
  const media_fmt* getfmt(int handle) const override;
  int write(int handle, std::span<const std::uint8_t> packet) override;
  int read(int handle, std::span<std::uint8_t> buffer) override;
  int poll(int handle, int events, device_callback callback) override;
  int skip(int handle, std::span<const std::uint8_t> packet) override;
  bool has_conference() const override { return true; }
  int conference(int handle, int id) override;

  qvdsp_kind kind() const { return kind_; }
  qvdsp_line& line() const { return line_; }
  // The fax hold-off settings; no mode of this system starts the hold-off.
  int t38_wait_count() const { return t38_wait_count_; }
  int t38_mute_timeout_ms() const { return t38_mute_timeout_ms_; }
  void set_t38_hold_off(int wait_count, int mute_timeout_ms);

 private:
  qvdsp_chan* channel(int handle) const;
  // True when another device streams on the line.
  bool foreign(const qvdsp_line& line) const;
  const qvdsp_codec* find_row(const media_fmt& format) const;
  int adopt(qvdsp_chan& channel, media_fmt& format);
  int start_codec(qvdsp_chan& channel);
  void stop_line_if_idle(qvdsp_line& line);

  int start_reading(qvdsp_chan& channel, device_callback callback);
  void stop_reading(qvdsp_chan& channel);
  int start_writing(qvdsp_chan& channel, device_callback callback);
  void stop_writing(qvdsp_chan& channel);

  int write_rtp(qvdsp_chan& channel, std::span<const std::uint8_t> packet);
  bool take_writing(qvdsp_chan& channel);
  bool start_playing(qvdsp_chan& channel);
  int play(qvdsp_chan& channel, std::span<const std::uint8_t> packet);

  int attach(qvdsp_chan& channel, int id);
  int detach(qvdsp_chan& channel);
  int host_conference(qvdsp_chan& channel, qvdsp_line& host, int id);
  qvdsp_line* session_line(const qvdsp_chan& channel, int id) const;
  qvdsp_line* free_conference_line();

  qvdsp_kind kind_;
  qvdsp_line& line_;
  std::span<const qvdsp_codec> codecs_;
  std::vector<std::unique_ptr<qvdsp_chan>> channels_;
  int t38_wait_count_ = 22;
  int t38_mute_timeout_ms_ = 600;
};

}  // namespace voxd
