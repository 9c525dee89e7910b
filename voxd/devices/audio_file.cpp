#include "voxd/devices/audio_file.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "framework/timer.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "platform/unique_fd.h"
#include "voxd/codecs/g711.h"
#include "voxd/codecs/gsm_codec.h"
#include "voxd/devices/audio_device.h"

namespace voxd {

namespace {

constexpr int max_file_devices = 4;
constexpr int file_device_lines = 16;
constexpr int file_rate = 8000;
constexpr auto sample_period = std::chrono::microseconds(125);  // one sample at 8 kHz
// Without data to play the device still paces: 10 ms of silence per tick.
constexpr std::size_t idle_play_bytes = 160;
constexpr std::size_t idle_record_samples = 160;
constexpr std::array<std::uint8_t, idle_play_bytes> silence{};
constexpr mode_t output_mode = 0644;

void advance(timeval& clock, std::size_t samples) {
  const auto us = clock.tv_usec + static_cast<long long>(samples) * sample_period.count();
  clock.tv_sec += static_cast<time_t>(us / 1000000);
  clock.tv_usec = static_cast<suseconds_t>(us % 1000000);
}

// The output name: every "%d" of the pattern becomes the number. The pattern is a setting, so it
// is never handed to a formatting function.
std::string output_name(std::string_view pattern, int number) {
  std::string name;
  const std::string digits = std::to_string(number);
  for (std::size_t at = 0; at < pattern.size();) {
    if (pattern.substr(at, 2) == "%d") {
      name += digits;
      at += 2;
    } else {
      name += pattern[at++];
    }
  }
  return name;
}

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

struct file_line : line_driver {
  std::unique_ptr<framework::timer> record_timer;
  timeval record_clock{};
  std::size_t read_position = 0;
  std::unique_ptr<framework::timer> play_timer;
  timeval play_clock{};
  platform::unique_fd output;
};

class audio_file_device final : public audio_device {
 public:
  audio_file_device(std::string samples, std::optional<std::string> pattern)
      : samples_(std::move(samples)), pattern_(std::move(pattern)) {
    line_count_ = file_device_lines;
    device_formats_ = {sample_format::linear};
    rates_ = {file_rate};
    audio_dev_register_codec(create_g711alaw_codec());
    audio_dev_register_codec(create_g711ulaw_codec());
    audio_dev_register_codec(create_gsm_codec());
  }
  ~audio_file_device() override { close_all(); }

 protected:
  int driver_open(audio_line& line) override {
    auto driver = std::make_unique<file_line>();
    if ((line.mode & common::mode_play) && pattern_) {
      const std::string name = output_name(*pattern_, number_);
      driver->output.reset(
          ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, output_mode));
      if (!driver->output) return -1;
    }
    line.driver = std::move(driver);
    return 0;
  }

  void driver_close(audio_line& line) override {
    line.driver.reset();  // its timers disarm, its file closes
  }

  void driver_poll(audio_line& line, int events) override {
    file_line& d = driver(line);
    if (events & device_readable) {
      if (!d.record_timer)
        d.record_timer =
            framework::_create_timer(0, &line, on_record, "audio_file_record_callback");
      if (!framework::timer_is_armed(*d.record_timer)) {
        d.record_clock = framework::timer_wall_now();
        line.bytes_gathered = 0;
        framework::start_timer(*d.record_timer, 1);
      }
    } else if (d.record_timer) {
      framework::stop_timer(*d.record_timer);
    }
    if (events & device_writable) {
      if (!d.play_timer)
        d.play_timer = framework::_create_timer(0, &line, on_play, "audio_file_playback_callback");
      if (!framework::timer_is_armed(*d.play_timer)) {
        d.play_clock = framework::timer_wall_now();
        line.skip = 0;
        framework::start_timer(*d.play_timer, 1);
      }
    } else if (d.play_timer) {
      framework::stop_timer(*d.play_timer);
    }
  }

  void driver_getopt(audio_line& /*line*/, int& format, int& rate) override {
    format = sample_format::linear;
    rate = file_rate;
  }

  int driver_setopt(audio_line& /*line*/, int format, int rate) override {
    return format == sample_format::linear && rate == file_rate ? 0 : -1;
  }

 private:
  static file_line& driver(audio_line& line) { return static_cast<file_line&>(*line.driver); }

  static void on_record(void* arg) {
    auto& line = *static_cast<audio_line*>(arg);
    auto& device = static_cast<audio_file_device&>(*line.device);
    file_line& d = driver(line);
    if (line.read_buffer.size() != line.packet_bytes) line.read_buffer.resize(line.packet_bytes);
    device.fill(line.read_buffer, d.read_position);
    line.bytes_gathered = line.read_buffer.size();
    if (!device.call_back(line, device_readable, line.send_timestamp)) return;
    line.bytes_gathered = 0;
    const std::size_t samples = line.packet_bytes / 2;
    advance(d.record_clock, samples > 0 ? samples : idle_record_samples);
    framework::set_timeout(*d.record_timer, d.record_clock);
  }

  static void on_play(void* arg) {
    auto& line = *static_cast<audio_line*>(arg);
    auto& device = static_cast<audio_file_device&>(*line.device);
    file_line& d = driver(line);
    line.skip = 0;
    // Only what the callback decodes now is played; an old buffer is never played twice.
    line.write_length = 0;
    if (!device.call_back(line, device_writable, line.play_timestamp)) return;

    const std::size_t held = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(line.write_length, 0)), line.write_buffer.size());
    const std::span<const std::uint8_t> data =
        held > 0 ? std::span<const std::uint8_t>(line.write_buffer.data(), held)
                 : std::span<const std::uint8_t>(silence);
    std::size_t count = data.size();
    if (d.output) {
      const ssize_t written = ::write(d.output.get(), data.data(), data.size());
      // A failed write still paces by what should have gone out, so the timer never races.
      if (written > 0) count = static_cast<std::size_t>(written);
    }
    line.skip = static_cast<int>(count);
    advance(d.play_clock, std::max<std::size_t>(count / 2, 1));
    framework::set_timeout(*d.play_timer, d.play_clock);
  }

  // One packet of recording: the sound file from the position on, looping, or silence.
  void fill(std::span<std::uint8_t> buffer, std::size_t& position) const {
    if (samples_.empty()) {
      std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
      return;
    }
    for (std::size_t done = 0; done < buffer.size();) {
      if (position >= samples_.size()) position = 0;
      const std::size_t n = std::min(buffer.size() - done, samples_.size() - position);
      std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position), n,
                  buffer.begin() + static_cast<std::ptrdiff_t>(done));
      done += n;
      position += n;
    }
  }

  std::string samples_;
  std::optional<std::string> pattern_;
  int number_ = 0;  // the number the output pattern receives
};

}  // namespace

std::unique_ptr<media_device> audio_file_init(int index) {
  if (index < 0 || index >= max_file_devices) return nullptr;
  const std::string path = environment("AUFILE").value_or("aufile.pcm");
  // An empty or missing file records silence.
  std::string samples = platform::read_file(path).value_or(std::string());
  std::optional<std::string> pattern = environment("AUFILEPAT" + std::to_string(index));
  if (!pattern) pattern = environment("AUFILEPAT");

  auto device = std::make_unique<audio_file_device>(std::move(samples), std::move(pattern));
  if (device->init("audio_file") != 0) return nullptr;
  platform::set_realtime_priority(platform::voice_realtime_priority);
  return device;
}

}  // namespace voxd
