/*
 * Drives two kinds of sound hardware beneath the common audio_device class, which supplies the
 * lines, their buffers and the client callback. Recording gathers bytes in a line's read buffer
 * until a packet is full and then calls back; playing writes out what the callback left in the
 * write buffer and then asks for more. The OSS device does this from timers that follow a clock
 * advanced by the bytes moved, the EP7211 device from the readiness of its descriptors. In both, a
 * false result from call_back ends the handler at once, with no further use of the line.
 */
#include "voxd/devices/sound_devices.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/options.h"
#include "framework/timer.h"
#include "platform/device.h"
#include "platform/sound.h"
#include "platform/system.h"
#include "voxd/codecs/g711.h"
#include "voxd/codecs/gsm_codec.h"
#include "voxd/devices/audio_device.h"

namespace voxd {

namespace {

// One pointer for the whole process, used by snd_config and by the EP7211 requests alike.
sound_ioctl_fn sound_ioctl = platform::device_ioctl;

constexpr unsigned retry_ms = 1;         // the card had nothing yet
constexpr int record_start_firings = 2;  // a first read that fails outright is tried once more
constexpr unsigned idle_play_ms = 5;     // nothing to play yet
constexpr long bytes_per_ms = 16;        // 16-bit samples at 8 kHz

// A clock that has already passed gives 0, so a late handler runs again at once and catches up.
std::int64_t ms_until(const timeval& clock) {
  const timeval now = framework::timer_wall_now();
  return std::max<std::int64_t>(
      0, framework::tvcmp(clock.tv_sec, clock.tv_usec, now.tv_sec, now.tv_usec));
}

// n bytes of 16-bit audio later.
void advance(timeval& clock, std::size_t bytes) {
  // 320 bytes are 320 * 1000 / 16 = 20000 us. From 990000 us that makes 1010000, carried as one
  // second and 10000 us.
  const long long us = clock.tv_usec + static_cast<long long>(bytes) * 1000 / bytes_per_ms;
  clock.tv_sec += static_cast<time_t>(us / 1000000);
  clock.tv_usec = static_cast<suseconds_t>(us % 1000000);
}

// Arms a single firing, so a handler that returns without calling this lets its direction stop.
void rearm(framework::timer& t, std::int64_t ms) {
  framework::set_timer_interval(t, static_cast<unsigned>(ms));
  framework::start_timer(t, 1);
}

// A path that the user gave is opened as it stands; the default is the device's own.
int open_path(const std::optional<std::string>& given, const std::string& fixed, int flags) {
  // O_NOCTTY keeps a terminal named by the user from becoming the controlling terminal of the
  // process.
  if (given) return ::open(given->c_str(), flags | O_CLOEXEC | O_NOCTTY);
  return platform::device_open(fixed, flags | O_CLOEXEC);
}

void close_fd(int fd) {
  if (fd >= 0) platform::device_close(fd);
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// ---- OSS

class audio_dsp_device final : public audio_device {
 public:
  audio_dsp_device(int record_fd, int play_fd) : record_fd_(record_fd), play_fd_(play_fd) {
    line_count_ = oss_lines;
    // The card itself takes linear samples only; the compressed formats are registered as codecs.
    device_formats_ = {sample_format::linear};
    rates_ = {sound_rate};
    audio_dev_register_codec(create_gsm_codec());
    audio_dev_register_codec(create_g711alaw_codec());
    audio_dev_register_codec(create_g711ulaw_codec());
  }
  ~audio_dsp_device() override {
    // Called here because the base destructor could no longer reach this class's driver_close.
    close_all();
    close_fd(record_fd_);
    // One descriptor may serve both directions and must then be closed once.
    if (play_fd_ != record_fd_) close_fd(play_fd_);
  }

 protected:
  int driver_open(audio_line& line) override {
    const bool record = line.mode & common::mode_send;
    const bool play = line.mode & common::mode_play;
    // Both directions are checked before a timer is made, so a refused line leaves nothing behind.
    if ((record && record_timer_) || (play && play_timer_)) return -1;
    if (record)
      record_timer_ = framework::_create_timer(0, &line, on_record, "audio_dsp_record_callback");
    if (play)
      play_timer_ = framework::_create_timer(0, &line, on_play, "audio_dsp_playback_callback");
    return 0;
  }

  void driver_close(audio_line& line) override {
    if (line.mode & common::mode_send) record_timer_.reset();
    if (line.mode & common::mode_play) play_timer_.reset();
  }

  void driver_poll(audio_line& line, int events) override {
    // An open line may hold one direction or none, so the timer is touched only when its argument
    // is this line.
    const bool owns_record = record_timer_ && record_timer_->arg() == &line;
    const bool owns_play = play_timer_ && play_timer_->arg() == &line;
    if (owns_record) {
      if (!(events & device_readable)) {
        // A timer that is already armed is left alone below: a repeated poll must not drop a
        // half-gathered packet or restart the clock.
        framework::stop_timer(*record_timer_);
      } else if (!framework::timer_is_armed(*record_timer_)) {
        line.bytes_gathered = 0;
        record_clock_ = framework::timer_wall_now();
        framework::set_timer_interval(*record_timer_, 0);
        framework::start_timer(*record_timer_, record_start_firings);
      }
    }
    if (owns_play) {
      if (!(events & device_writable)) {
        framework::stop_timer(*play_timer_);
      } else if (!framework::timer_is_armed(*play_timer_)) {
        line.write_length = 0;
        // The first buffer is fetched before the timer starts. If the callback has nothing yet,
        // play asks again when the timer fires.
        if (!call_back(line, device_writable, 0)) return;
        line.skip = 0;
        play_clock_ = framework::timer_wall_now();
        rearm(*play_timer_, 0);
      }
    }
  }

  void driver_getopt(audio_line&, int& format, int& rate) override {
    format = sample_format::linear;
    rate = sound_rate;
  }
  int driver_setopt(audio_line&, int format, int rate) override {
    return format == sample_format::linear && rate == sound_rate ? 0 : -1;
  }

 private:
  static void on_record(void* arg) {
    auto& line = *static_cast<audio_line*>(arg);
    auto& device = static_cast<audio_dsp_device&>(*line.device);
    device.record(line);
  }
  static void on_play(void* arg) {
    auto& line = *static_cast<audio_line*>(arg);
    auto& device = static_cast<audio_dsp_device&>(*line.device);
    device.play(line);
  }

  // Takes what the card has, which may be part of a packet. With 320-byte packets, a read of 200
  // moves the clock 12.5 ms and waits; a later read of 120 completes the packet and calls back.
  void record(audio_line& line) {
    if (line.read_buffer.size() != line.packet_bytes) line.read_buffer.resize(line.packet_bytes);
    const ssize_t n = ::read(record_fd_, line.read_buffer.data() + line.bytes_gathered,
                             line.packet_bytes - line.bytes_gathered);
    // A stand-in file at its end reads nothing, like a card that has nothing yet.
    if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) {
      // The clock stays where it was, as no audio has been moved.
      rearm(*record_timer_, retry_ms);
      return;
    }
    if (n < 0) return;  // recording stops until the next poll
    // The clock moves on from its own last value rather than from the present, so delays in
    // running the handler do not add up.
    advance(record_clock_, static_cast<std::size_t>(n));
    line.bytes_gathered += static_cast<std::size_t>(n);
    if (line.bytes_gathered >= line.packet_bytes) {
      if (!call_back(line, device_readable, line.send_timestamp)) return;
      // Cleared only after the callback, which gets the full packet in the read buffer.
      line.bytes_gathered = 0;
    }
    rearm(*record_timer_, ms_until(record_clock_));
  }

  // Writes the rest of the current buffer and fetches the next as soon as the last byte is
  // accepted. If the card takes 160 of 320 bytes, skip becomes 160, the clock moves 10 ms and the
  // next firing writes the other 160.
  void play(audio_line& line) {
    if (line.write_length <= 0) {
      if (!call_back(line, device_writable, line.play_timestamp)) return;
      line.skip = 0;
      if (line.write_length <= 0) {
        rearm(*play_timer_, idle_play_ms);
        return;
      }
      // After a pause the clock restarts at the present; otherwise it would lag by the idle time
      // and the next writes would follow each other without a wait.
      play_clock_ = framework::timer_wall_now();
    }
    // Both the length and the offset are held within the buffer, so the pointer and count given to
    // write stay in range.
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(line.write_length),
                                                     line.write_buffer.size());
    const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(line.skip), length);
    const ssize_t n = ::write(play_fd_, line.write_buffer.data() + at, length - at);
    if (n < 0 && errno == EAGAIN) {
      rearm(*play_timer_, idle_play_ms);
      return;
    }
    if (n < 0) return;  // playback ends
    advance(play_clock_, static_cast<std::size_t>(n));
    line.skip += static_cast<int>(n);
    if (static_cast<std::size_t>(line.skip) >= length) {
      // Only what the callback decodes now is played next; a buffer is never played twice.
      line.write_length = 0;
      if (!call_back(line, device_writable, line.play_timestamp)) return;
      line.skip = 0;
    }
    rearm(*play_timer_, ms_until(play_clock_));
  }

