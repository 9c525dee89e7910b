#include "voxd/rtp/rfc2833.h"

#include <array>
#include <chrono>
#include <thread>

#include "common/byte_io.h"

namespace voxd {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t star_code = 10;
constexpr std::uint32_t hash_code = 11;
constexpr std::uint8_t end_bit = 0x80;
constexpr std::uint8_t volume_mask = 0x3f;

struct step_row {
  std::chrono::microseconds wait;
  std::uint16_t duration;
  bool ended;
};

// The receiver hears a key of 100 ms: five growing packets 15 ms apart, then the end packet
// twice more so that one lost end does not leave the key held.
constexpr std::array<step_row, rfc2833_step_count> steps{{
    {0us, 0, false},
    {15ms, 160, false},
    {15ms, 320, false},
    {15ms, 480, false},
    {15ms, 640, false},
    {15ms, 800, true},
    {0us, 800, true},
    {0us, 800, true},
}};

}  // namespace

int rfc2833_event::fill_buffer(std::span<std::uint8_t, rfc2833_payload_size> payload,
                               std::size_t& length) {
  if (step_ < 0 || step_ >= rfc2833_step_count) return -1;
  const step_row& row = steps[step_];
  // The burst is sent from inside one request; the pause keeps the packets at the pace of a
  // real key.
  if (row.wait > 0us) std::this_thread::sleep_for(row.wait);
  common::byte_writer out(payload);
  out.u8(static_cast<std::uint8_t>(code_));
  out.u8(static_cast<std::uint8_t>((row.ended ? end_bit : 0) | (volume_ & volume_mask)));
  out.be16(row.duration);
  length = out.size();
  ++step_;
  return row.duration;
}

std::optional<rfc2833_event> rfc2833_create_event(char key) {
  std::uint32_t code = 0;
  if (key >= '0' && key <= '9') {
    code = static_cast<std::uint32_t>(key - '0');
  } else if (key == '*') {
    code = star_code;
  } else if (key == '#') {
    code = hash_code;
  } else {
    return std::nullopt;
  }
  return rfc2833_event(code, rfc2833_volume);
}

}  // namespace voxd
