// Requests of the DSP audio channel: tones, ringing, keys, gains, detection, line state, GPIO.
#include "portd/dsp/dsp_audio.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/byte_io.h"
#include "framework/log.h"
#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/dsp/prompt.h"

namespace portd {

namespace rq = platform::dsp_request;
using framework::log_message;

audio_registry audio_dev;
int slic = 1;

namespace {

constexpr int default_slic = 1;
constexpr int slic_without_line_states = 2;

constexpr std::uint32_t ring_pattern_mask = 0x7FFF;
constexpr std::uint8_t cadence_pairs = 2;
constexpr int default_ring_freq = 25;
constexpr int min_ring_freq = 15;
constexpr int max_ring_freq = 150;
constexpr std::uint16_t default_ring_on = 1200;
constexpr std::uint16_t default_ring_off = 4000;
constexpr std::uint16_t min_first_pause = 350;
constexpr std::uint16_t min_second_pause = 1000;
constexpr std::uint16_t fixed_ring_on = 4000;
constexpr std::uint16_t fixed_ring_off = 100;

constexpr std::uint32_t agc_muted = 0x100;
constexpr std::uint32_t agc_on = 0x11F;
constexpr std::uint32_t gain_word_flag = 0x100;
constexpr int default_gain = -80;
constexpr int min_gain = -96;
constexpr int max_gain = 56;
constexpr int fallback_gain = -4;
constexpr std::chrono::milliseconds unmute_delay{1000};
constexpr std::chrono::milliseconds prompt_delay{500};

// Detection words of request 15.
namespace detect {
constexpr std::uint32_t reset = 2;
constexpr std::uint32_t off = 0;
constexpr std::uint32_t decode = 1;
constexpr std::uint32_t on = 3;
constexpr std::uint32_t out_of_band = 4;
}  // namespace detect

constexpr std::uint32_t ec_mode_mask = 0xFF00;
constexpr std::uint32_t ec_mode_flag = 0x10000;
constexpr int max_tail_ms = 64;

constexpr std::uint32_t gpio_config_enable = 1;
constexpr std::uint16_t gpio_config2_pins = 0x03C0;

dsp_ioctl_fn ioctl_fn = nullptr;

std::uint16_t config_u16(const std::string& key, std::uint16_t fallback) {
  const auto low = static_cast<std::uint16_t>(key_number(key, fallback));
  return low == 0 ? fallback : low;
}

// The setting is taken as the driver's 8-bit field would hold it.
std::uint8_t ring_frequency() {
  const int freq = static_cast<std::uint8_t>(key_number("RING_FREQ", default_ring_freq));
  return static_cast<std::uint8_t>(freq < min_ring_freq || freq > max_ring_freq ? default_ring_freq
                                                                                : freq);
}

ring_descriptor ring_descriptor_of(std::uint16_t on1, std::uint16_t off1, std::uint16_t on2,
                                   std::uint16_t off2) {
  ring_descriptor out{};
  common::byte_writer w(out);
  w.le16(0);
  w.u8(ring_frequency());
  w.u8(0);
  w.le16(on1);
  w.le16(off1);
  w.le16(on2);
  w.le16(off2);
  w.u8(0);
  w.u8(cadence_pairs);
  return out;
}

void request_word(int fd, std::uint32_t code, std::uint32_t word, const char* function, int line) {
  dsp_request(fd, code, &word, function, line);
}
#define REQUEST_WORD(fd, code, word) request_word((fd), (code), (word), __func__, __LINE__)

void unmute_input_cb(void* audio) { static_cast<dsp_audio*>(audio)->unmute_input(); }
void play_ivr_cb(void* audio) { static_cast<dsp_audio*>(audio)->play_ivr(); }

}  // namespace

int dsp_ioctl(int fd, std::uint32_t code, void* arg) {
  return ioctl_fn != nullptr ? ioctl_fn(fd, code, arg) : platform::device_ioctl(fd, code, arg);
}

int dsp_request(int fd, std::uint32_t code, void* arg, const char* function, int line) {
  const int result = dsp_ioctl(fd, code, arg);
  if (result < 0)
    framework::debug_log(framework::log_syserror, function, __FILE__, line, "SYS ERROR: %m");
  return result;
}

void set_dsp_ioctl(dsp_ioctl_fn fn) { ioctl_fn = fn; }

void pause_for(std::chrono::milliseconds time) {
  timespec left{static_cast<time_t>(time.count() / 1000),
                static_cast<long>(time.count() % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int get_slic_info() {
  slic = static_cast<int>(key_number("SLIC", default_slic));
  return slic;
}

std::optional<std::uint32_t> dtmf_key_code(char key) {
  if (key >= '1' && key <= '9') return static_cast<std::uint32_t>(key - '0');
  switch (key) {
    case '0':
      return 11;
    case '*':
      return 10;
    case '#':
      return 12;
    default:
      return std::nullopt;
  }
}

ring_descriptor get_ring_parameters() {
  const std::uint16_t on1 = config_u16("RING_CADENCE_ONE_ON", default_ring_on);
  const std::uint16_t off1 =
      std::max(config_u16("RING_CADENCE_ONE_OFF", default_ring_off), min_first_pause);
  const std::uint16_t on2 = config_u16("RING_CADENCE_TWO_ON", on1);
  const std::uint16_t off2 = std::max(config_u16("RING_CADENCE_TWO_OFF", off1), min_second_pause);
  return ring_descriptor_of(on1, off1, on2, off2);
}

ring_descriptor set_ring_parameters() {
  return ring_descriptor_of(fixed_ring_on, fixed_ring_off, fixed_ring_on, fixed_ring_off);
}

gpio_record gpio_ctl_record(int pin, int level) {
  gpio_record out{};
  common::byte_writer w(out);
  w.u8(static_cast<std::uint8_t>(pin >> 4));
  w.u8(static_cast<std::uint8_t>(pin >> 12));
  w.le16(static_cast<std::uint16_t>(1u << (pin & 15)));
  w.le16(static_cast<std::uint16_t>(static_cast<unsigned>(level) << (pin & 15)));
  return out;
}

gpio_record gpio_config2_record() {
  gpio_record out{};
  common::byte_writer w(out);
  w.le16(0);
  w.le16(gpio_config2_pins);
  return out;
}

std::uint32_t gpio_config_word(std::uint32_t description) {
  const std::uint32_t low = description & 0xFF;
  return (low & 0xF) << 4 | (low >> 4) << 8 | gpio_config_enable;
}

std::uint32_t unmuted_gain_word(int hw) {
  const std::string index = std::to_string(hw);
  const std::string key = "SYSCFG_QVDSP" + index + "_CGC_E";
  const std::string older_key = "QVDSP" + index + "_CGC_E";
  long value = default_gain;
  if (const auto gain = platform::getsyscfg(key); gain && !gain->empty())
    value = setting_number(key, *gain, default_gain);
  else if (const auto older = platform::getsyscfg(older_key))
    value = setting_number(older_key, *older, default_gain);  // set but empty reads as 0
  if (value < min_gain || value > max_gain) value = fallback_gain;
  return gain_word_flag | (static_cast<std::uint32_t>(value) & 0xFF);
}

std::optional<std::uint32_t> echo_canceller_word(int value) {
  const int tail = value & 0xFF;
  std::uint32_t taps;
  if (tail == 0)
    taps = 0;
  else if (tail <= 8)
    taps = 16;
  else if (tail <= 16)
    taps = 32;
  else if (tail <= 32)
    taps = 64;
  else if (tail <= 48)
    taps = 96;
  else if (tail <= max_tail_ms)
    taps = 128;
  else
    return std::nullopt;
  const std::uint32_t mode = static_cast<std::uint32_t>(value) & ec_mode_mask;
  return mode != 0 ? mode | ec_mode_flag | taps : taps;
}

int qvdsp_gpio_get_state(int fd, std::uint16_t code) {
  std::array<std::uint8_t, 4> record{};
  common::byte_writer(record).le16(code);
  if (DSP_REQUEST(fd, rq::gpio_state, record.data()) < 0) return -1;
  common::byte_reader in(record);
  in.le16();
  return in.le16();
}

// ---- dsp_audio

dsp_audio::~dsp_audio() {
  for (auto& slot : audio_dev.dev)
    if (slot == this) slot = nullptr;
  if (voice_fd >= 0) dsp_stop_music();
}

void dsp_audio::register_audio(int hw_index) {
  if (hw_index < 0 || hw_index >= max_audio_devices) return;
  audio_dev.dev[hw_index] = this;
  hw = hw_index;
  cur_ring = -1;
  cur_tone = 0;
  dsp_line_state = -1;
  if (!unmute_timer) unmute_timer = framework::create_timer(unmute_delay, this, unmute_input_cb);
  if (!prompt_timer) prompt_timer = framework::create_timer(prompt_delay, this, play_ivr_cb);
}

int dsp_audio::gen_tone(std::uint32_t word) {
  DEBUG_LOG(log_message, "channel %d gen tone: %x", hw, word);
  if (DSP_REQUEST(ctl_fd, rq::tone, &word) < 0) return -1;
  cur_tone = word;
  return 0;
}

int dsp_audio::gen_tone_2(std::uint32_t word) {
  word |= platform::tone::second_bit;
  DEBUG_LOG(log_message, "channel %d gen tone: %x", hw, word);
  return DSP_REQUEST(ctl_fd, rq::tone, &word) < 0 ? -1 : 0;
}

int dsp_audio::gen_ring(int pattern) {
  if (pattern == cur_ring) return 0;
  DEBUG_LOG(log_message, "channel_id=%d gen ring: %d", hw, pattern);
  cur_ring = pattern;  // first, so that a failed request is not repeated for the same pattern
  if ((static_cast<std::uint32_t>(pattern) & ring_pattern_mask) != 0) {
    ring_descriptor descriptor = get_ring_parameters();
    if (DSP_REQUEST(ctl_fd, rq::ring_cadence, descriptor.data()) < 0) return -1;
    dsp_line_state = line_state::ringing;
    return 0;
  }
  // Either cached state differs from every real one, so the next line state after ringing is sent.
  dsp_line_state = pattern != 0 ? line_state::ringing : line_state::ring_stopped;
  auto word = static_cast<std::uint32_t>(pattern);
  return DSP_REQUEST(ctl_fd, rq::ring, &word) < 0 ? -1 : 0;
}

int dsp_audio::gen_ring_2(int pattern) {
  if (pattern == cur_ring) return 0;
  DEBUG_LOG(log_message, "channel_id=%d gen ring: %d", hw, pattern);
  cur_ring = pattern;
  if (pattern != 0) {
    ring_descriptor descriptor = set_ring_parameters();
    if (DSP_REQUEST(ctl_fd, rq::ring_cadence, descriptor.data()) < 0) return -1;
    dsp_line_state = line_state::ringing;
    return 0;
  }
  dsp_line_state = line_state::ring_stopped;
  std::uint32_t word = 0;
  return DSP_REQUEST(ctl_fd, rq::ring, &word) < 0 ? -1 : 0;
}

int dsp_audio::dsp_play_dtmf(char key) {
  // A key that cannot sound would never be acknowledged: it would leave the microphone muted and
  // the queue stuck behind it.
  if (!dtmf_key_code(key)) return -1;
  if (dtmf_queue.empty()) {
    mute_input(1);
    dtmf_queue.assign(1, key);
    if (gen_dtmf(key) < 0) {
      clear_dtmf_buf();
      return -1;
    }
    return 0;
  }
  if (dtmf_queue.size() >= dtmf_queue_size) return -1;
  dtmf_queue.push_back(key);
  DEBUG_LOG(log_message, "add dtmf_q=<%zu keys>", dtmf_queue.size());  // a PIN, maybe
  return 0;
}

int dsp_audio::gen_dtmf(char key) {
  const auto code = dtmf_key_code(key);
  if (!code) return -1;
  DEBUG_LOG(log_message, "key: <key>");
  dtmf_pending = 1;
  DSP_REQUEST(ctl_fd, rq::dtmf_key, nullptr);  // ends a key still sounding
  std::uint32_t word = platform::dsp_value::key_play_flags | *code;
  if (DSP_REQUEST(ctl_fd, rq::dtmf_key, &word) < 0) return -1;
  if (unmute_timer) {
    framework::stop_timer(*unmute_timer);
    framework::start_timer(*unmute_timer, 1);
  }
  return 0;
}

void dsp_audio::clear_dtmf_buf() {
  const bool keys_waiting = !dtmf_queue.empty();
  dtmf_queue.clear();
  dtmf_pending = 0;
  if (keys_waiting) {
    // Playing the keys switched detection and the microphone off; nothing else brings them back.
    enable_dtmf_detect(ctl_fd);
    unmute_input();
  }
}

int dsp_audio::dsp_play_digits(std::string_view text) {
  if (text.empty()) return -1;
  for (const char key : text) dsp_play_dtmf(key);
  return 0;
}

void dsp_audio::mute_input(int mute) {
  if (mute == muted) return;
  muted = mute;
  DEBUG_LOG(log_message, "mute=%d", mute);
  if (mute == 1) {
    REQUEST_WORD(ctl_fd, rq::gain, platform::dsp_value::gain_muted);
    REQUEST_WORD(ctl_fd, rq::agc, agc_muted);
  } else {
    REQUEST_WORD(ctl_fd, rq::gain, unmuted_gain_word(hw));
    REQUEST_WORD(ctl_fd, rq::agc, agc_on);
  }
}

void dsp_audio::unmute_input() {
  if (unmute_timer) framework::stop_timer(*unmute_timer);
  mute_input(0);
}

void dsp_audio::enable_dtmf_detect(int fd) { set_dtmf_detect_mode(fd, 0); }

void dsp_audio::set_dtmf_detect_mode(int fd, int keep) {
  REQUEST_WORD(fd, rq::dtmf_detect, detect::reset);
  REQUEST_WORD(fd, rq::dtmf_detect, detect::off);
  const bool out_of_band = inband_dtmf() == 0 && keep == 0;
  REQUEST_WORD(fd, rq::dtmf_detect, detect::on | (out_of_band ? detect::out_of_band : 0));
}

void dsp_audio::disable_dtmf_detect(int fd) {
  REQUEST_WORD(fd, rq::dtmf_detect, detect::reset);
  REQUEST_WORD(fd, rq::dtmf_detect, detect::off);
}

void dsp_audio::dtmf_encode_detect(int fd, int on) {
  REQUEST_WORD(fd, rq::dtmf_detect, detect::reset);
  if (on == 0) return;
  REQUEST_WORD(fd, rq::dtmf_detect, detect::on | (inband_dtmf() == 0 ? detect::out_of_band : 0));
}

void dsp_audio::dtmf_decode_detect(int fd, int flag) {
  REQUEST_WORD(fd, rq::dtmf_detect, detect::reset);
  REQUEST_WORD(fd, rq::dtmf_detect, detect::off);
  if (flag != 0)
    REQUEST_WORD(fd, rq::dtmf_detect, detect::decode);
  else
    REQUEST_WORD(fd, rq::dtmf_detect, detect::on | (inband_dtmf() == 0 ? detect::out_of_band : 0));
}

int dsp_audio::dsp_set_ec(int value) {
  if (value < 0) return 0;
  auto word = echo_canceller_word(value);
  if (!word) {
    std::fprintf(stderr, "invalid tail length: %d\n", value & 0xFF);
    return -1;
  }
  if (dsp_ioctl(ctl_fd, rq::echo_canceller, &*word) < 0) {
    std::fprintf(stderr, "cannot set echo cancellation %u: %s\n", *word, std::strerror(errno));
    return -1;
  }
  return 0;
}

int dsp_audio::qvdsp_loopstat_set(int state) {
  if (state == line_state::normal)
    enable_dtmf_detect(ctl_fd);
  else if (state == line_state::standby)
    disable_dtmf_detect(ctl_fd);
  if (slic == slic_without_line_states || state == dsp_line_state) return 0;
  dsp_line_state = state;
  int sent = state;
  if (state == line_state::standby && platform::getsyscfg("FXS_48V_STANDBY") != "1")
    sent = line_state::normal;
  DEBUG_LOG(log_message, "!!!!!! channel=%d loop state=%d !!!!!!!!!!!\n", hw, sent);
  auto word = static_cast<std::uint32_t>(sent);
  return DSP_REQUEST(ctl_fd, rq::line_state, &word) < 0 ? -1 : 0;
}

int dsp_audio::line_reverse() {
  DEBUG_LOG(log_message, "line reverse!");
  return qvdsp_loopstat_set(line_state::reversed);
}

int dsp_audio::qvdsp_gpio_config(int fd, std::uint32_t description) {
  std::uint32_t word = gpio_config_word(description);
  return DSP_REQUEST(fd, rq::gpio_config, &word) < 0 ? -1 : 0;
}

int dsp_audio::qvdsp_gpio_ctl(int fd, int pin, int level) {
  gpio_record record = gpio_ctl_record(pin, level);
  return DSP_REQUEST(fd, rq::gpio_level, record.data()) < 0 ? -1 : 0;
}

int dsp_audio::qvdsp_gpio_config2(int fd) {
  gpio_record record = gpio_config2_record();
  return DSP_REQUEST(fd, rq::gpio_config_fixed, record.data()) < 0 ? -1 : 0;
}

int dsp_audio::dsp_mute(std::uint32_t value) {
  DSP_REQUEST(ctl_fd, rq::mute, &value);
  return 0;
}

}  // namespace portd
