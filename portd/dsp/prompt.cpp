// Prompt and read-out playback, and the 40 ms feed that writes their frames.
#include "portd/dsp/prompt.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "common/byte_io.h"
#include "framework/app.h"
#include "framework/log.h"
#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "platform/unique_fd.h"

namespace portd {

using framework::log_message;

namespace {

constexpr std::uint16_t frame_coding_alaw = 1;
constexpr std::uint8_t frame_words = voice_frame_data / 2;
constexpr std::uint16_t frame_ts_step = voice_frame_data / 2;
constexpr std::uint8_t alaw_silence = 0xD5;
constexpr std::size_t frame_header_size = 6;
constexpr std::string_view default_suffix = ".au";
constexpr std::chrono::milliseconds default_ivr_delay{500};

struct readout_file {
  char character;
  const char* path;
};
constexpr readout_file file_table[] = {
    {'0', "/usr/au/digit/0"}, {'1', "/usr/au/digit/1"},   {'2', "/usr/au/digit/2"},
    {'3', "/usr/au/digit/3"}, {'4', "/usr/au/digit/4"},   {'5', "/usr/au/digit/5"},
    {'6', "/usr/au/digit/6"}, {'7', "/usr/au/digit/7"},   {'8', "/usr/au/digit/8"},
    {'9', "/usr/au/digit/9"}, {'.', "/usr/au/digit/dot"}, {'\0', nullptr},
};

// The feed's wake-up of the loop: the feed writes a byte, the loop does the work.
platform::unique_fd wake_read;
platform::unique_fd wake_write;
framework::sock_watch wake_watch;

// While one lives, the feed cannot run: the loop's changes to the playback fields are whole when
// the feed sees them.
class feed_pause {
 public:
  feed_pause() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &saved_);
  }
  ~feed_pause() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  feed_pause(const feed_pause&) = delete;
  feed_pause& operator=(const feed_pause&) = delete;

 private:
  sigset_t saved_;
};

bool any_playing() {
  return std::any_of(audio_dev.dev.begin(), audio_dev.dev.end(),
                     [](const dsp_audio* a) { return a != nullptr && a->playing != 0; });
}

void start_feed() {
  if (audio_dev.itimer_running != 0) return;
  audio_dev.itimer_running = 1;
  framework::start_itimer(feed_period, feed_period);
}

// The voice device of port hw in A-law, or -1 (logged). Writes never block: the feed writes from
// signal context and drops a frame rather than wait.
int open_voice_device(int hw) {
  const int fd = platform::device_open("/dev/qvdsp" + std::to_string(hw), O_RDWR | O_NONBLOCK);
  if (fd < 0) DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
  return fd;
}

int set_alaw(int fd) {
  std::uint32_t coding = platform::dsp_value::codec_alaw;
  return DSP_REQUEST(fd, platform::dsp_request::codec, &coding);
}

void on_wake(void*, int, int) { audio_dev_service(); }

std::optional<platform::unique_fd> open_prompt(const std::string& path) {
  if (path.size() > max_path) return std::nullopt;  // a cut path would name another file
  platform::unique_fd fd(::open(platform::system_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return fd;
}

}  // namespace

int audio_dev_init() {
  get_slic_info();
  audio_dev.dev.fill(nullptr);
  audio_dev.itimer_running = 0;
  audio_dev.playback_disabled = 0;
  framework::register_itimer(&audio_dev, dsp_play_audio);
  if (wake_read) return 0;
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return -1;
  }
  wake_read.reset(ends[0]);
  wake_write.reset(ends[1]);
  wake_watch = framework::sock_watch(wake_read.get(), framework::mask_readable, nullptr, on_wake);
  return 0;
}

int audio_re_register_itimer() {
  audio_dev.itimer_running = 0;
  audio_dev.playback_disabled = 0;
  return framework::register_itimer(&audio_dev, dsp_play_audio);
}

void disable_audio_itimer() { audio_dev.playback_disabled = 1; }

