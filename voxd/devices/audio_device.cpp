#include "voxd/devices/audio_device.h"

#include <algorithm>
#include <random>
#include <utility>

#include "common/random.h"
#include "framework/options.h"
#include "voxd/codecs/codec_preference.h"

namespace voxd {

namespace {

// A send timestamp that a listener cannot guess from the call's start.
std::uint32_t random_timestamp() {
  static std::minstd_rand engine(common::random_word());
  return static_cast<std::uint32_t>(engine());
}

bool listed(std::span<const int> list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

audio_codec* audio_dev_find_codec(std::span<const std::unique_ptr<audio_codec>> codecs,
                                  std::string_view name) {
  for (const auto& codec : codecs) {
    if (codec->name() == name) return codec.get();
  }
  return nullptr;
}

device_info audio_dev_build_info(std::span<const std::unique_ptr<audio_codec>> codecs,
                                 std::string_view device_name,
                                 std::optional<std::string_view> preference) {
  device_info info;
  info.kind = std::string(common::device_kind::audio);
  info.name = std::string(device_name);
  std::vector<const audio_codec*> order;
  if (preference) {
    std::string_view rest = *preference;
    for (std::string_view name = codec_pref_next_name(rest, rest); !name.empty();
         name = codec_pref_next_name(rest, rest)) {
      if (const audio_codec* codec = audio_dev_find_codec(codecs, name)) order.push_back(codec);
    }
  }
  for (const auto& codec : codecs) {
    if (std::find(order.begin(), order.end(), codec.get()) != order.end()) continue;
    if (preference && codec_pref_excluded(*preference, codec->name())) continue;
    order.push_back(codec.get());
  }
  for (const audio_codec* codec : order) {
    if (info.formats.size() == common::max_formats) break;
    info.formats.push_back(codec->format());
  }
  return info;
}

audio_device::~audio_device() = default;

void audio_device::audio_dev_register_codec(std::unique_ptr<audio_codec> codec) {
  if (codec) codecs_.push_back(std::move(codec));
}

int audio_device::init(std::string_view device_name) {
  if (lines_.empty()) lines_.resize(static_cast<std::size_t>(line_count_));
  info_ = audio_dev_build_info(codecs_, device_name, framework::app_getopt("codec-preference"));
  return 0;
}

audio_line* audio_device::line(int handle) const {
  if (handle < 0 || static_cast<std::size_t>(handle) >= lines_.size()) return nullptr;
  return lines_[static_cast<std::size_t>(handle)].get();
}

int audio_device::open(media_fmt* format, int /*session_tag*/, int mode) {
  const auto free_slot = std::find(lines_.begin(), lines_.end(), nullptr);
  if (free_slot == lines_.end()) return -1;
  auto line = std::make_unique<audio_line>();
  line->index = static_cast<int>(free_slot - lines_.begin());
  line->mode = mode & (common::mode_send | common::mode_play);
  line->device = this;
  line->send_timestamp = random_timestamp();
  if (driver_open(*line) < 0) return -1;
  const int handle = line->index;
  *free_slot = std::move(line);
  if (format != nullptr && setfmt(handle, *format) < 0) {
    close(handle);
    return -1;
  }
  return handle;
}

int audio_device::close(int handle) {
  audio_line* line = this->line(handle);
  if (line == nullptr) return -1;
  line->encoder.reset();
  line->decoder.reset();
  driver_close(*line);
  auto& slot = lines_[static_cast<std::size_t>(handle)];
  if (line == firing_) {
    retired_ = std::move(slot);
  } else {
    slot.reset();
  }
  return 0;
}

bool audio_device::call_back(audio_line& line, int events, std::uint32_t timestamp) {
  const device_callback& callback =
      events == device_readable ? line.read_callback : line.write_callback;
  if (!callback) return true;
  audio_line* const outer = std::exchange(firing_, &line);
  callback(*this, events, timestamp);
  firing_ = outer;
  if (retired_.get() != &line) return true;
  retired_.reset();
  return false;
}

void audio_device::close_all() {
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i]) close(static_cast<int>(i));
  }
}

int audio_device::setfmt(int handle, media_fmt& format) {
  audio_line* line = this->line(handle);
  if (line == nullptr) return -1;
  audio_codec* codec = nullptr;
  for (const auto& candidate : codecs_) {
    const bool same_type = format.payload_type < common::no_payload_type &&
                           candidate->format().payload_type == format.payload_type;
    if (same_type || candidate->format().name == format.name) {
      codec = candidate.get();
      break;
    }
  }
  if (codec == nullptr) return -1;
  const int rate = static_cast<int>(codec->format().clock);
  if (!listed(rates_, rate)) return -1;

  // The first device format the codec prefers that the driver moves, takes, and that the codec
  // can make both coders for.
  for (const int device_format : codec->device_formats()) {
    if (!listed(device_formats_, device_format)) continue;
    if (driver_setopt(*line, device_format, rate) != 0) continue;
    auto encoder = codec->create_encoder(format, device_format);
    auto decoder = codec->create_decoder(format, device_format);
    if (!encoder || !decoder) continue;

    line->codec = codec;
    line->device_format = device_format;
    line->encoder = std::move(encoder);
    line->decoder = std::move(decoder);
    if (format.frames_per_packet == 0) format.frames_per_packet = codec->format().frames_per_packet;
    line->packet_bytes = std::size_t{format.frames_per_packet} * codec->format().frame_samples *
                         bytes_per_sample(device_format);
    line->read_buffer.clear();
    line->bytes_gathered = 0;
    line->write_buffer.clear();
    line->write_length = 0;
    return 0;
  }
  return -1;
}

const media_fmt* audio_device::getfmt(int handle) const {
  const audio_line* line = this->line(handle);
  if (line == nullptr || line->codec == nullptr) return nullptr;
  return &line->codec->format();
}

int audio_device::write(int handle, std::span<const std::uint8_t> packet) {
  audio_line* line = this->line(handle);
  if (line == nullptr || !line->decoder) return -1;
  int result = line->decoder->code(*line, packet);
  // A packet that cannot be played (another payload type, a broken header) is heard as comfort
  // noise, so that the driver's playout never waits on it.
  if (result <= 0 && !packet.empty()) result = line->decoder->code(*line, {});
  line->write_length = result;
  return result;
}

int audio_device::skip(int handle, std::span<const std::uint8_t> packet) {
  audio_line* line = this->line(handle);
  if (line == nullptr || !line->decoder) return -1;
  const int result = line->decoder->code(*line, packet);
  line->skip = result / 2;
  return result;
}

int audio_device::read(int handle, std::span<std::uint8_t> buffer) {
  audio_line* line = this->line(handle);
  if (line == nullptr || line->read_buffer.empty() || !line->encoder) return -1;
  return line->encoder->code(*line, buffer);
}

int audio_device::poll(int handle, int events, device_callback callback) {
  audio_line* line = this->line(handle);
  if (line == nullptr) return -1;
  if ((events & device_readable) && !(line->mode & common::mode_send)) return -1;
  if ((events & device_writable) && !(line->mode & common::mode_play)) return -1;
  if (events & device_readable) line->read_callback = callback;
  if (events & device_writable) line->write_callback = callback;
  const int running =
      (line->read_callback ? device_readable : 0) | (line->write_callback ? device_writable : 0);
  driver_poll(*line, running);
  return 0;
}

void audio_device::driver_getopt(audio_line& /*line*/, int& format, int& rate) {
  format = device_formats_.empty() ? 0 : device_formats_.front();
  rate = rates_.empty() ? 0 : rates_.front();
}

}  // namespace voxd
