// Telephone events (RFC 2833) as the gateway sends them: one DTMF key becomes eight 4-byte
// payloads of growing duration, the last three marked as the end of the event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace voxd {

inline constexpr std::size_t rfc2833_payload_size = 4;
inline constexpr std::uint8_t rfc2833_volume = 13;
inline constexpr int rfc2833_step_count = 8;

class rfc2833_event {
 public:
  rfc2833_event(std::uint32_t code, std::uint8_t volume) : code_(code), volume_(volume) {}

  // Writes the payload of the next step into payload and sets length to its size, after the
  // pause that paces the step. The step's duration in 8 kHz units, or -1 once every step went.
  int fill_buffer(std::span<std::uint8_t, rfc2833_payload_size> payload, std::size_t& length);

  std::uint32_t code() const { return code_; }
  int step() const { return step_; }

 private:
  std::uint32_t code_;
  std::uint8_t volume_;
  int step_ = 0;
};

// The event of one DTMF key: '0' to '9', '*' and '#'. Any other character has none.
std::optional<rfc2833_event> rfc2833_create_event(char key);

}  // namespace voxd
