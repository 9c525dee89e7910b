// Caller-ID messages, their FSK bit stream and frames, the call-waiting alert and the parsers.
#include "portd/dsp/cid.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>

#include "common/byte_io.h"
#include "framework/log.h"
#include "framework/timer.h"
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
constexpr int stop_bit_position = 9;
constexpr std::uint8_t fsk_frame_type = 0xFE;
constexpr std::uint16_t samples_per_frame = 240;  // 36 bits at 1200 bit/s, 8000 samples/s
constexpr std::size_t message_overhead = 3;       // type, length, checksum

constexpr std::uint32_t subscriber_alert_tone = platform::tone::second_bit | 6;
constexpr std::uint32_t terminal_alert_tone = platform::tone::second_bit | 7;
constexpr std::chrono::milliseconds alert_gap{500};
constexpr std::chrono::milliseconds teack_wait{5055};
constexpr std::uint8_t key_report = 0xEA;
constexpr std::uint8_t teack_key = 14;
constexpr std::size_t key_offset = 6;

constexpr std::size_t reception_size = 256;
constexpr std::chrono::milliseconds reception_timeout{1000};
constexpr std::chrono::milliseconds rearm_gap{100};
constexpr std::size_t date_max = 31;
constexpr std::size_t field_max = 63;
constexpr std::size_t sdmf_date_length = 8;

struct reception {
  std::array<std::uint8_t, reception_size> buffer{};
  std::size_t length = 0;
  std::unique_ptr<framework::timer> timer;
};
reception& received() {
  static reception state;
  return state;
}
void clean_cid_buf_cb(void*) { clean_cid_buf(); }

void start_phase(cid_context& context, fsk_phase phase) {
  context.phase = phase;
  context.bit = 0;
  context.next_byte = 0;
  switch (phase) {
    case fsk_phase::seizure:
      context.left = seizure_characters;
      context.current = seizure_byte;
      break;
    case fsk_phase::marks:
      context.left = mark_characters;
      context.current = mark_byte;
      break;
    case fsk_phase::message:
      context.left = context.length;
      context.current = context.message[0];
      context.next_byte = 1;
      break;
    case fsk_phase::trailing_marks:
      context.left = trailing_mark_characters;
      context.current = mark_byte;
      break;
    case fsk_phase::end:
      context.left = 0;
      break;
  }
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

bool is_mark_phase(fsk_phase phase) {
  return phase == fsk_phase::marks || phase == fsk_phase::trailing_marks;
}

std::string field(std::span<const std::uint8_t> bytes, std::size_t max) {
  const auto length = std::min(bytes.size(), max);
  std::string text(reinterpret_cast<const char*>(bytes.data()), length);
  return text.substr(0, text.find('\0'));
}

// The checks both formats share: the stated length, the checksum (only logged) and the type.
bool check_message(std::span<const std::uint8_t> buffer, std::uint8_t type, const char* not_type) {
  if (buffer.size() < message_overhead - 1 || buffer.size() != buffer[1] + message_overhead) {
    DEBUG_LOG(log_message, "bad length\n");
    return false;
  }
  DEBUG_LOG(log_message, "strling len is %d\n", static_cast<int>(buffer.size()));
  const unsigned sum = std::accumulate(buffer.begin(), buffer.end(), 0u);
  if ((sum & 0xFF) != 0) DEBUG_LOG(log_message, " bad checksum \n");
  if (buffer[0] != type) {
    DEBUG_LOG(log_message, "%s", not_type);
    return false;
  }
  return true;
}

int parsed(const cid_record& record) {
  DEBUG_LOG(log_message, "num:%s name:%s data:%s", record.number.c_str(), record.name.c_str(),
            record.date.c_str());
  return 1;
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
    if (message.size() + 2 + param.text.size() + 1 > cid_message_max) return std::nullopt;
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
  if (no_seizure != 0) {
    start_phase(context, fsk_phase::marks);
    context.left = marks_without_seizure;
  } else {
    start_phase(context, fsk_phase::seizure);
  }
  return 0;
}

int qvCidGenerate(cid_context& context, std::span<std::uint16_t, 3> words) {
  std::fill(words.begin(), words.end(), std::uint16_t{0});
  int count = 0;
  while (count < fsk_frame_bits && context.phase != fsk_phase::end) {
    int bit;
    if (context.bit == stop_bit_position) {
      bit = 1;
      context.bit = 0;
      if (--context.left == 0) {
        start_phase(context, phase_after(context.phase));
      } else if (context.phase == fsk_phase::message) {
        context.current = context.message[context.next_byte++];
      } else {
        context.current = context.phase == fsk_phase::seizure ? seizure_byte : mark_byte;
      }
    } else if (context.bit == 0) {
      bit = is_mark_phase(context.phase) ? 1 : 0;
      context.bit = 1;
    } else {
      bit = context.current & 1;
      context.current >>= 1;
      ++context.bit;
    }
    if (bit != 0) words[count / 16] |= static_cast<std::uint16_t>(1u << (count % 16));
    ++count;
  }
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

// ---- call-waiting alert

tone_descriptor subscriber_alert_descriptor() {
  tone_descriptor d{};
  common::byte_writer w(d);
  w.le16(6);
  w.u8(2);
  w.u8(1);
  w.le16(0);
  w.le16(150);
  w.le16(300);
  w.zeros(6);
  w.le16(440);
  w.le16(0);
  w.zeros(4);
  w.u8(12);
  w.u8(0);
  return d;
}

tone_descriptor terminal_alert_descriptor() {
  tone_descriptor d{};
  common::byte_writer w(d);
  w.le16(7);
  w.u8(1);
  w.u8(1);
  w.le16(100);
  w.le16(0);
  w.le16(0);
  w.zeros(6);
  w.le16(2130);
  w.le16(2750);
  w.zeros(4);
  w.u8(12);
  w.u8(12);
  return d;
}

int callwaiting(int fd) {
  const struct {
    int number;
    tone_descriptor descriptor;
  } descriptors[] = {{6, subscriber_alert_descriptor()}, {7, terminal_alert_descriptor()}};
  for (auto d : descriptors) {
    if (dsp_ioctl(fd, platform::dsp_request::tone_descriptor, d.descriptor.data()) < 0) {
      std::fprintf(stderr, "cannot set tone descriptor #%d: %s\n", d.number, std::strerror(errno));
      return -1;
    }
  }
  for (std::uint32_t tone : {subscriber_alert_tone, terminal_alert_tone}) {
    if (dsp_ioctl(fd, platform::dsp_request::tone, &tone) < 0) {
      std::fprintf(stderr, "cannot gen tone %s\n", std::strerror(errno));
      return -1;
    }
    if (tone == subscriber_alert_tone) pause_for(alert_gap);
  }
  std::array<std::uint8_t, 128> buffer{};
  if (readTEACK(fd, buffer) != 1) {
    std::fprintf(stderr, "cannot read TE-ACK \n");
    return -1;
  }
  return 0;
}

int readTEACK(int fd, std::span<std::uint8_t> buffer) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + teack_wait;
  pollfd watch{fd, POLLIN, 0};
  int ready;
  do {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(left, 0)));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return -1;
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
  const ssize_t count = ::read(fd, buffer.data(), buffer.size());
  if (count < 0) return -1;
  const auto word_at = [&](std::size_t at) {
    return at + 1 < buffer.size() ? buffer[at] | buffer[at + 1] << 8 : 0;
  };
  std::printf("read result:%d msg->type:0x%x\n", static_cast<int>(count), word_at(0));
  if (buffer.size() > key_offset && buffer[0] == key_report && buffer[key_offset] == teack_key) {
    std::printf("readTEACK success!\n");
    return 1;
  }
  std::printf("msg->payload[0]: 0x%x\n", word_at(key_offset));
  return -1;
}

