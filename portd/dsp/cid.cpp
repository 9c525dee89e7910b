// Caller-ID messages, their FSK bit stream and the frames that carry it.
#include "portd/dsp/cid.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "common/byte_io.h"
#include "framework/log.h"
#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "portd/dsp/dsp_audio.h"

namespace portd {

using framework::log_message;

namespace {

constexpr int seizure_characters = 30;
constexpr int mark_characters = 18;
constexpr int marks_without_seizure = 30;
constexpr int trailing_mark_characters = 3;
constexpr int seizure_byte = 0x55;
constexpr int mark_byte = 0xFF;
constexpr int start_bit_position = 0;
constexpr int stop_bit_position = 9;
constexpr std::uint8_t fsk_frame_type = 0xFE;
constexpr std::uint16_t samples_per_frame = 240;  // 36 bits at 1200 bit/s, 8000 samples/s
constexpr std::size_t message_overhead = 3;       // type, length, checksum
constexpr std::size_t parameter_header = 2;       // type, length
constexpr std::size_t checksum_size = 1;

bool is_mark_phase(fsk_phase phase) {
  return phase == fsk_phase::marks || phase == fsk_phase::trailing_marks;
}

fsk_phase phase_after(fsk_phase phase) {
  switch (phase) {
    case fsk_phase::seizure:
      return fsk_phase::marks;
    case fsk_phase::marks:
      return fsk_phase::message;
    case fsk_phase::message:
      return fsk_phase::trailing_marks;
    default:
      return fsk_phase::end;
  }
}

int characters_in(const cid_context& context, fsk_phase phase) {
  switch (phase) {
    case fsk_phase::seizure:
      return seizure_characters;
    case fsk_phase::marks:
      return mark_characters;
    case fsk_phase::message:
      return context.length;
    case fsk_phase::trailing_marks:
      return trailing_mark_characters;
    default:
      return 0;
  }
}

// The character that the phase sends next: the seizure pattern, marks, or the next message byte.
int next_character(cid_context& context) {
  switch (context.phase) {
    case fsk_phase::seizure:
      return seizure_byte;
    case fsk_phase::message:
      return context.message[context.next_byte++];
    default:
      return mark_byte;
  }
}

void start_phase(cid_context& context, fsk_phase phase, int characters) {
  context.phase = phase;
  context.left = characters;
  context.bit = start_bit_position;
  context.next_byte = 0;
  if (phase != fsk_phase::end) context.current = next_character(context);
}

// After a stop bit: the phase's next character, or the first of the next phase.
void end_character(cid_context& context) {
  context.bit = start_bit_position;
  if (--context.left > 0) {
    context.current = next_character(context);
    return;
  }
  const fsk_phase next = phase_after(context.phase);
  start_phase(context, next, characters_in(context, next));
}

// The next bit of the stream, least significant data bit first; marks are all ones.
int next_bit(cid_context& context) {
  if (context.bit == stop_bit_position) {
    end_character(context);
    return 1;
  }
  if (context.bit == start_bit_position) {
    context.bit = 1;
    return is_mark_phase(context.phase) ? 1 : 0;
  }
  const int bit = context.current & 1;
  context.current >>= 1;
  ++context.bit;
  return bit;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> build_cid_message(std::string_view date,
                                                           std::string_view number,
                                                           std::string_view name) {
  std::vector<std::uint8_t> message{cid_param::mdmf, 0};
  const struct {
    std::uint8_t type;
    std::string_view text;
  } params[] = {{cid_param::date_time, date}, {cid_param::number, number}, {cid_param::name, name}};
  for (const auto& param : params) {
    if (param.text.empty()) continue;
    const std::size_t with_param = message.size() + parameter_header + param.text.size();
    if (with_param + checksum_size > cid_message_max) return std::nullopt;
    message.push_back(param.type);
    message.push_back(static_cast<std::uint8_t>(param.text.size()));
    message.insert(message.end(), param.text.begin(), param.text.end());
  }
  message[1] = static_cast<std::uint8_t>(message.size() + 1 - message_overhead);
  const unsigned sum = std::accumulate(message.begin(), message.end(), 0u);
  message.push_back(static_cast<std::uint8_t>(-sum));
  return message;
}

int qvCidInit(cid_context& context, int fsk_format, int no_seizure, std::string_view date,
              std::string_view number, std::string_view name) {
  DEBUG_LOG(log_message, "FSK format: %d", fsk_format);
  const auto message = build_cid_message(date, number, name);
  if (!message) return -1;
  context = cid_context{};
  std::copy(message->begin(), message->end(), context.message.begin());
  context.length = static_cast<int>(message->size());
  context.fsk_format = fsk_format;
  if (no_seizure != 0)
    start_phase(context, fsk_phase::marks, marks_without_seizure);
  else
    start_phase(context, fsk_phase::seizure, seizure_characters);
  return 0;
}

int qvCidGenerate(cid_context& context, std::span<std::uint16_t, 3> words) {
  std::fill(words.begin(), words.end(), std::uint16_t{0});
  int count = 0;
  for (; count < fsk_frame_bits && context.phase != fsk_phase::end; ++count)
    if (next_bit(context) != 0) words[count / 16] |= static_cast<std::uint16_t>(1u << (count % 16));
  return count;
}

fsk_frame build_fsk_frame(std::uint8_t sequence, int bits,
                          std::span<const std::uint16_t, 3> words) {
  fsk_frame frame{};
  common::byte_writer w(frame);
  w.u8(fsk_frame_type);
  w.u8(0);
  w.u8(static_cast<std::uint8_t>(1 + (bits + 15) / 16));
  w.u8(sequence);
  w.le16(static_cast<std::uint16_t>(samples_per_frame * sequence));
  w.le16(static_cast<std::uint16_t>(bits));
  for (const std::uint16_t word : words) w.le16(word);
  return frame;
}

int sendCidData(int fd, int no_seizure, int fsk_format, std::string_view date,
                std::string_view number, std::string_view name) {
  DEBUG_LOG(log_message, "generating CID: %s %s %s", std::string(date).c_str(),
            std::string(number).c_str(), std::string(name).c_str());
  cid_context context;
  if (qvCidInit(context, fsk_format, no_seizure, date, number, name) < 0) return 0;
  int result = 0;
  std::uint8_t sequence = 0;
  std::array<std::uint16_t, 3> words{};
  while (const int bits = qvCidGenerate(context, words)) {
    const fsk_frame frame = build_fsk_frame(sequence++, bits, words);
    result = static_cast<int>(::write(fd, frame.data(), frame.size()));
  }
  return result;
}

int send_cid_on_line(int hw, int fsk_format, std::string_view date, std::string_view number,
                     std::string_view name) {
  const int fd = platform::device_open("/dev/qvdsp" + std::to_string(hw), O_RDWR);
  if (fd < 0) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return -1;
  }
  sendCidData(fd, 0, fsk_format, date, number, name);
  platform::device_close(fd);
  return 0;
}

}  // namespace portd
