// The caller's identity for the telephone: the multiple data message (date and time, number,
// name, checksum), its FSK bit stream (channel seizure, marks, 10-bit characters) and the 128-byte
// frames that carry the bits to the DSP, which sends them at 1200 bit/s. The call-waiting alert
// is in cid_alert.h, the parsers of received messages in cid_receive.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace portd {

constexpr std::size_t cid_message_max = 100;
constexpr std::size_t fsk_frame_size = 128;
constexpr int fsk_frame_bits = 36;  // 30 ms at 1200 bit/s

namespace cid_param {
constexpr std::uint8_t mdmf = 0x80;
constexpr std::uint8_t sdmf = 0x04;
constexpr std::uint8_t date_time = 1;
constexpr std::uint8_t number = 2;
constexpr std::uint8_t name = 7;
}  // namespace cid_param

enum class fsk_phase { seizure, marks, message, trailing_marks, end };

// The generator context.
struct cid_context {
  std::array<std::uint8_t, cid_message_max> message{};
  int length = 0;
  int fsk_format = 0;
  fsk_phase phase = fsk_phase::seizure;
  int left = 0;       // characters left in the phase
  int bit = 0;        // 0 start bit, 1..8 data bits, 9 stop bit
  int current = 0;    // the character being shifted out
  int next_byte = 0;  // message bytes taken so far
};

// The message alone: nullopt when it would not fit in 100 bytes.
std::optional<std::vector<std::uint8_t>> build_cid_message(std::string_view date,
                                                           std::string_view number,
                                                           std::string_view name);

// 0, or -1 when the message would not fit.
int qvCidInit(cid_context& context, int fsk_format, int no_seizure, std::string_view date,
              std::string_view number, std::string_view name);
// Up to 36 bits into words (bit 0 of word 0 first): the count, 0 once the stream has ended.
int qvCidGenerate(cid_context& context, std::span<std::uint16_t, 3> words);

// One FSK frame for the bits given.
using fsk_frame = std::array<std::uint8_t, fsk_frame_size>;
fsk_frame build_fsk_frame(std::uint8_t sequence, int bits, std::span<const std::uint16_t, 3> words);

// Writes every frame of the message to the voice device fd at once: the result of the last
// write, 0 when nothing was written (also when the message does not fit).
int sendCidData(int fd, int no_seizure, int fsk_format, std::string_view date,
                std::string_view number, std::string_view name);

// Opens the port's voice device hw, sends the message and closes it: 0, or -1 when the device
// could not be opened (logged). The caller's ringing goes on either way.
int send_cid_on_line(int hw, int fsk_format, std::string_view date, std::string_view number,
                     std::string_view name);

}  // namespace portd
