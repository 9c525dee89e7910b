// The call-waiting alert and its wait for the telephone's acknowledgement.
#include "portd/dsp/cid_alert.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/byte_io.h"
#include "platform/dsp_requests.h"
#include "portd/dsp/dsp_audio.h"

namespace portd {

namespace {

constexpr tone_definition subscriber_alert = {
    .number = 6,
    .cadence = {2, 1},
    .times_ms = {0, 150, 300},
    .frequencies_hz = {440, 0},
    .levels = {12, 0},
};
constexpr tone_definition terminal_alert = {
    .number = 7,
    .cadence = {1, 1},
    .times_ms = {100, 0, 0},
    .frequencies_hz = {2130, 2750},
    .levels = {12, 12},
};

// Where the fields after a gap of zeros begin.
constexpr std::size_t frequencies_at = 16;
constexpr std::size_t levels_at = 24;

constexpr std::chrono::milliseconds alert_gap{500};  // between the two alerts
constexpr std::chrono::milliseconds teack_wait{5055};
constexpr std::size_t control_message_size = 128;
constexpr std::uint8_t key_report = 0xEA;
constexpr std::uint8_t teack_key = 14;
constexpr std::size_t key_offset = 6;

std::uint32_t tone_word(const tone_definition& tone) {
  return platform::tone::second_bit | tone.number;
}

int teach(int fd, const tone_definition& tone) {
  tone_descriptor descriptor = encode_tone_definition(tone);
  if (dsp_ioctl(fd, platform::dsp_request::tone_descriptor, descriptor.data()) < 0) {
    std::fprintf(stderr, "cannot set tone descriptor #%d: %s\n", tone.number, std::strerror(errno));
    return -1;
  }
  return 0;
}

int sound(int fd, const tone_definition& tone) {
  std::uint32_t word = tone_word(tone);
  if (dsp_ioctl(fd, platform::dsp_request::tone, &word) < 0) {
    std::fprintf(stderr, "cannot gen tone %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

// Whether fd becomes readable within the wait, across signals.
bool readable_within(int fd, std::chrono::milliseconds wait) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + wait;
  pollfd watch{fd, POLLIN, 0};
  int ready;
  do {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

tone_descriptor encode_tone_definition(const tone_definition& tone) {
  tone_descriptor bytes{};
  common::byte_writer w(bytes);
  w.le16(tone.number);
  for (const std::uint8_t b : tone.cadence) w.u8(b);
  for (const std::uint16_t time : tone.times_ms) w.le16(time);
  w.zeros(frequencies_at - w.size());
  for (const std::uint16_t frequency : tone.frequencies_hz) w.le16(frequency);
  w.zeros(levels_at - w.size());
  for (const std::uint8_t level : tone.levels) w.u8(level);
  return bytes;
}

tone_descriptor subscriber_alert_descriptor() { return encode_tone_definition(subscriber_alert); }
tone_descriptor terminal_alert_descriptor() { return encode_tone_definition(terminal_alert); }

int callwaiting(int fd) {
  if (teach(fd, subscriber_alert) < 0 || teach(fd, terminal_alert) < 0) return -1;
  if (sound(fd, subscriber_alert) < 0) return -1;
  pause_for(alert_gap);
  if (sound(fd, terminal_alert) < 0) return -1;
  std::array<std::uint8_t, control_message_size> buffer{};
  if (readTEACK(fd, buffer) != 1) {
    std::fprintf(stderr, "cannot read TE-ACK \n");
    return -1;
  }
  return 0;
}

int readTEACK(int fd, std::span<std::uint8_t> buffer) {
  if (!readable_within(fd, teack_wait)) return -1;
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

}  // namespace portd
