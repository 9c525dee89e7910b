// The software DTMF detector of the GSM port.
#include "portd/gsm/dtmf_detect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/log.h"
#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/gsm/fxo_channel.h"

namespace portd {

using framework::log_message;

namespace {

constexpr int filters = 8;
// Q12 coefficients of the filters at 697, 770, 852, 941, 1209, 1336, 1477 and 1633 Hz.
constexpr std::array<std::int32_t, filters> coefficient = {-3497, -3369, -3212, -3027,
                                                           -2384, -2040, -1635, -1164};
constexpr std::int32_t pole = 3853;  // the filters' damping, Q12
constexpr std::int32_t q12 = 4096;
constexpr std::int32_t min_energy = 341;
constexpr std::int32_t level_smoothing = 128;
constexpr std::int32_t energy_smoothing = 64;
constexpr std::int32_t hold_off_after = 80;  // agreeing samples before disturbances are forgiven
constexpr std::int32_t hold_off_samples = 160;
constexpr std::int32_t min_hits = 240;  // more than 30 ms of tone
constexpr std::uint32_t voice_codec_request = 0x40045609;

constexpr std::size_t frame_size = 128;
constexpr std::size_t pairs_offset = 2;
constexpr std::size_t samples_offset = 6;

constexpr char keypad[4][4] = {
    {'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'}, {'*', '0', '#', 'D'}};

constexpr std::array<char, 256> make_key_table() {
  std::array<char, 256> table{};
  for (int mask = 1; mask < 256; ++mask) table[mask] = '?';
  for (int row = 0; row < 4; ++row)
    for (int column = 0; column < 4; ++column)
      table[(1 << row) | (16 << column)] = keypad[row][column];
  return table;
}
constexpr std::array<char, 256> key_table = make_key_table();

std::int32_t magnitude(std::int32_t v) { return v < 0 ? -v : v; }

void reset_key(dtmf_state& state) {
  state.detected = 0;
  state.hits = 0;
  state.last_mask = 0;
  state.hold_off = 0;
}

}  // namespace

char dtmf_key_of(int mask) { return mask >= 0 && mask < 256 ? key_table[mask] : '?'; }

int keycode_conver(char key) {
  if (key == '#') return 11;
  if (key == '*') return 10;
  return static_cast<std::uint8_t>(key - '0');
}

int dtmf_min_gap_ms() {
  int gap = static_cast<int>(key_number("DTMF_MIN_T_GAP", dtmf_gap_default_ms, 10));
  if (gap < dtmf_gap_min_ms) gap = dtmf_gap_min_ms;
  if (gap > dtmf_gap_max_ms) gap = dtmf_gap_max_ms;
  return gap;
}

std::int16_t alaw2linear(std::uint8_t byte) {
  byte ^= 0x55;
  const int exponent = (byte >> 4) & 0x07;
  int value = (byte & 0x0f) << 4;
  value += exponent == 0 ? 8 : 0x108;
  if (exponent > 1) value <<= exponent - 1;
  return static_cast<std::int16_t>((byte & 0x80) != 0 ? value : -value);
}

void dtmf_decode(dtmf_detector& detector, std::int16_t sample) {
  dtmf_state& st = detector.state;
  const std::int32_t x = sample / 8;
  st.level += (magnitude(x) - st.level) / level_smoothing;
  std::int32_t mask = 0;
  for (int i = 0; i < filters; ++i) {
    const std::int32_t a = st.s2[i];
    const std::int32_t b = st.s1[i];
    const std::int32_t d = x - a;
    const std::int32_t t = (pole * d) / q12;
    const std::int32_t v = x + t;
    const std::int32_t u = (coefficient[i] * (v - b)) / q12;
    st.s2[i] = b + u;
    st.s1[i] = v + u;
    const std::int32_t e = d - t;
    st.energy[i] += (magnitude(e) - st.energy[i]) / energy_smoothing;
    if (st.energy[i] > min_energy && st.energy[i] > st.level) mask |= 1 << i;
  }
  if (mask != st.last_mask) {
    if (st.hold_off > 0) {
      --st.hold_off;
    } else {
      st.last_mask = mask;
      if (st.hits > 0) --st.hits;
    }
    return;
  }
  const char key = dtmf_key_of(mask);
  if (key == '\0' || key == '?') return;
  st.detected = mask;
  ++st.hits;
  if (detector.gap_timer) {
    framework::stop_timer(*detector.gap_timer);
    framework::start_timer(*detector.gap_timer, 0);
  }
  if (st.hits == hold_off_after) st.hold_off = hold_off_samples;
}

void dtmf_emit(void* arg) {
  auto& detector = *static_cast<dtmf_detector*>(arg);
  if (detector.gap_timer) framework::stop_timer(*detector.gap_timer);
  const char key = dtmf_key_of(detector.state.detected);
  if (detector.state.hits > min_hits && key != '?' && key != '\0' && detector.sink != nullptr)
    detector.sink(detector.owner, keycode_conver(key));
  reset_key(detector.state);
}

void dtmf_detect_init(dtmf_detector& detector, void* owner, dtmf_key_sink sink) {
  detector.fd = -1;
  detector.owner = owner;
  detector.sink = sink;
  detector.gap_timer =
      framework::create_timer(static_cast<unsigned>(dtmf_min_gap_ms()), &detector, dtmf_emit);
  DEBUG_LOG(log_message, "dtmf.fd=%d", detector.fd);
}

int open_dsp(const char* path) {
  const int fd = platform::device_open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open device %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  std::uint32_t codec = platform::dsp_value::codec_alaw;
  if (platform::device_ioctl(fd, voice_codec_request, &codec) < 0) {
    std::fprintf(stderr, "cannot set codec: %s\n", std::strerror(errno));
    platform::device_close(fd);
    return -1;
  }
  return fd;
}

int dtmf_detect_open(fxo_channel& channel) {
  dtmf_detector& detector = channel.detector;
  if (detector.running) return 0;
  channel.dsp_audio.dtmf_encode_detect(channel.dsp_audio.ctl_fd, 0);
  const std::string path = "/dev/qvdsp" + std::to_string(channel.hw);
  const int fd = open_dsp(path.c_str());
  if (fd < 0) {
    DEBUG_LOG(log_message, "cannot open qvdsp");
    return -1;
  }
  detector.fd = fd;
  detector.running = true;
  detector.watch = framework::sock_watch(fd, 1, &channel, dsp_callback);
  return 0;
}

int dtmf_detect_close(fxo_channel& channel) {
  dtmf_detector& detector = channel.detector;
  if (!detector.running) return 0;
  channel.dsp_audio.dtmf_encode_detect(channel.dsp_audio.ctl_fd, 1);
  detector.watch.reset();
  platform::device_close(detector.fd);
  detector.fd = -1;
  detector.running = false;
  return 0;
}

void dsp_callback(void* arg, int mask, int fd) {
  auto& channel = *static_cast<fxo_channel*>(arg);
  std::uint8_t frame[frame_size];
  const ssize_t got = ::read(fd, frame, sizeof frame);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      std::fprintf(stderr, "%s:%s() %d read dsp error: %s fd=%d\n", __FILE__, __func__, __LINE__,
                   std::strerror(errno), fd);
    return;
  }
  if ((mask & 1) == 0 || got <= static_cast<ssize_t>(samples_offset)) return;
  const std::size_t size = static_cast<std::size_t>(got);
  const std::size_t pairs = frame[pairs_offset];
  for (std::size_t j = 0; j < pairs && samples_offset + 2 * j + 1 < size; ++j) {
    dtmf_decode(channel.detector, alaw2linear(frame[samples_offset + 2 * j + 1]));
    dtmf_decode(channel.detector, alaw2linear(frame[samples_offset + 2 * j]));
  }
}

}  // namespace portd
