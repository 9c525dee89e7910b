// G.711 voice for the host-side codecs: the sample conversions of both laws, and the A-law and
// mu-law codec objects with voice-activity detection on send and comfort noise on receive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "voxd/codecs/audio_codec.h"

namespace voxd {

namespace g711_detail {

// Upper ends of the eight segments: A-law on 13-bit magnitudes, mu-law on biased 14-bit ones.
inline constexpr std::array<int, 8> alaw_segment_end = {0x1f,  0x3f,  0x7f,  0xff,
                                                        0x1ff, 0x3ff, 0x7ff, 0xfff};
inline constexpr std::array<int, 8> ulaw_segment_end = {0x3f,  0x7f,  0xff,  0x1ff,
                                                        0x3ff, 0x7ff, 0xfff, 0x1fff};
inline constexpr int ulaw_bias = 33;  // 132 on 16-bit samples, seen after the shift by 2
inline constexpr int ulaw_clip = 8159;

// The direct code conversions of the standard, indexed by the code with its inversion removed
// and its sign bit clear. The A-law table holds the target plus one, as the standard lists it.
inline constexpr std::array<std::uint8_t, 128> ulaw_to_alaw = {
    1,   1,   2,   2,   3,   3,   4,   4,   5,   5,   6,   6,   7,   7,   8,   8,   9,   10,  11,
    12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  27,  29,  31,  33,  34,
    35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  46,  48,  49,  50,  51,  52,  53,  54,  55,
    56,  57,  58,  59,  60,  61,  62,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,
    76,  77,  78,  79,  80,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114,
    115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127, 128};
inline constexpr std::array<std::uint8_t, 128> alaw_to_ulaw = {
    1,   3,   5,   7,   9,   11,  13,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,
    27,  28,  29,  30,  31,  32,  32,  33,  33,  34,  34,  35,  35,  36,  37,  38,  39,  40,  41,
    42,  43,  44,  45,  46,  47,  48,  48,  49,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,
    59,  60,  61,  62,  63,  64,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,
    77,  78,  79,  80,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

template <std::size_t N>
constexpr int segment_of(int magnitude, const std::array<int, N>& ends) {
  int segment = 0;
  while (segment < static_cast<int>(N) && magnitude > ends[static_cast<std::size_t>(segment)]) {
    ++segment;
  }
  return segment;
}

}  // namespace g711_detail

// A 16-bit linear sample to its A-law code.
constexpr std::uint8_t linear2alaw(int sample) {
  using namespace g711_detail;
  int magnitude = sample >> 3;
  int mask = 0xd5;  // positive: sign bit set, even bits inverted
  if (magnitude < 0) {
    mask = 0x55;
    magnitude = -magnitude - 1;
  }
  const int segment = segment_of(magnitude, alaw_segment_end);
  if (segment >= 8) return static_cast<std::uint8_t>(0x7f ^ mask);
  const int step = segment < 2 ? magnitude >> 1 : magnitude >> segment;
  return static_cast<std::uint8_t>(((segment << 4) | (step & 0x0f)) ^ mask);
}

// A 16-bit linear sample to its mu-law code.
constexpr std::uint8_t linear2ulaw(int sample) {
  using namespace g711_detail;
  int magnitude = sample >> 2;
  int mask = 0xff;
  if (magnitude < 0) {
    mask = 0x7f;
    magnitude = -magnitude;
  }
  if (magnitude > ulaw_clip) magnitude = ulaw_clip;
  magnitude += ulaw_bias;
  const int segment = segment_of(magnitude, ulaw_segment_end);
  if (segment >= 8) return static_cast<std::uint8_t>(0x7f ^ mask);
  return static_cast<std::uint8_t>(((segment << 4) | ((magnitude >> (segment + 1)) & 0x0f)) ^ mask);
}

constexpr int alaw2linear(std::uint8_t code) {
  const int a = code ^ 0x55;
  int value = (a & 0x0f) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    value += 8;
  } else {
    value = (value + 0x108) << (segment - 1);
  }
  return (a & 0x80) ? value : -value;
}

constexpr int ulaw2linear(std::uint8_t code) {
  const int u = ~code & 0xff;
  const int value = (((u & 0x0f) << 3) + 132) << ((u & 0x70) >> 4);
  return (u & 0x80) ? 132 - value : value - 132;
}

constexpr std::uint8_t alaw2ulaw(std::uint8_t code) {
  using namespace g711_detail;
  return (code & 0x80) ? static_cast<std::uint8_t>(0xff ^ alaw_to_ulaw[code ^ 0xd5])
                       : static_cast<std::uint8_t>(0x7f ^ alaw_to_ulaw[code ^ 0x55]);
}

constexpr std::uint8_t ulaw2alaw(std::uint8_t code) {
  using namespace g711_detail;
  return (code & 0x80) ? static_cast<std::uint8_t>(0xd5 ^ (ulaw_to_alaw[0xff ^ code] - 1))
                       : static_cast<std::uint8_t>(0x55 ^ (ulaw_to_alaw[0x7f ^ code] - 1));
}

// Voice activity: 1 when a sample of the buffer is louder than the threshold, else 0.
int vad_alaw(int threshold, std::span<const std::uint8_t> bytes);
int vad_ulaw(int threshold, std::span<const std::uint8_t> bytes);
int vad_linear(int threshold, std::span<const std::uint8_t> bytes);  // 16-bit host-order samples

// Comfort noise: silence of the device format over the whole buffer. The samples written (the
// bytes for the two laws, half of them for linear).
int cng_alaw(std::span<std::uint8_t> buffer);
int cng_ulaw(std::span<std::uint8_t> buffer);
int cng_linear(std::span<std::uint8_t> buffer);

inline constexpr std::uint8_t alaw_silence = 0x55;
inline constexpr std::uint8_t ulaw_silence = 0x7f;

// The codec objects "alaw" (payload type 8) and "ulaw" (payload type 0).
std::unique_ptr<audio_codec> create_g711alaw_codec();
std::unique_ptr<audio_codec> create_g711ulaw_codec();

}  // namespace voxd
