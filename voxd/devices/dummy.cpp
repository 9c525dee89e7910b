#include "voxd/devices/dummy.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/timer.h"
#include "voxd/codecs/codec_preference.h"

namespace voxd {

namespace {

constexpr int dummy_lines = 16;
constexpr std::uint32_t audio_clock = 8000;
constexpr std::size_t max_preferred = 6;  // formats taken from the preference text
constexpr std::size_t offered = 5;        // formats the device offers at most after the fill
// Each write stands for 5 ms of playout; the timer wakes a little early to stay ahead.
constexpr auto write_period = std::chrono::milliseconds(5);
constexpr auto wake_early = std::chrono::milliseconds(4);

const std::array<media_fmt, 5>& dummy_formats() {
  static const std::array<media_fmt, 5> formats = {
      make_media_fmt("g7231", 4, 6554, audio_clock, 24, 240, 1, 30),
      make_media_fmt("g729a", 18, 8192, audio_clock, 10, 80, 2, 10),
      make_media_fmt("gsm", 3, 13200, audio_clock, 33, 160, 1, 20),
      make_media_fmt("alaw", 8, 65536, audio_clock, 8, 8, 20, 1),
      make_media_fmt("ulaw", 0, 65536, audio_clock, 8, 8, 20, 1)};
  return formats;
}

const media_fmt* find_format(std::string_view name) {
  for (const auto& f : dummy_formats()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::vector<media_fmt> offered_formats(std::optional<std::string_view> preference) {
  const auto& all = dummy_formats();
  if (!preference) return {all.begin(), all.end()};
  std::vector<media_fmt> formats;
  for (const std::string_view token : codec_pref_tokens(*preference)) {
    if (formats.size() == max_preferred) break;
    if (const media_fmt* f = find_format(token)) formats.push_back(*f);
  }
  for (const auto& f : all) {
    if (formats.size() >= offered) break;
    const bool listed = std::any_of(formats.begin(), formats.end(),
                                    [&](const media_fmt& g) { return g.name == f.name; });
    if (!listed && !codec_pref_excluded(*preference, f.name)) formats.push_back(f);
  }
  return formats;
}

class dummy_device;

struct dummy_line {
  dummy_device* device = nullptr;
  int mode = 0;
  device_callback read_callback;
  std::unique_ptr<framework::timer> write_timer;
  std::chrono::microseconds write_clock{};  // on the device's wall clock
  device_callback write_callback;
  std::uint32_t play_timestamp = 0;
  std::optional<media_fmt> format;
};

std::chrono::microseconds now_us() {
  const timeval now = framework::timer_wall_now();
  return std::chrono::seconds(now.tv_sec) + std::chrono::microseconds(now.tv_usec);
}

class dummy_device final : public media_device {
 public:
  explicit dummy_device(device_info info) : media_device(std::move(info), 0), lines_(dummy_lines) {}
  ~dummy_device() override {
    for (std::size_t i = 0; i < lines_.size(); ++i) close(static_cast<int>(i));
  }

  int open(media_fmt* format, int /*session_tag*/, int mode) override {
    const auto slot = std::find(lines_.begin(), lines_.end(), nullptr);
    if (slot == lines_.end()) return -1;
    *slot = std::make_unique<dummy_line>();
    (*slot)->device = this;
    (*slot)->mode = mode & (common::mode_send | common::mode_play);
    const int handle = static_cast<int>(slot - lines_.begin());
    if (format != nullptr && setfmt(handle, *format) < 0) {
      close(handle);
      return -1;
    }
    return handle;
  }

  int close(int handle) override {
    dummy_line* line = this->line(handle);
    if (line == nullptr) return -1;
    auto& slot = lines_[static_cast<std::size_t>(handle)];
    // A line closed from its own callback lives until that call returns.
    if (line == firing_) {
      retired_ = std::move(slot);
    } else {
      slot.reset();
    }
    return 0;
  }

  int setfmt(int handle, media_fmt& format) override {
    dummy_line* line = this->line(handle);
    if (line == nullptr) return -1;
    if (format.frames_per_packet == 0) {
      for (const auto& f : dummy_formats()) {
        if (f.payload_type == format.payload_type || f.name == format.name) {
          format.frames_per_packet = f.frames_per_packet;
          break;
        }
      }
    }
    line->format = format;
    return 0;
  }

  const media_fmt* getfmt(int handle) const override {
    const dummy_line* line = this->line(handle);
    return line != nullptr && line->format ? &*line->format : nullptr;
  }

  int write(int handle, std::span<const std::uint8_t> packet) override {
    dummy_line* line = this->line(handle);
    if (line == nullptr) return -1;
    line->write_clock += write_period;
    return static_cast<int>(packet.size());
  }

  int read(int /*handle*/, std::span<std::uint8_t> /*buffer*/) override { return 0; }

  int poll(int handle, int events, device_callback callback) override {
    dummy_line* line = this->line(handle);
    if (line == nullptr) return -1;
    // There is nothing to record: a read callback is kept but never called.
    if (events & device_readable) line->read_callback = callback;
    if (events & device_writable) {
      line->write_callback = callback;
      if (!callback) {
        if (line->write_timer) framework::stop_timer(*line->write_timer);
        return 0;
      }
      if (!line->write_timer) {
        line->write_timer =
            framework::_create_timer(0, line, on_write, "dummy_dev_write_timeout_callback");
        if (!line->write_timer) return -1;
      }
      line->write_clock = now_us();
      framework::set_timer_interval(*line->write_timer, 0);
      framework::start_timer(*line->write_timer, 1);
    }
    return 0;
  }

 private:
  dummy_line* line(int handle) const {
    if (handle < 0 || static_cast<std::size_t>(handle) >= lines_.size()) return nullptr;
    return lines_[static_cast<std::size_t>(handle)].get();
  }

  static void on_write(void* arg);

  std::vector<std::unique_ptr<dummy_line>> lines_;
  dummy_line* firing_ = nullptr;
  std::unique_ptr<dummy_line> retired_;
};

void dummy_device::on_write(void* arg) {
  auto& line = *static_cast<dummy_line*>(arg);
  dummy_device& device = *line.device;
  const auto clock_before = line.write_clock;
  if (line.write_callback) {
    dummy_line* const outer = std::exchange(device.firing_, &line);
    line.write_callback(device, device_writable, line.play_timestamp);
    device.firing_ = outer;
    if (device.retired_.get() == &line) {
      device.retired_.reset();
      return;
    }
  }
  // The channel writes once per tick, with or without a packet; when it did not, the tick still
  // counts, so the timer can never spin.
  if (line.write_clock == clock_before) line.write_clock += write_period;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(line.write_clock -
                                                                          now_us() - wake_early);
  framework::set_timer_interval(*line.write_timer,
                                static_cast<unsigned>(std::max<long long>(wait.count(), 0)));
  framework::start_timer(*line.write_timer, 1);
}

}  // namespace

std::unique_ptr<media_device> dummy_dev_init(int /*index*/) {
  const char* preference = std::getenv("AUDIO_CODEC_PREFERENCE");
  device_info info;
  info.kind = std::string(common::device_kind::audio);
  info.name = "dummy";
  info.formats =
      offered_formats(preference ? std::optional<std::string_view>(preference) : std::nullopt);
  return std::make_unique<dummy_device>(std::move(info));
}

}  // namespace voxd