  int record_fd_;
  int play_fd_;
  std::unique_ptr<framework::timer> record_timer_;
  std::unique_ptr<framework::timer> play_timer_;
  timeval record_clock_{};
  timeval play_clock_{};
};

// ---- EP7211

struct ep7211_line : line_driver {
  int law = 0;  // 1 A-law, 0 mu-law
};

// The EP7211 codec, whose many lines share one record and one play descriptor. The first line
// polled for a direction holds it until it is polled without that event or closed; a line polled
// meanwhile gets nothing and has to be polled again later. The holder's pointer and the watch are
// set and cleared together.
class ep7211_device final : public audio_device {
 public:
  ep7211_device(int record_fd, int play_fd) : record_fd_(record_fd), play_fd_(play_fd) {
    line_count_ = ep7211_lines;
    device_formats_ = {sample_format::alaw, sample_format::ulaw};
    rates_ = {sound_rate};
    audio_dev_register_codec(create_g711alaw_codec());
    audio_dev_register_codec(create_g711ulaw_codec());
    audio_dev_register_codec(create_gsm_codec());
  }
  ~ep7211_device() override {
    close_all();
    close_fd(record_fd_);
    close_fd(play_fd_);
  }

 protected:
  int driver_open(audio_line& line) override {
    // Opening claims no direction; it only requires that the descriptors for the mode exist.
    // driver_poll does the claiming.
    if ((line.mode & common::mode_send) && record_fd_ < 0) return -1;
    if ((line.mode & common::mode_play) && play_fd_ < 0) return -1;
    line.driver = std::make_unique<ep7211_line>();
    return 0;
  }

