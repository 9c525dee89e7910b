// The DSP's 128-byte frame as the line device carries it, and the pure codecs of its payload:
// G.711 in swapped byte pairs, and the caller-ID FSK bit frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace board {

constexpr std::size_t frame_size = 128;
constexpr std::size_t payload_offset = 6;
constexpr std::size_t max_payload = frame_size - payload_offset;
constexpr int sample_rate = 8000;
constexpr std::size_t period_samples = 80;  // one frame period: 10 ms

namespace frame_type {
constexpr std::uint8_t ulaw = 0;
constexpr std::uint8_t alaw = 1;
constexpr std::uint8_t g729 = 16;
constexpr std::uint8_t g7231 = 20;
constexpr std::uint8_t t38 = 149;
constexpr std::uint8_t fsk = 0xFE;
}  // namespace frame_type

constexpr std::uint8_t alaw_silence = 0xD5;

using frame = std::array<std::uint8_t, frame_size>;
using pcm_period = std::array<std::int16_t, period_samples>;

struct frame_header {
  std::uint8_t type = 0;
  std::uint8_t words = 0;  // payload length in 16-bit words
  std::uint8_t sequence = 0;
  std::uint16_t half_timestamp = 0;
};

// The header of a record read from a client; nullopt when it is too short for one.
std::optional<frame_header> read_header(std::span<const std::uint8_t> record);

// The payload in stream order: pairs swapped back, never past the record or the word count.
std::vector<std::uint8_t> unpack_payload(std::span<const std::uint8_t> record);

// A frame with the given header fields and stream bytes (swapped into pairs; at most 122).
frame pack_frame(std::uint8_t type, std::uint8_t sequence, std::uint16_t half_timestamp,
                 std::span<const std::uint8_t> stream);

// G.711 of one period; the codec is chosen by the frame type (ulaw or alaw).
std::vector<std::uint8_t> g711_encode(std::uint8_t type, std::span<const std::int16_t> samples);
void g711_decode(std::uint8_t type, std::span<const std::uint8_t> bytes,
                 std::span<std::int16_t> out);

// The bits of a caller-ID FSK frame, first bit first; empty for a malformed frame.
std::vector<bool> fsk_bits(std::span<const std::uint8_t> record);

// Adds b into a without wrapping.
void mix_into(std::span<std::int16_t> a, std::span<const std::int16_t> b);

}  // namespace board
