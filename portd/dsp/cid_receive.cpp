// Received caller-ID messages: gathering the DSP's packets, and the two message parsers.
#include "portd/dsp/cid_receive.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

#include "framework/log.h"
#include "framework/timer.h"
#include "platform/dsp_requests.h"
#include "portd/dsp/cid.h"
#include "portd/dsp/dsp_audio.h"

namespace portd {

using framework::log_message;

namespace {

constexpr std::size_t message_overhead = 3;  // type, length, checksum
constexpr std::size_t date_max = 31;
constexpr std::size_t field_max = 63;
constexpr std::size_t sdmf_date_length = 8;

constexpr std::size_t reception_size = 256;
constexpr std::chrono::milliseconds reception_timeout{1000};
constexpr std::chrono::milliseconds rearm_gap{100};

// The bytes of the message being received. Reception has no context of its own, so there is one
// for the process; its timer forgets a message whose last packet never came.
class cid_receiver {
 public:
  void append(std::span<const std::uint8_t> bytes) {
    const std::size_t room = buffer_.size() - length_;
    const std::size_t taken = std::min(bytes.size(), room);  // the rest is dropped
    std::copy_n(bytes.begin(), taken, buffer_.begin() + static_cast<std::ptrdiff_t>(length_));
    length_ += taken;
  }
  std::span<const std::uint8_t> bytes() const { return std::span(buffer_).first(length_); }
  void clear() {
    buffer_.fill(0);
    length_ = 0;
  }
  void restart_timeout() {
    if (!timer_) timer_ = framework::create_timer(reception_timeout, nullptr, forget);
    framework::stop_timer(*timer_);
    framework::start_timer(*timer_, 1);
  }

 private:
  static void forget(void*) { clean_cid_buf(); }

  std::array<std::uint8_t, reception_size> buffer_{};
  std::size_t length_ = 0;
  std::unique_ptr<framework::timer> timer_;
};

cid_receiver& receiver() {
  static cid_receiver state;
  return state;
}

// The bytes of one packet: count of those given. A packet of two bytes carries them swapped.
std::vector<std::uint8_t> packet_bytes(std::span<const std::uint8_t> bytes, int count) {
  const auto given = bytes.first(std::min<std::size_t>(std::max(count, 0), bytes.size()));
  std::vector<std::uint8_t> out(given.begin(), given.end());
  if (out.size() == 2) std::swap(out[0], out[1]);
  return out;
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

// Stores one parameter of a multiple data message; false for a type it does not carry.
bool store_parameter(cid_record& record, std::uint8_t type, std::span<const std::uint8_t> text) {
  switch (type) {
    case cid_param::date_time:
      record.date = field(text, date_max);
      return true;
    case cid_param::number:
      record.number = field(text, field_max);
      return true;
    case cid_param::name:
      record.name = field(text, field_max);
      return true;
    default:
      return false;
  }
}

int parsed(const cid_record& record) {
  DEBUG_LOG(log_message, "num:%s name:%s data:%s", record.number.c_str(), record.name.c_str(),
            record.date.c_str());
  return 1;
}

}  // namespace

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
  // A parameter's length byte is not trusted past the end of the message.
  while (at < buffer[1] && at + 2 <= body.size()) {
    const std::size_t length = std::min<std::size_t>(body[at + 1], body.size() - at - 2);
    if (!store_parameter(record, body[at], body.subspan(at + 2, length)))
      DEBUG_LOG(log_message, "unknown \n");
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

void clean_cid_buf() { receiver().clear(); }

int qvRcvCidEnable(int fd, int a, int b, int c, int d, int e) {
  clean_cid_buf();
  std::array<std::uint8_t, 6> argument = {
      static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b - 1), static_cast<std::uint8_t>(c),
      static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(e),     0};
  return DSP_REQUEST(fd, platform::dsp_request::cid_receive, argument.data()) < 0 ? -1 : 0;
}

// Reception is switched off and, a moment later, on again for the next message.
int process_last_pack(int fd, int last) {
  if (last == 0) return 0;
  if (qvRcvCidEnable(fd, 1, 0, 0, 0, 0) < 0) return -1;
  pause_for(rearm_gap);
  return qvRcvCidEnable(fd, 1, 1, 0, 13, 1);
}

int qvDspEventRcvCid(int fd, int last, int count, std::span<const std::uint8_t> bytes,
                     cid_record& record) {
  cid_receiver& message = receiver();
  if (last == 0 || last == 1) message.append(packet_bytes(bytes, count));
  int result = 0;
  if (last != 0) {
    result = qvCidParse(message.bytes(), record);
    process_last_pack(fd, last);
  }
  message.restart_timeout();
  return result;
}

}  // namespace portd