  void driver_close(audio_line& line) override {
    // The watches carry a pointer to the line and have to go before it does. Both stops do nothing
    // for a line that is not the holder.
    stop_recording(line);
    stop_playing(line);
    line.driver.reset();
  }

  int driver_setopt(audio_line& line, int format, int rate) override {
    if (rate != sound_rate || (format != sample_format::alaw && format != sample_format::ulaw))
      return -1;
    int& law = driver(line).law;
    law = format == sample_format::alaw ? 1 : 0;
    // Only the holder of a direction may change the law on its descriptor; for another line the
    // choice is just stored.
    if (&line == recording_ && request(record_fd_, platform::ep7211_request::law, law) < 0)
      return -1;
    if (&line == playing_ && request(play_fd_, platform::ep7211_request::law, law) < 0) return -1;
    return 0;
  }

  void driver_getopt(audio_line& line, int& format, int& rate) override {
    const int law = driver(line).law;
    format = law == 1 ? sample_format::alaw : law == 0 ? sample_format::ulaw : 0;
    rate = sound_rate;
  }

  void driver_poll(audio_line& line, int events) override {
    const int law = driver(line).law;
    // When the direction is already held, by this line or another, neither branch runs, so a
    // repeated poll keeps the bytes gathered so far.
    if ((events & device_readable) && !recording_) {
      record_watch_ = framework::sock_watch(record_fd_, POLLIN, &line, on_record);
      recording_ = &line;
      request(record_fd_, platform::ep7211_request::law, law);
      if (request(record_fd_, platform::ep7211_request::record_chunk,
                  static_cast<int>(line.packet_bytes)) < 0)
        return;
      line.bytes_gathered = 0;
    } else if (!(events & device_readable)) {
      stop_recording(line);
    }
    if ((events & device_writable) && !playing_) {
      play_watch_ = framework::sock_watch(play_fd_, POLLOUT, &line, on_play);
      playing_ = &line;
      if (request(play_fd_, platform::ep7211_request::law, law) < 0 ||
          request(play_fd_, platform::ep7211_request::play_chunk, ep7211_play_chunk) < 0)
        return;
      line.skip = 0;
    } else if (!(events & device_writable)) {
      stop_playing(line);
    }
  }

