// DSP frames and their payload codecs.
#include "board/dsp_frame.h"

#include <spandsp.h>

#include <algorithm>
#include <limits>

namespace board {
namespace {

constexpr std::size_t fsk_count_offset = 6;
constexpr std::size_t fsk_bits_offset = 8;

}  // namespace

std::optional<frame_header> read_header(std::span<const std::uint8_t> record) {
  if (record.size() < payload_offset) return std::nullopt;
  frame_header header;
  header.type = record[0];
  header.words = record[2];
  header.sequence = record[3];
  header.half_timestamp = static_cast<std::uint16_t>(record[4] | record[5] << 8);
  return header;
}

std::vector<std::uint8_t> unpack_payload(std::span<const std::uint8_t> record) {
  const auto header = read_header(record);
  if (!header) return {};
  const std::size_t present = record.size() - payload_offset;
  const std::size_t length = std::min<std::size_t>(header->words * 2u, present & ~std::size_t{1});
  std::vector<std::uint8_t> stream(length);
  for (std::size_t i = 0; i < length; i += 2) {
    stream[i] = record[payload_offset + i + 1];
    stream[i + 1] = record[payload_offset + i];
  }
  return stream;
}

frame pack_frame(std::uint8_t type, std::uint8_t sequence, std::uint16_t half_timestamp,
                 std::span<const std::uint8_t> stream) {
  frame out{};
  const std::size_t length = std::min(stream.size(), max_payload);
  out[0] = type;
  out[2] = static_cast<std::uint8_t>((length + 1) / 2);
  out[3] = sequence;
  out[4] = static_cast<std::uint8_t>(half_timestamp);
  out[5] = static_cast<std::uint8_t>(half_timestamp >> 8);
  for (std::size_t i = 0; i < length; ++i) {
    // Stream byte 2k is the high byte of word k, byte 2k+1 its low byte.
    const std::size_t at = payload_offset + (i % 2 == 0 ? i + 1 : i - 1);
    out[at] = stream[i];
  }
  return out;
}

std::vector<std::uint8_t> g711_encode(std::uint8_t type, std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    bytes[i] = type == frame_type::alaw ? linear_to_alaw(samples[i]) : linear_to_ulaw(samples[i]);
  return bytes;
}

void g711_decode(std::uint8_t type, std::span<const std::uint8_t> bytes,
                 std::span<std::int16_t> out) {
  const std::size_t count = std::min(bytes.size(), out.size());
  for (std::size_t i = 0; i < count; ++i)
    out[i] = type == frame_type::alaw ? alaw_to_linear(bytes[i]) : ulaw_to_linear(bytes[i]);
}

std::vector<bool> fsk_bits(std::span<const std::uint8_t> record) {
  if (record.size() < fsk_bits_offset || record[0] != frame_type::fsk) return {};
  const std::size_t count = record[fsk_count_offset] | record[fsk_count_offset + 1] << 8;
  const std::size_t room = (record.size() - fsk_bits_offset) * 8;
  if (count > room) return {};
  std::vector<bool> bits(count);
  for (std::size_t i = 0; i < count; ++i)
    bits[i] = (record[fsk_bits_offset + i / 8] >> (i % 8) & 1) != 0;
  return bits;
}

void mix_into(std::span<std::int16_t> a, std::span<const std::int16_t> b) {
  const std::size_t count = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < count; ++i) {
    const int sum = a[i] + b[i];
    a[i] = static_cast<std::int16_t>(std::clamp<int>(sum, std::numeric_limits<std::int16_t>::min(),
                                                     std::numeric_limits<std::int16_t>::max()));
  }
}

}  // namespace board
