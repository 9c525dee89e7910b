// The call-waiting alert: two tones that the DSP is first taught, a subscriber alert and a
// terminal alert, and then a wait of some five seconds for the telephone's acknowledgement. Nothing
// in the port calls it yet; it prints what it sees, for whoever tries it on a line.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace portd {

// A tone taught to the DSP (request 33), 28 bytes, little-endian. What the fields mean is the
// driver's business: the names say where each lies, and every byte not named here is zero.
struct tone_definition {
  std::uint16_t number;                         // bytes 0-1; played as tone word bit 31 | number
  std::array<std::uint8_t, 2> cadence;          // bytes 2-3
  std::array<std::uint16_t, 3> times_ms;        // bytes 4-9
  std::array<std::uint16_t, 2> frequencies_hz;  // bytes 16-19; 0 for none
  std::array<std::uint8_t, 2> levels;           // bytes 24-25
};

using tone_descriptor = std::array<std::uint8_t, 28>;
tone_descriptor encode_tone_definition(const tone_definition& tone);
tone_descriptor subscriber_alert_descriptor();
tone_descriptor terminal_alert_descriptor();

// 0 once the telephone acknowledged the alert, else -1.
int callwaiting(int fd);
// Waits for one message from the control device fd: 1 for the acknowledgement (key 14), else -1.
int readTEACK(int fd, std::span<std::uint8_t> buffer);

}  // namespace portd
