#include "voxd/codecs/gsm_codec.h"

#include <gsm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "voxd/codecs/g711.h"
#include "voxd/devices/audio_device.h"

namespace voxd {

namespace {

constexpr std::uint8_t gsm_payload_type = 3;
// Up to eight silent frames in a row still go out; from the ninth on the encoder goes quiet.
constexpr int silent_frames_sent = 8;

struct gsm_deleter {
  void operator()(gsm_state* state) const { gsm_destroy(state); }
};
using gsm_handle = std::unique_ptr<gsm_state, gsm_deleter>;
using gsm_block = std::array<gsm_signal, gsm_frame_samples>;

bool known_device_format(int device_format) {
  return device_format == sample_format::alaw || device_format == sample_format::ulaw ||
         device_format == sample_format::linear;
}

std::string_view device_name(int device_format) {
  switch (device_format) {
    case sample_format::alaw:
      return "alaw";
    case sample_format::ulaw:
      return "ulaw";
    default:
      return "linear";
  }
}

// One block of device samples to linear.
void to_linear(int device_format, std::span<const std::uint8_t> bytes, gsm_block& block) {
  for (std::size_t i = 0; i < gsm_frame_samples; ++i) {
    switch (device_format) {
      case sample_format::alaw:
        block[i] = static_cast<gsm_signal>(alaw2linear(bytes[i]));
        break;
      case sample_format::ulaw:
        block[i] = static_cast<gsm_signal>(ulaw2linear(bytes[i]));
        break;
      default:
        std::memcpy(&block[i], bytes.data() + 2 * i, sizeof(gsm_signal));
        break;
    }
  }
}

void from_linear(int device_format, const gsm_block& block, std::span<std::uint8_t> bytes) {
  for (std::size_t i = 0; i < gsm_frame_samples; ++i) {
    switch (device_format) {
      case sample_format::alaw:
        bytes[i] = linear2alaw(block[i]);
        break;
      case sample_format::ulaw:
        bytes[i] = linear2ulaw(block[i]);
        break;
      default:
        std::memcpy(bytes.data() + 2 * i, &block[i], sizeof(gsm_signal));
        break;
    }
  }
}

class gsm_encoder final : public audio_encoder {
 public:
  gsm_encoder(int device_format, int threshold, gsm_handle state)
      : audio_encoder(std::string(device_name(device_format)) + "2gsm"),
        device_format_(device_format),
        bytes_per_sample_(bytes_per_sample(device_format)),
        threshold_(threshold),
        state_(std::move(state)) {}

  int code(audio_line& line, std::span<std::uint8_t> packet) override {
    const auto header = rtp_header_length(packet);
    if (!header) return -1;
    packet[1] = static_cast<std::uint8_t>((packet[1] & rtp_header::marker_bit) | gsm_payload_type);
    if (!voice_) packet[1] |= rtp_header::marker_bit;  // a talk spurt begins
    const std::uint32_t timestamp = line.send_timestamp;
    packet[4] = static_cast<std::uint8_t>(timestamp >> 24);
    packet[5] = static_cast<std::uint8_t>(timestamp >> 16);
    packet[6] = static_cast<std::uint8_t>(timestamp >> 8);
    packet[7] = static_cast<std::uint8_t>(timestamp);
    line.send_timestamp += static_cast<std::uint32_t>(line.read_buffer.size() / bytes_per_sample_);

    const std::size_t block_bytes = gsm_frame_samples * bytes_per_sample_;
    std::span<const std::uint8_t> samples(line.read_buffer);
    std::size_t at = *header;
    while (samples.size() >= block_bytes && packet.size() - at >= gsm_frame_bytes) {
      to_linear(device_format_, samples.first(block_bytes), block_);
      samples = samples.subspan(block_bytes);
      const bool loud = std::any_of(block_.begin(), block_.end(),
                                    [&](gsm_signal s) { return std::abs(s) > threshold_; });
      if (loud) {
        silent_frames_ = 0;
        voice_ = true;
      } else {
        if (silent_frames_ <= silent_frames_sent) ++silent_frames_;
        voice_ = silent_frames_ <= silent_frames_sent;
      }
      // A packet that reaches the quiet part is dropped whole, frames coded before included.
      if (!voice_) return 0;
      gsm_encode(state_.get(), block_.data(), packet.data() + at);
      at += gsm_frame_bytes;
    }
    return static_cast<int>(at);
  }