 private:
  static ep7211_line& driver(audio_line& line) { return static_cast<ep7211_line&>(*line.driver); }
  static int request(int fd, std::uint32_t code, int value) {
    // The value itself travels in the pointer argument, whereas snd_config passes the address of
    // an int. A function given to set_sound_ioctl has to cope with both forms.
    return sound_ioctl(fd, code, reinterpret_cast<void*>(static_cast<std::intptr_t>(value)));
  }

  void stop_recording(audio_line& line) {
    if (recording_ != &line) return;
    recording_ = nullptr;
    record_watch_.reset();
  }
  void stop_playing(audio_line& line) {
    if (playing_ != &line) return;
    playing_ = nullptr;
    play_watch_.reset();
  }

  static void on_record(void* object, int, int) {
    auto& line = *static_cast<audio_line*>(object);
    static_cast<ep7211_device&>(*line.device).record(line);
  }
  static void on_play(void* object, int, int) {
    auto& line = *static_cast<audio_line*>(object);
    static_cast<ep7211_device&>(*line.device).play(line);
  }

  void record(audio_line& line) {
    if (line.read_buffer.size() != line.packet_bytes) line.read_buffer.resize(line.packet_bytes);
    const ssize_t n = ::read(record_fd_, line.read_buffer.data() + line.bytes_gathered,
                             line.packet_bytes - line.bytes_gathered);
    // The watch stays in place, so the next readiness tries again with the bytes gathered so far.
    if (n <= 0) return;
    line.bytes_gathered += static_cast<std::size_t>(n);
    if (line.bytes_gathered < line.packet_bytes) return;
    if (!call_back(line, device_readable, line.send_timestamp)) return;
    line.bytes_gathered = 0;
  }

  // Runs whenever the descriptor can take data. A partly written buffer is continued at skip on
  // the next readiness; with no buffer, a short stretch of silence goes out and the callback is
  // asked again.
  void play(audio_line& line) {
    const std::size_t length = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(line.write_length, 0)), line.write_buffer.size());
    if (length > 0) {
      const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(line.skip), length);
      const ssize_t n = ::write(play_fd_, line.write_buffer.data() + at, length - at);
      if (n < 0) return;
      line.skip += static_cast<int>(n);
      if (static_cast<std::size_t>(line.skip) < length) return;
    } else {
      // The two laws code silence as different bytes, so the filler follows the law of the line.
      const std::uint8_t silence_byte = driver(line).law == 1 ? alaw_silence : ulaw_silence;
      const std::vector<std::uint8_t> silence(ep7211_silence_bytes, silence_byte);
      if (::write(play_fd_, silence.data(), silence.size()) < 0) return;
    }
    // Cleared before the callback, so a callback that supplies nothing leads to silence and not to
    // the old buffer again.
    line.write_length = 0;
    if (!call_back(line, device_writable, line.play_timestamp)) return;
    line.skip = 0;
  }

  int record_fd_;
  int play_fd_;
  audio_line* recording_ = nullptr;
  audio_line* playing_ = nullptr;
  framework::sock_watch record_watch_;
  framework::sock_watch play_watch_;
};

