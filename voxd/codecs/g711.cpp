#include "voxd/codecs/g711.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "voxd/devices/audio_device.h"

namespace voxd {

namespace {

constexpr std::uint8_t alaw_payload_type = 8;
constexpr std::uint8_t ulaw_payload_type = 0;

// A G.711 encoder sends the first seven packets of a pause, suppresses the next 91, and sends
// again after that, so that a long pause still keeps the far end's NAT binding and jitter buffer
// alive.
constexpr int silence_sent_before = 8;
constexpr int silence_sent_after = 98;
// Past it the count stops rising: a pause of years must not overflow it.
constexpr int silence_count_ceiling = silence_sent_after + 1;

enum class law { alaw, ulaw };

std::int16_t linear_at(std::span<const std::uint8_t> bytes, std::size_t sample) {
  std::int16_t value = 0;
  std::memcpy(&value, bytes.data() + 2 * sample, sizeof value);
  return value;
}

void put_linear(std::span<std::uint8_t> bytes, std::size_t sample, int value) {
  const auto v = static_cast<std::int16_t>(value);
  std::memcpy(bytes.data() + 2 * sample, &v, sizeof v);
}

std::uint8_t payload_type_of(law l) {
  return l == law::alaw ? alaw_payload_type : ulaw_payload_type;
}

// The payload code of one device sample byte (formats 1 and 2).
std::uint8_t to_payload(law l, int device_format, std::uint8_t sample) {
  if (l == law::alaw) return device_format == sample_format::alaw ? sample : ulaw2alaw(sample);
  return device_format == sample_format::ulaw ? sample : alaw2ulaw(sample);
}

std::uint8_t from_payload(law l, int device_format, std::uint8_t code) {
  if (l == law::alaw) return device_format == sample_format::alaw ? code : alaw2ulaw(code);
  return device_format == sample_format::ulaw ? code : ulaw2alaw(code);
}

int vad(int device_format, int threshold, std::span<const std::uint8_t> bytes) {
  switch (device_format) {
    case sample_format::alaw:
      return vad_alaw(threshold, bytes);
    case sample_format::ulaw:
      return vad_ulaw(threshold, bytes);
    default:
      return vad_linear(threshold, bytes);
  }
}

int cng(int device_format, std::span<std::uint8_t> buffer) {
  switch (device_format) {
    case sample_format::alaw:
      return cng_alaw(buffer);
    case sample_format::ulaw:
      return cng_ulaw(buffer);
    default:
      return cng_linear(buffer);
  }
}

bool known_device_format(int device_format) {
  return device_format == sample_format::alaw || device_format == sample_format::ulaw ||
         device_format == sample_format::linear;
}

// "alaw2ulaw", "ulaw2linear" ...: the codec's law, then the device's sample format.
std::string coder_name(law l, int device_format) {
  static constexpr std::string_view device_names[] = {"", "alaw", "ulaw", "linear"};
  return std::string(l == law::alaw ? "alaw" : "ulaw") + "2" +
         std::string(device_names[device_format]);
}

class g711_encoder final : public audio_encoder {
 public:
  g711_encoder(law l, int device_format, int threshold)
      : audio_encoder(coder_name(l, device_format)),
        law_(l),
        device_format_(device_format),
        threshold_(threshold) {}

  int code(audio_line& line, std::span<std::uint8_t> packet) override {
    const auto header = rtp_header_length(packet);
    if (!header) return -1;
    const std::span<const std::uint8_t> samples(line.read_buffer);
    const std::uint32_t timestamp = line.send_timestamp;
    line.send_timestamp +=
        static_cast<std::uint32_t>(samples.size() / bytes_per_sample(device_format_));

    const bool voice = vad(device_format_, threshold_, samples) != 0;
    if (!voice) {
      const int count = silence_count_;
      if (silence_count_ < silence_count_ceiling) ++silence_count_;
      if (count >= silence_sent_before && count <= silence_sent_after) return 0;
    }
    packet[1] =
        static_cast<std::uint8_t>((packet[1] & rtp_header::marker_bit) | payload_type_of(law_));
    // Only voice ends a pause: a talk spurt after more than a short gap starts with the marker.
    if (voice && silence_count_ > silence_sent_before) {
      packet[1] |= rtp_header::marker_bit;
      silence_count_ = 0;
    }
    packet[4] = static_cast<std::uint8_t>(timestamp >> 24);
    packet[5] = static_cast<std::uint8_t>(timestamp >> 16);
    packet[6] = static_cast<std::uint8_t>(timestamp >> 8);
    packet[7] = static_cast<std::uint8_t>(timestamp);

    const auto payload = packet.subspan(*header);
    const std::size_t count =
        std::min(samples.size() / bytes_per_sample(device_format_), payload.size());
    for (std::size_t i = 0; i < count; ++i) {
      payload[i] = device_format_ == sample_format::linear
                       ? (law_ == law::alaw ? linear2alaw(linear_at(samples, i))
                                            : linear2ulaw(linear_at(samples, i)))
                       : to_payload(law_, device_format_, samples[i]);
    }
    return static_cast<int>(*header + count);
  }

