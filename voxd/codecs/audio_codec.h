// Host-side codecs of the generic audio device. A codec object belongs to a device and makes, for
// each line that adopts its format, an encoder (device samples to RTP payload) and a decoder (RTP
// payload to device samples) for the device's sample format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.h"

namespace voxd {

using common::media_fmt;

struct audio_line;

// Device sample formats: what a driver moves and a coder reads or fills.
namespace sample_format {
inline constexpr int alaw = 1;    // one A-law byte per sample
inline constexpr int ulaw = 2;    // one mu-law byte per sample
inline constexpr int linear = 3;  // 16-bit linear samples in host order
}  // namespace sample_format

constexpr std::size_t bytes_per_sample(int device_format) {
  return device_format == sample_format::linear ? 2 : 1;
}

// The fixed RTP header fields that the coders touch.
namespace rtp_header {
inline constexpr std::size_t fixed_size = 12;
inline constexpr std::uint8_t padding_bit = 0x20;
inline constexpr std::uint8_t extension_bit = 0x10;
inline constexpr std::uint8_t csrc_count_mask = 0x0f;
inline constexpr std::uint8_t marker_bit = 0x80;
inline constexpr std::uint8_t payload_type_mask = 0x7f;
}  // namespace rtp_header

// The parts of a received RTP packet that a decoder needs.
struct rtp_view {
  std::uint8_t payload_type = 0;
  std::uint32_t timestamp = 0;
  std::span<const std::uint8_t> payload;
};

// Splits a received packet. Nothing of the packet is trusted: a CSRC list, an extension or a
// padding count that runs past its end makes it malformed (nullopt), so no decoder reads past it.
std::optional<rtp_view> parse_rtp(std::span<const std::uint8_t> packet);

// The length of the header that the caller put at the front of a packet to be sent (its CSRC
// list and extension included), or nullopt when it does not fit in the packet.
std::optional<std::size_t> rtp_header_length(std::span<const std::uint8_t> packet);

// An encoder or a decoder, owned by the line that asked for it; destroying it releases it.
class audio_coder {
 public:
  explicit audio_coder(std::string name) : name_(std::move(name)) {}
  virtual ~audio_coder() = default;
  audio_coder(const audio_coder&) = delete;
  audio_coder& operator=(const audio_coder&) = delete;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class audio_encoder : public audio_coder {
 public:
  using audio_coder::audio_coder;
  // The packet starts with an RTP header made by the caller; its size is the capacity. Codes the
  // line's read buffer after the header and returns header + payload, 0 when the packet is
  // suppressed, -1 when not even the header fits.
  virtual int code(audio_line& line, std::span<std::uint8_t> packet) = 0;
};

class audio_decoder : public audio_coder {
 public:
  using audio_coder::audio_coder;
  // Fills the line's write buffer from a received RTP packet, or with comfort noise when the
  // packet is empty. The bytes of device samples written; 0 for a packet it cannot play.
  virtual int code(audio_line& line, std::span<const std::uint8_t> packet) = 0;
};

// The operations of a codec object, in the order of its table.
class audio_codec_ops {
 public:
  virtual ~audio_codec_ops() = default;  // release
  virtual int query() const { return 0; }
  // May change the format (an encoder that always detects voice sets its flag). Null when the
  // device format is not one the codec can code, or the coder cannot be made.
  virtual std::unique_ptr<audio_encoder> create_encoder(media_fmt& format, int device_format) = 0;
  virtual std::unique_ptr<audio_decoder> create_decoder(const media_fmt& format,
                                                        int device_format) = 0;
};

// A codec object: its name, its format, and the device formats it works with, best first.
class audio_codec : public audio_codec_ops {
 public:
  audio_codec(std::string name, media_fmt format, std::vector<int> device_formats)
      : name_(std::move(name)),
        format_(std::move(format)),
        device_formats_(std::move(device_formats)) {}

  const std::string& name() const { return name_; }
  const media_fmt& format() const { return format_; }
  std::span<const int> device_formats() const { return device_formats_; }

 private:
  std::string name_;
  media_fmt format_;
  std::vector<int> device_formats_;
};

// The silence threshold of the host encoders: SILENCETHRESHOLD when it is a plain number,
// else the default.
int silence_threshold_from_environment();
inline constexpr int default_silence_threshold = 120;

}  // namespace voxd