// "%s%d" of the base, or for gateway 0 the bare base when that does not open.
int open_indexed(const std::optional<std::string>& given, const std::string& base, int index,
                 int flags) {
  const auto numbered =
      given ? std::optional<std::string>(*given + std::to_string(index)) : std::nullopt;
  int fd = open_path(numbered, base + std::to_string(index), flags);
  // Any other gateway gets -1 here, so two gateways cannot end up on the bare name.
  if (fd < 0 && index == 0) fd = open_path(given, base, flags);
  return fd;
}

}  // namespace

void set_sound_ioctl(sound_ioctl_fn fn) { sound_ioctl = fn ? fn : platform::device_ioctl; }

int snd_config(int fd, int rate, int sample_format, int channels) {
  // The rate comes last because an OSS driver may limit it by the format and channels already set.
  const std::pair<std::uint32_t, int> steps[] = {
      {platform::oss_request::set_format, sample_format},
      {platform::oss_request::channels, channels},
      {platform::oss_request::speed, rate},
  };
  for (const auto& [code, wanted] : steps) {
    int value = wanted;
    // An OSS driver writes back the value it really chose, so a card that answers 2 channels to a
    // request for 1 is refused.
    if (sound_ioctl(fd, code, &value) < 0 || value != wanted) return -1;
  }
  return 0;
}

// The gateway index is not used. With PLAY_DEV set, recording and playing get a descriptor each;
// without it one descriptor opened for both serves them. Non-blocking mode matters because the
// timer handlers read and write directly and rely on EAGAIN when the card is not ready.
std::unique_ptr<media_device> audio_dsp_init(int) {
  const auto record_path = environment("RECORD_DEV");
  const auto play_path = environment("PLAY_DEV");
  constexpr std::string_view default_device = "/dev/dsp";
  int record_fd = -1;
  int play_fd = -1;
  const auto fail = [&]() -> std::unique_ptr<media_device> {
    close_fd(record_fd);
    if (play_fd != record_fd) close_fd(play_fd);
    return nullptr;
  };
  if (play_path) {
    record_fd = open_path(record_path, std::string(default_device), O_RDONLY | O_NONBLOCK);
    if (record_fd < 0 ||
        snd_config(record_fd, sound_rate, platform::oss_request::format_s16_le, 1) < 0)
      return fail();
    play_fd = ::open(play_path->c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (play_fd < 0 || snd_config(play_fd, sound_rate, platform::oss_request::format_s16_le, 1) < 0)
      return fail();
  } else {
    record_fd = open_path(record_path, std::string(default_device), O_RDWR | O_NONBLOCK);
    if (record_fd < 0 ||
        snd_config(record_fd, sound_rate, platform::oss_request::format_s16_le, 1) < 0)
      return fail();
    play_fd = record_fd;
  }
  auto device = std::make_unique<audio_dsp_device>(record_fd, play_fd);
  // The device owns the descriptors by now and its destructor closes them; calling fail here would
  // close them twice.
  if (device->init("audio_dsp") != 0) return nullptr;
  return device;
}

std::unique_ptr<media_device> audio_ep7211_init(int index) {
  const auto record_base = framework::app_getopt("record-device");
  const auto play_base = framework::app_getopt("playback-device");
  const std::string fixed = "/dev/audio";
  const std::optional<std::string> record_given =
      record_base ? std::optional<std::string>(std::string(*record_base)) : std::nullopt;
  // Without a playback option the record option names both: "/dev/x" for gateway 1 opens "/dev/x1"
  // once for reading and once for writing. They are separate descriptors, which is why the
  // destructor closes both.
  const std::optional<std::string> play_given =
      play_base ? std::optional<std::string>(std::string(*play_base)) : record_given;
  const int record_fd = open_indexed(record_given, fixed, index, O_RDONLY);
  if (record_fd < 0) return nullptr;
  const int play_fd = open_indexed(play_given, fixed, index, O_WRONLY);
  if (play_fd < 0) {
    close_fd(record_fd);
    return nullptr;
  }
  auto device = std::make_unique<ep7211_device>(record_fd, play_fd);
  if (device->init("audio_ep7211") != 0) return nullptr;
  // Raised only once the device is ready, so a failed set-up leaves the priority as it was.
  platform::set_realtime_priority(platform::voice_realtime_priority);
  return device;
}

}  // namespace voxd