 private:
  law law_;
  int device_format_;
  int threshold_;
  int silence_count_ = 1;
};

class g711_decoder final : public audio_decoder {
 public:
  g711_decoder(law l, int device_format)
      : audio_decoder(coder_name(l, device_format)), law_(l), device_format_(device_format) {}

  int code(audio_line& line, std::span<const std::uint8_t> packet) override {
    if (packet.empty()) {
      const auto area = line.noise_area();
      line.play_timestamp += static_cast<std::uint32_t>(cng(device_format_, area));
      return static_cast<int>(area.size());
    }
    const auto rtp = parse_rtp(packet);
    if (!rtp) return 0;
    line.play_timestamp = rtp->timestamp;
    if (rtp->payload_type != payload_type_of(law_)) return 0;

    const std::size_t n = rtp->payload.size();
    const auto out = line.write_area(n * bytes_per_sample(device_format_));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t code = rtp->payload[i];
      if (device_format_ == sample_format::linear) {
        put_linear(out, i, law_ == law::alaw ? alaw2linear(code) : ulaw2linear(code));
      } else {
        out[i] = from_payload(law_, device_format_, code);
      }
    }
    line.play_timestamp += static_cast<std::uint32_t>(n);
    return static_cast<int>(out.size());
  }

 private:
  law law_;
  int device_format_;
};

class g711_codec final : public audio_codec {
 public:
  g711_codec(law l, std::string name, media_fmt format, std::vector<int> device_formats)
      : audio_codec(std::move(name), std::move(format), std::move(device_formats)), law_(l) {}

  std::unique_ptr<audio_encoder> create_encoder(media_fmt& format, int device_format) override {
    if (!known_device_format(device_format)) return nullptr;
    // Without voice-activity detection any sample that is not zero counts as voice.
    const int threshold = format.vad ? silence_threshold_from_environment() : 0;
    return std::make_unique<g711_encoder>(law_, device_format, threshold);
  }

  std::unique_ptr<audio_decoder> create_decoder(const media_fmt& /*format*/,
                                                int device_format) override {
    if (!known_device_format(device_format)) return nullptr;
    return std::make_unique<g711_decoder>(law_, device_format);
  }

 private:
  law law_;
};

media_fmt g711_format(std::string name, std::uint8_t payload_type) {
  media_fmt format;
  format.name = std::move(name);
  format.payload_type = payload_type;
  format.rate = 65536;
  format.clock = 8000;
  format.frame_bytes = 8;
  format.frame_samples = 8;
  format.frames_per_packet = 20;
  format.frame_ms = 1;
  return format;
}

template <typename ToLinear>
int any_louder(int threshold, std::span<const std::uint8_t> bytes, ToLinear to_linear) {
  return std::any_of(bytes.begin(), bytes.end(),
                     [&](std::uint8_t b) { return std::abs(to_linear(b)) > threshold; })
             ? 1
             : 0;
}

}  // namespace

int vad_alaw(int threshold, std::span<const std::uint8_t> bytes) {
  return any_louder(threshold, bytes, [](std::uint8_t b) { return alaw2linear(b); });
}

int vad_ulaw(int threshold, std::span<const std::uint8_t> bytes) {
  return any_louder(threshold, bytes, [](std::uint8_t b) { return ulaw2linear(b); });
}

int vad_linear(int threshold, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
    if (std::abs(static_cast<int>(linear_at(bytes, i))) > threshold) return 1;
  }
  return 0;
}

int cng_alaw(std::span<std::uint8_t> buffer) {
  std::fill(buffer.begin(), buffer.end(), alaw_silence);
  return static_cast<int>(buffer.size());
}

int cng_ulaw(std::span<std::uint8_t> buffer) {
  std::fill(buffer.begin(), buffer.end(), ulaw_silence);
  return static_cast<int>(buffer.size());
}

int cng_linear(std::span<std::uint8_t> buffer) {
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  return static_cast<int>(buffer.size() / 2);
}

std::unique_ptr<audio_codec> create_g711alaw_codec() {
  return std::make_unique<g711_codec>(
      law::alaw, "alaw", g711_format("alaw", alaw_payload_type),
      std::vector<int>{sample_format::alaw, sample_format::ulaw, sample_format::linear});
}

std::unique_ptr<audio_codec> create_g711ulaw_codec() {
  return std::make_unique<g711_codec>(
      law::ulaw, "ulaw", g711_format("ulaw", ulaw_payload_type),
      std::vector<int>{sample_format::ulaw, sample_format::alaw, sample_format::linear});
}

}  // namespace voxd
