// The GSM port's own DTMF detector. While a GSM caller dials through the gateway, the caller's
// keys are tones in the GSM audio: the port reads that audio from its voice device and finds the
// keys with eight band-pass filters, a level tracker and a gap timer, in integer arithmetic.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "framework/app.h"
#include "framework/timer.h"

namespace portd {

struct fxo_channel;

inline constexpr int dtmf_gap_default_ms = 60;
inline constexpr int dtmf_gap_min_ms = 20;
inline constexpr int dtmf_gap_max_ms = 100;

// The filter state; reset after each report except the filters, energies and level.
struct dtmf_state {
  std::array<std::int32_t, 8> s1{};
  std::array<std::int32_t, 8> s2{};
  std::array<std::int32_t, 8> energy{};
  std::int32_t hits = 0;
  std::int32_t last_mask = 0;
  std::int32_t level = 0;
  std::int32_t hold_off = 0;
  std::int32_t detected = 0;
};

// Where a detected key goes; the port passes it to fxo_channel_processKey.
using dtmf_key_sink = void (*)(void* owner, int code);

struct dtmf_detector {
  dtmf_state state;
  std::unique_ptr<framework::timer> gap_timer;
  int fd = -1;
  bool running = false;
  framework::sock_watch watch;
  void* owner = nullptr;
  dtmf_key_sink sink = nullptr;
};

// "DTMF_MIN_T_GAP" held to 20..100 ms, 60 when unset.
int dtmf_min_gap_ms();
// Prepares the detector of a port: the gap timer, stopped.
void dtmf_detect_init(dtmf_detector& detector, void* owner, dtmf_key_sink sink);
int dtmf_detect_open(fxo_channel& channel);
int dtmf_detect_close(fxo_channel& channel);
int open_dsp(const char* path);
void dsp_callback(void* channel, int mask, int fd);

std::int16_t alaw2linear(std::uint8_t byte);
// One sample; arms the gap timer while a valid key stands.
void dtmf_decode(dtmf_detector& detector, std::int16_t sample);
// The gap timer: reports a key that stood long enough, then forgets it.
void dtmf_emit(void* detector);
// The key of a tone mask: NUL for none, '?' for a mask that is no key.
char dtmf_key_of(int mask);
int keycode_conver(char key);

}  // namespace portd