int load_file(std::string_view name, std::vector<std::uint8_t>& buffer, std::string_view language) {
  std::optional<std::string> lang;
  if (!language.empty())
    lang = std::string(language);
  else
    lang = platform::getsyscfg("LANG");
  std::optional<platform::unique_fd> file;
  // A language only picks a suffix: one that names another folder is not a language.
  if (name.find('.') == std::string_view::npos && lang && !lang->empty() &&
      lang->find('/') == std::string::npos)
    file = open_prompt(std::string(name) + "." + *lang);
  if (!file) {
    const std::string path = std::string(name) + std::string(default_suffix);
    file = open_prompt(path);
    if (!file) {
      DEBUG_LOG(log_message, "file: %s failed!", path.c_str());
      return -1;
    }
  }
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || st.st_size < 0) {
    DEBUG_LOG(framework::log_failed, "FAILED");
    return -1;
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(file->get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  buffer = std::move(data);
  return static_cast<int>(got);
}

const char* get_file(char character) {
  for (const auto& row : file_table) {
    if (row.path == nullptr) break;
    if (row.character == character) return row.path;
  }
  return nullptr;
}

void build_voice_frame(dsp_audio& audio, std::span<const std::uint8_t> data, voice_frame& frame) {
  audio.frame_ts = static_cast<std::uint16_t>(audio.frame_ts + frame_ts_step);
  common::byte_writer w(frame);
  w.le16(frame_coding_alaw);
  w.u8(frame_words);
  w.u8(audio.frame_seq++);
  w.le16(audio.frame_ts);
  // The driver takes the samples in 16-bit words, high byte first.
  for (std::size_t i = 0; i < voice_frame_data; i += 2) {
    w.u8(i + 1 < data.size() ? data[i + 1] : alaw_silence);
    w.u8(i < data.size() ? data[i] : alaw_silence);
  }
  w.zeros(voice_frame_size - frame_header_size - voice_frame_data);
}

// Signal context: writes frames and moves play positions, nothing more.
void dsp_play_audio(void* registry) {
  auto& devices = *static_cast<audio_registry*>(registry);
  bool wake = false;
  for (dsp_audio* audio : devices.dev) {
    if (audio == nullptr || audio->playing == 0 || audio->readout_next != 0) continue;
    const auto length = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(audio->prompt_len, 0, audio->prompt_buf.size()));
    const std::span<const std::uint8_t> data(audio->prompt_buf.data(), length);
    for (int i = 0; i < frames_per_tick; ++i) {
      voice_frame frame;
      const std::uint32_t at = std::min(audio->prompt_pos, length);
      if (at + voice_frame_data < length) {
        build_voice_frame(*audio, data.subspan(at, voice_frame_data), frame);
        (void)!::write(audio->voice_fd, frame.data(), frame.size());
        audio->prompt_pos = at + voice_frame_data;
        continue;
      }
      build_voice_frame(*audio, data.subspan(at), frame);
      (void)!::write(audio->voice_fd, frame.data(), frame.size());
      if (audio->readout_mode != 0) {
        audio->readout_next = 1;  // the loop loads the next file, or ends the read-out
        wake = true;
        break;
      }
      audio->prompt_pos = 0;
      if (audio->prompt_loop == 0) {
        audio->playing = 0;  // the device stays open until the next stop
        break;
      }
    }
  }
  if (wake && wake_write) {
    const char byte = 1;
    (void)!::write(wake_write.get(), &byte, 1);
  }
}

void audio_dev_service() {
  if (wake_read) {
    char drain[64];
    while (::read(wake_read.get(), drain, sizeof(drain)) > 0) {
    }
  }
  for (dsp_audio* audio : audio_dev.dev) {
    if (audio == nullptr || audio->readout_next == 0) continue;
    if (audio->load_digit() < 0) {
      audio->dsp_stop_music();
      continue;
    }
    audio->readout_next = 0;
  }
}

// ---- dsp_audio members