 private:
  int device_format_;
  std::size_t bytes_per_sample_;
  int threshold_;
  gsm_handle state_;
  bool voice_ = false;
  int silent_frames_ = 0;
  gsm_block block_{};
};

class gsm_decoder final : public audio_decoder {
 public:
  gsm_decoder(int device_format, gsm_handle state)
      : audio_decoder("gsm2" + std::string(device_name(device_format))),
        device_format_(device_format),
        bytes_per_sample_(bytes_per_sample(device_format)),
        state_(std::move(state)) {}

  int code(audio_line& line, std::span<const std::uint8_t> packet) override {
    const std::size_t block_bytes = gsm_frame_samples * bytes_per_sample_;
    if (packet.empty()) {
      const std::size_t frames = line.noise_area().size() / block_bytes;
      const auto out = line.write_area(frames * block_bytes);
      block_.fill(0);
      for (std::size_t f = 0; f < frames; ++f) {
        from_linear(device_format_, block_, out.subspan(f * block_bytes, block_bytes));
      }
      line.play_timestamp += static_cast<std::uint32_t>(frames * gsm_frame_samples);
      return static_cast<int>(out.size());
    }
    const auto rtp = parse_rtp(packet);
    if (!rtp) return 0;
    line.play_timestamp = rtp->timestamp;
    const std::size_t frames = rtp->payload.size() / gsm_frame_bytes;  // a short tail is ignored
    const auto out = line.write_area(frames * block_bytes);
    for (std::size_t f = 0; f < frames; ++f) {
      // libgsm reads the frame without changing it; its interface just is not const.
      std::array<gsm_byte, gsm_frame_bytes> frame;
      std::copy_n(rtp->payload.begin() + static_cast<std::ptrdiff_t>(f * gsm_frame_bytes),
                  gsm_frame_bytes, frame.begin());
      if (gsm_decode(state_.get(), frame.data(), block_.data()) != 0) block_.fill(0);
      line.play_timestamp += gsm_frame_samples;
      from_linear(device_format_, block_, out.subspan(f * block_bytes, block_bytes));
    }
    return static_cast<int>(out.size());
  }

 private:
  int device_format_;
  std::size_t bytes_per_sample_;
  gsm_handle state_;
  gsm_block block_{};
};

class gsm_codec final : public audio_codec {
 public:
  gsm_codec(media_fmt format)
      : audio_codec("gsm", std::move(format),
                    {sample_format::linear, sample_format::alaw, sample_format::ulaw}) {}

  std::unique_ptr<audio_encoder> create_encoder(media_fmt& format, int device_format) override {
    if (!known_device_format(device_format)) return nullptr;
    gsm_handle state(gsm_create());
    if (!state) return nullptr;
    // The GSM encoder always suppresses silence, and says so in the line's format.
    format.vad = true;
    return std::make_unique<gsm_encoder>(device_format, silence_threshold_from_environment(),
                                         std::move(state));
  }

  std::unique_ptr<audio_decoder> create_decoder(const media_fmt& /*format*/,
                                                int device_format) override {
    if (!known_device_format(device_format)) return nullptr;
    gsm_handle state(gsm_create());
    if (!state) return nullptr;
    return std::make_unique<gsm_decoder>(device_format, std::move(state));
  }
};

}  // namespace

std::unique_ptr<audio_codec> create_gsm_codec() {
  media_fmt format;
  format.name = "gsm";
  format.payload_type = gsm_payload_type;
  format.rate = 13200;
  format.clock = 8000;
  format.frame_bytes = gsm_frame_bytes;
  format.frame_samples = gsm_frame_samples;
  format.frames_per_packet = 1;
  format.frame_ms = 20;
  return std::make_unique<gsm_codec>(std::move(format));
}

}  // namespace voxd
