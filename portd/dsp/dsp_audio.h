// A port's handle on the voice DSP: call-progress tones, ringing, DTMF keys played on the line,
// key detection, input gain and AGC, echo canceller, line (loop) state and the DSP's own GPIO
// pins, all as requests on the port's control device. The same object carries the port's prompt
// playback, which prompt.cpp implements and the 40 ms feed reads from signal context.
#pragma once

#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/timer.h"

namespace portd {

constexpr int max_audio_devices = 8;
constexpr std::size_t dtmf_queue_size = 128;  // keys, the first one sounding
constexpr std::size_t readout_size = 128;
constexpr std::size_t prompt_name_size = 128;
constexpr std::size_t language_size = 64;

// Line states of qvdsp_loopstat_set.
namespace line_state {
constexpr int normal = 0;
constexpr int reversed = 1;
constexpr int standby = 2;
constexpr int ringing = 4;  // cached only: set while the DSP rings
constexpr int ring_stopped = 6;
constexpr int caller_id = 5;  // FSK data sent on hook
}  // namespace line_state

// Ring patterns of gen_ring.
constexpr int ring_off = 0;
constexpr int ring_on = 1;

struct dsp_audio {
  dsp_audio() = default;
  dsp_audio(const dsp_audio&) = delete;
  dsp_audio& operator=(const dsp_audio&) = delete;
  ~dsp_audio();

  // ---- prompt playback (prompt.cpp). The feed reads these in signal context; the loop changes
  // them only with SIGALRM blocked.
  std::vector<std::uint8_t> prompt_buf;
  std::int32_t prompt_len = 0;
  std::uint32_t prompt_pos = 0;
  std::string readout;  // digits and dots being spoken, at most readout_size - 1
  volatile std::sig_atomic_t readout_mode = 0;
  std::uint32_t readout_index = 0;
  std::unique_ptr<framework::timer> prompt_timer;  // starts a scheduled prompt
  std::string prompt_name;
  int prompt_loop_req = 0;
  std::unique_ptr<framework::timer> unmute_timer;
  volatile std::sig_atomic_t playing = 0;
  int voice_fd = -1;
  // Set by the feed when a read-out has spoken its current file: the loop loads the next one.
  volatile std::sig_atomic_t readout_next = 0;

  // ---- control
  int ctl_fd = -1;
  std::uint32_t cur_tone = 0;
  int cur_ring = -1;
  int hw = -1;
  volatile std::sig_atomic_t prompt_loop = 0;
  int dsp_line_state = -1;
  int muted = 0;
  std::uint16_t frame_ts = 0;
  std::uint8_t frame_seq = 0;
  std::string language;  // suffix of the read-out files; empty means "LANG"
  std::string dtmf_queue;
  int dtmf_pending = 0;

  // Enters the object in audio_dev under hw (0 to 7) and resets the request caches.
  void register_audio(int hw_index);

  // Tones: 0, or -1 when the request failed.
  int gen_tone(std::uint32_t word);
  int gen_tone_2(std::uint32_t word);  // beside the remembered tone; cur_tone unchanged

  // Ringing with the configured cadence (ring_on) or stopped (ring_off); repeats are dropped.
  int gen_ring(int pattern);
  int gen_ring_2(int pattern);  // the same with a fixed cadence

  // DTMF on the line. dsp_play_dtmf queues a key (-1 for a full queue or a key that cannot be
  // played, which then changes nothing); the first queued key sounds at once.
  int dsp_play_dtmf(char key);
  int gen_dtmf(char key);
  // Drops the queue. When keys were still waiting, the key detection and the microphone that
  // playing them switched off come back.
  void clear_dtmf_buf();
  int dsp_play_digits(std::string_view text);
  void mute_input(int mute);
  void unmute_input();

  // DTMF detection on the control descriptor fd.
  void enable_dtmf_detect(int fd);
  void set_dtmf_detect_mode(int fd, int keep);
  void disable_dtmf_detect(int fd);
  void dtmf_encode_detect(int fd, int on);
  void dtmf_decode_detect(int fd, int flag);

  int dsp_set_ec(int value);
  int qvdsp_loopstat_set(int state);
  int line_reverse();

  // The DSP's own GPIO pins.
  int qvdsp_gpio_config(int fd, std::uint32_t description);
  int qvdsp_gpio_ctl(int fd, int pin, int level);
  int qvdsp_gpio_config2(int fd);
  int dsp_mute(std::uint32_t value);

  // ---- prompt playback (prompt.cpp)
  int load_digit();
  // Plays a loaded file; the buffer is the object's from now on, whatever the result.
  int dsp_play_music(std::vector<std::uint8_t> buffer, int loop);
  int dsp_play_digit(std::string_view text);  // speaks digits and dots
  int dsp_stop_music();                       // also drops a scheduled prompt
  // Plays the file after delay ms (500 when negative); a later call replaces it.
  void ivr(std::string_view name, int loop, int delay);
  void _ivr(std::string_view name, int loop);
  void play_ivr();
};

// Every port's dsp_audio by hardware index, for the prompt feed.
struct audio_registry {
  std::array<dsp_audio*, max_audio_devices> dev{};
  volatile std::sig_atomic_t itimer_running = 0;
  volatile std::sig_atomic_t playback_disabled = 0;
};
extern audio_registry audio_dev;

// The board's line-interface chip type: "SLIC" when set, else 1. Type 2 skips line states.
extern int slic;
int get_slic_info();

// The DSP key code of a DTMF character ('0' is 11, '*' 10, '#' 12); nullopt for one that the
// line cannot play (A to D, NUL ...). A caller that switches detection off for a key asks here
// first, since no acknowledgement would ever switch it back on.
std::optional<std::uint32_t> dtmf_key_code(char key);

// Argument records, little-endian as the driver reads them.
using ring_descriptor = std::array<std::uint8_t, 16>;
ring_descriptor get_ring_parameters();
ring_descriptor set_ring_parameters();
using gpio_record = std::array<std::uint8_t, 8>;
gpio_record gpio_ctl_record(int pin, int level);
gpio_record gpio_config2_record();
std::uint32_t gpio_config_word(std::uint32_t description);
// The input gain word of an unmuted line hw, from its configured gain.
std::uint32_t unmuted_gain_word(int hw);
// The echo canceller word for a tail value; nullopt for a tail above 64 ms.
std::optional<std::uint32_t> echo_canceller_word(int value);

int qvdsp_gpio_get_state(int fd, std::uint16_t code);

// Every DSP request of portd goes through here: a failure is logged "SYS ERROR: %m" under the
// caller's name and not retried.
int dsp_request(int fd, std::uint32_t code, void* arg, const char* function, int line);
#define DSP_REQUEST(fd, code, arg) ::portd::dsp_request((fd), (code), (arg), __func__, __LINE__)

// The request alone, unlogged: for the few that report on standard error instead.
int dsp_ioctl(int fd, std::uint32_t code, void* arg);

// Where the requests go: the device layer, or a recorder under test.
using dsp_ioctl_fn = int (*)(int fd, std::uint32_t code, void* arg);
void set_dsp_ioctl(dsp_ioctl_fn fn);  // nullptr restores the device layer

// Blocks the loop for the whole time, also when the prompt feed's SIGALRM comes in between.
void pause_for(std::chrono::milliseconds time);

}  // namespace portd