int dsp_audio::load_digit() {
  if (readout_mode == 0) return 0;
  std::vector<std::uint8_t> old;
  {
    feed_pause pause;
    old.swap(prompt_buf);
    prompt_len = 0;
    prompt_pos = 0;
  }
  const char character = readout_index < readout.size() ? readout[readout_index] : '\0';
  DEBUG_LOG(log_message, "%c", character == '\0' ? ' ' : character);
  ++readout_index;
  const char* file = get_file(character);
  if (file == nullptr) return -1;
  std::vector<std::uint8_t> loaded;
  const int length = load_file(file, loaded, language);
  if (length < 0) {
    DEBUG_LOG(log_message, "load file %s failed!", file);
    return -1;
  }
  feed_pause pause;
  prompt_buf = std::move(loaded);
  prompt_len = length;
  prompt_pos = 0;
  return 0;
}

int dsp_audio::dsp_play_music(std::vector<std::uint8_t> buffer, int loop) {
  if (audio_dev.playback_disabled != 0) return -1;
  dsp_stop_music();
  DEBUG_LOG(log_message, "audio->id=%d", hw);
  const int fd = open_voice_device(hw);
  if (fd < 0) return -1;
  set_alaw(fd);  // the board and the driver both start in A-law: a failure changes nothing
  {
    feed_pause pause;
    voice_fd = fd;
    prompt_len = static_cast<std::int32_t>(buffer.size());
    prompt_buf = std::move(buffer);
    prompt_pos = 0;
    readout_mode = 0;
    readout_next = 0;
    prompt_loop = loop;
    playing = 1;
  }
  start_feed();
  return 0;
}

int dsp_audio::dsp_play_digit(std::string_view text) {
  if (audio_dev.playback_disabled != 0) return -1;
  dsp_stop_music();
  gen_tone(platform::tone::off);
  const int fd = open_voice_device(hw);
  if (fd < 0) return -1;
  if (set_alaw(fd) < 0) {
    platform::device_close(fd);
    return -1;
  }
  {
    feed_pause pause;
    voice_fd = fd;
    readout = std::string(text.substr(0, readout_size - 1));
    readout_index = 0;
    readout_next = 0;
    readout_mode = 1;
    prompt_loop = 1;
  }
  // The first file is loaded before the feed may look at it.
  if (load_digit() < 0) {
    DEBUG_LOG(log_message, "load digit failed!");
    dsp_stop_music();
    return -1;
  }
  playing = 1;
  start_feed();
  return 0;
}

int dsp_audio::dsp_stop_music() {
  if (prompt_timer) framework::stop_timer(*prompt_timer);
  if (audio_dev.playback_disabled != 0 || voice_fd < 0) return 0;
  DEBUG_LOG(log_message, "!!!!!!!!!!!stop music fd=%d!!!!!!!!!!!!!!!", voice_fd);
  std::vector<std::uint8_t> old;
  int fd;
  {
    feed_pause pause;
    playing = 0;
    readout_mode = 0;
    readout_next = 0;
    if (!any_playing()) {
      audio_dev.itimer_running = 0;
      framework::stop_itimer();
    }
    fd = std::exchange(voice_fd, -1);
    old.swap(prompt_buf);
    prompt_len = 0;
    prompt_pos = 0;
  }
  platform::device_close(fd);
  return 0;
}

void dsp_audio::ivr(std::string_view name, int loop, int delay) {
  prompt_name = std::string(name.substr(0, prompt_name_size - 1));
  prompt_loop_req = loop;
  if (!prompt_timer) return;
  framework::stop_timer(*prompt_timer);
  framework::set_timer_interval(*prompt_timer,
                                delay < 0 ? default_ivr_delay : std::chrono::milliseconds(delay));
  framework::start_timer(*prompt_timer, 1);
}

void dsp_audio::play_ivr() {
  const std::string name = std::exchange(prompt_name, {});
  const int loop = std::exchange(prompt_loop_req, 0);
  _ivr(name, loop);
}

void dsp_audio::_ivr(std::string_view name, int loop) {
  if (prompt_timer) framework::stop_timer(*prompt_timer);
  dsp_stop_music();
  std::vector<std::uint8_t> buffer;
  if (load_file(name, buffer, {}) < 0) {
    DEBUG_LOG(log_message, "load file %s failed!", std::string(name).c_str());
    return;
  }
  DEBUG_LOG(log_message, "ivr %s", std::string(name).c_str());
  dsp_play_music(std::move(buffer), loop);
}

}  // namespace portd
