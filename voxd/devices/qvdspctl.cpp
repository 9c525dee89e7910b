/*
 * Turns the DSP control device's fixed-size messages into key and hook events, and the client's
 * short texts into tone and ring requests on the same descriptor. The descriptor is watched from
 * construction, so messages are taken off it even while no client listens. The last requested tone
 * and ring are remembered, because a key press ends only a dial tone and a hook message stops the
 * ring only when one was asked for.
 */
#include "voxd/devices/qvdspctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "framework/app.h"
#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "voxd/devices/input_device.h"

namespace voxd {

namespace {

namespace request = platform::dsp_request;

constexpr int key_star = 10;
constexpr int key_pound = 11;
constexpr int key_a = 12;
constexpr int key_d = 15;

// Builds the value from bytes, so the host's byte order does not matter: bytes 234, 0 give 234.
std::uint16_t le16(const std::array<std::uint8_t, qvdspctl_message::size>& m, std::size_t at) {
  return static_cast<std::uint16_t>(m[at] | m[at + 1] << 8);
}

// Code 13 gives 'A' + 13 - 12 = 'B'. A code outside 0 to 15 is passed on as its own low byte.
char key_character(int code, std::uint8_t low_byte) {
  if (code >= 0 && code <= 9) return static_cast<char>('0' + code);
  if (code == key_star) return '*';
  if (code == key_pound) return '#';
  if (code >= key_a && code <= key_d) return static_cast<char>('A' + code - key_a);
  return static_cast<char>(low_byte);
}

class qvdspctl_device final : public input_device {
 public:
  explicit qvdspctl_device(int fd) : input_device("qvdspctl"), fd_(fd) {
    watch_ = framework::sock_watch(fd_, POLLIN, this, on_readable);
  }
  ~qvdspctl_device() override {
    // The watch goes before the descriptor closes, so it never refers to a closed or reused
    // number.
    watch_.reset();
    if (fd_ >= 0) platform::device_close(fd_);
  }

  // Returns the event's length when the text is accepted, or -1 for an unknown text or a refused
  // tone or ring. "d" matches "dl", while "dlx" matches nothing. "ss" succeeds whatever the device
  // answers.
  int write_event(const media_event& event) override {
    const std::string_view text(reinterpret_cast<const char*>(event.data.data()),
                                event.data.size());
    // Compared over the event's length only, as the client sends them.
    const auto is = [&](std::string_view word) { return word.starts_with(text); };
    const int length = static_cast<int>(event.data.size());
    if (is("dl")) return tone(qvdspctl_tone::dial) < 0 ? -1 : length;
    if (is("wt")) return tone(qvdspctl_tone::ringback) < 0 ? -1 : length;
    if (is("bz")) return tone(qvdspctl_tone::busy) < 0 ? -1 : length;
    if (is("rg")) {
      ring_ = 1;
      return request_word(request::ring, 1) < 0 ? -1 : length;
    }
    if (is("ss")) {
      tone_ = qvdspctl_tone::none;
      ring_ = 0;
      request_word(request::ring, 0);
      request_word(request::tone, 0);
      return length;
    }
    return -1;
  }

 private:
  int request_word(std::uint32_t code, int value) {
    return platform::device_ioctl(fd_, code, &value);
  }
  int tone(int state) {
    tone_ = state;
    return request_word(request::tone, state);
  }

  static void on_readable(void* object, int, int) {
    static_cast<qvdspctl_device*>(object)->handle_message();
  }

  void handle_message() {
    // Zero-filled, so the fields past the end of a short message read as 0.
    std::array<std::uint8_t, qvdspctl_message::size> message{};
    const ssize_t n = ::read(fd_, message.data(), message.size());
    if (n < 0 || !listening()) return;
    const std::uint16_t type = le16(message, 0);
    if (type == qvdspctl_message::key) {
      // The first key ends the dial tone; ringback and busy keep sounding.
      if (tone_ == qvdspctl_tone::dial) tone(qvdspctl_tone::none);
      const char key = key_character(le16(message, 6), message[6]);
      deliver(media_event_type::digits, std::string_view(&key, 1));
    } else if (type == qvdspctl_message::hook) {
      if (le16(message, 8) != 0) {
        tone(qvdspctl_tone::none);
        if (ring_ == 1) {
          ring_ = 0;
          request_word(request::ring, 0);
        }
        deliver(media_event_type::hook, "hu");
      } else {
        deliver(media_event_type::hook, "hd");
      }
    }
  }

  int fd_;
  int tone_ = qvdspctl_tone::none;
  int ring_ = 0;
  framework::sock_watch watch_;
};

}  // namespace

std::unique_ptr<media_device> qvdspctl_init(int index) {
  const char* env = std::getenv("QVDSP_DEV");
  const std::string base = env ? env : "/dev/qvdsp";
  int fd = platform::device_open(base + "ctl" + std::to_string(index), O_RDWR);
  // Gateway 2 opens "/dev/qvdspctl2" by default; only gateway 0 may fall back to the name without
  // a number.
  if (fd < 0 && index == 0) fd = platform::device_open(base + "ctl", O_RDWR);
  if (fd < 0) return nullptr;
  int mode = qvdspctl_detect_mode;
  if (platform::device_ioctl(fd, request::dtmf_detect, &mode) < 0) {
    platform::device_close(fd);
    return nullptr;
  }
  // From here the device owns the descriptor and closes it in its destructor.
  return std::make_unique<qvdspctl_device>(fd);
}

}  // namespace voxd
