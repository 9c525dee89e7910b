/*
 * Finds the payload or the header length of an RTP packet and reads the silence threshold from the
 * environment. Both packet functions walk the header with skip_header; parse_rtp then also removes
 * padding.
 */
#include "voxd/codecs/audio_codec.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/byte_io.h"
#include "common/setting_number.h"

namespace voxd {

namespace {

// Reads the header up to the payload; false when its variable parts run past the packet.
bool skip_header(common::byte_reader& in, std::uint8_t& first, std::uint8_t& second,
                 std::uint32_t& timestamp) {
  first = in.u8();
  second = in.u8();
  in.skip(2);  // sequence number
  timestamp = in.be32();
  in.skip(4);  // SSRC
  // The low four bits count 4-byte entries: a first byte of 0x82 skips 8 bytes.
  in.skip(4 * static_cast<std::size_t>(first & rtp_header::csrc_count_mask));
  if (first & rtp_header::extension_bit) {
    in.skip(2);  // profile word
    // The length is in 32-bit words and leaves out its own four bytes.
    in.skip(4 * static_cast<std::size_t>(in.be16()));
  }
  // The one bounds check for all the reads above; until it passes, the values read must not be
  // used.
  return in.ok();
}

}  // namespace

std::optional<rtp_view> parse_rtp(std::span<const std::uint8_t> packet) {
  common::byte_reader in(packet);
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  rtp_view view;
  if (!skip_header(in, first, second, view.timestamp)) return std::nullopt;
  view.payload_type = second & rtp_header::payload_type_mask;
  view.payload = in.rest();
  if (first & rtp_header::padding_bit) {
    // The last byte counts the padding, itself included.
    const std::size_t padding = view.payload.empty() ? 0 : view.payload.back();
    // The count includes itself, so 0 is malformed, as is the padding bit on an empty payload.
    // With 20 bytes ending in 4, 16 remain.
    if (padding == 0 || padding > view.payload.size()) return std::nullopt;
    view.payload = view.payload.first(view.payload.size() - padding);
  }
  return view;
}

std::optional<std::size_t> rtp_header_length(std::span<const std::uint8_t> packet) {
  common::byte_reader in(packet);
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  std::uint32_t timestamp = 0;
  if (!skip_header(in, first, second, timestamp)) return std::nullopt;
  return packet.size() - in.rest().size();
}

int silence_threshold_from_environment() {
  const char* text = std::getenv("SILENCETHRESHOLD");
  if (text == nullptr || *text == '\0') return default_silence_threshold;
  const std::string_view value(text);
  int threshold = 0;
  // from_chars refuses blanks and a plus sign but takes a minus, hence the separate test of the
  // first character. A number too large for int also ends in the default.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), threshold);
  // Digits alone: no sign, no blank.
  if (value.front() != '-' && error == std::errc{} && end == value.data() + value.size())
    return threshold;
  if (common::first_sight("SILENCETHRESHOLD", value)) {
    std::fprintf(stderr, "%s\n",
                 common::bad_number("SILENCETHRESHOLD", value, common::a_number,
                                    "using " + std::to_string(default_silence_threshold))
                     .c_str());
  }
  return default_silence_threshold;
}

}  // namespace voxd