// ---- reception

int sdmf_parser(std::span<const std::uint8_t> buffer, cid_record& record) {
  if (!check_message(buffer, cid_param::sdmf, "not SDMF\n")) {
    clean_cid_buf();
    return -1;
  }
  const auto body = buffer.subspan(2, buffer.size() - message_overhead);
  const auto date_length = std::min(body.size(), sdmf_date_length);
  record.date = field(body.first(date_length), date_max);
  record.number = field(body.subspan(date_length), field_max);
  return parsed(record);
}

int mdmf_parser(std::span<const std::uint8_t> buffer, cid_record& record) {
  if (!check_message(buffer, cid_param::mdmf, "not MDMF\n")) {
    clean_cid_buf();
    return -1;
  }
  const auto body = buffer.first(buffer.size() - 1);  // without the checksum
  std::size_t at = 2;
  while (at < buffer[1] && at + 2 <= body.size()) {
    const std::uint8_t type = body[at];
    const std::size_t length = std::min<std::size_t>(body[at + 1], body.size() - at - 2);
    const auto text = body.subspan(at + 2, length);
    switch (type) {
      case cid_param::date_time:
        record.date = field(text, date_max);
        break;
      case cid_param::number:
        record.number = field(text, field_max);
        break;
      case cid_param::name:
        record.name = field(text, field_max);
        break;
      default:
        DEBUG_LOG(log_message, "unknown \n");
        break;
    }
    at += 2 + length;
  }
  return parsed(record);
}

int qvCidParse(std::span<const std::uint8_t> buffer, cid_record& record) {
  if (buffer.empty()) return -1;
  DEBUG_LOG(log_message, "message type is %x", buffer[0]);
  if (buffer[0] == cid_param::sdmf) return sdmf_parser(buffer, record);
  if (buffer[0] == cid_param::mdmf) return mdmf_parser(buffer, record);
  return -1;
}

void clean_cid_buf() {
  received().buffer.fill(0);
  received().length = 0;
}

int qvRcvCidEnable(int fd, int a, int b, int c, int d, int e) {
  clean_cid_buf();
  std::array<std::uint8_t, 6> argument = {
      static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b - 1), static_cast<std::uint8_t>(c),
      static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(e),     0};
  return DSP_REQUEST(fd, platform::dsp_request::cid_receive, argument.data()) < 0 ? -1 : 0;
}

int process_last_pack(int fd, int last) {
  if (last == 0) return 0;
  if (qvRcvCidEnable(fd, 1, 0, 0, 0, 0) < 0) return -1;
  pause_for(rearm_gap);
  return qvRcvCidEnable(fd, 1, 1, 0, 13, 1);
}

int qvDspEventRcvCid(int fd, int last, int count, std::span<const std::uint8_t> bytes,
                     cid_record& record) {
  auto& state = received();
  int result = 0;
  if (last == 0 || last == 1) {
    std::array<std::uint8_t, 2> swapped{};
    auto given = bytes.first(std::min<std::size_t>(std::max(count, 0), bytes.size()));
    if (given.size() == 2) {
      swapped = {given[1], given[0]};
      given = swapped;
    }
    for (const std::uint8_t byte : given)
      if (state.length < state.buffer.size()) state.buffer[state.length++] = byte;
  }
  if (last != 0) {
    result = qvCidParse(std::span(state.buffer).first(state.length), record);
    process_last_pack(fd, last);
  }
  if (!state.timer)
    state.timer = framework::create_timer(reception_timeout, nullptr, clean_cid_buf_cb);
  framework::stop_timer(*state.timer);
  framework::start_timer(*state.timer, 1);
  return result;
}

}  // namespace portd
