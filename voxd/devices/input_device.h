// Input devices: the telephone's hook and keys as events ("hu", "hd", key texts) for the media
// gateway's client, and short texts from the client ("dl", "rg" ...) for the device. Three kinds
// share this queue: the DSP control device, a keyboard or standard input, and a datagram peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

#include "voxd/devices/media_device.h"

namespace voxd {

inline constexpr std::size_t input_read_min = 20;  // smaller buffers cannot take an event
inline constexpr std::size_t input_text_max = 255;

class input_device : public media_device {
 public:
  explicit input_device(std::string_view name);

  // Input devices carry no media.
  int open(media_fmt*, int, int) override { return -1; }
  int close(int) override { return -1; }
  int setfmt(int, media_fmt&) override { return -1; }
  const media_fmt* getfmt(int) const override { return nullptr; }
  int write(int, std::span<const std::uint8_t>) override { return -1; }
  int read(int, std::span<std::uint8_t>) override { return -1; }

  // Starts (or, with an empty callback, stops) event delivery; earlier events are dropped. Only
  // the device as a whole (handle 0, or -1 for none) and readable events are taken.
  int poll(int handle, int events, device_callback callback) override;
  // The oldest event: its length, 0 when none waits, -1 when the buffer (event.data as sized by
  // the caller) is too small; the event is dropped then too.
  int read_event(media_event& event) override;

  std::size_t queued() const { return queue_.size(); }

 protected:
  // Queues an event and tells the client; nothing while no one listens.
  void deliver(std::uint8_t type, std::string_view text);
  bool listening() const { return static_cast<bool>(callback_); }

 private:
  std::deque<media_event> queue_;
  device_callback callback_;
};

// The text of an input line as the keyboard and datagram devices read it: "hu", "hd", a key
// text of "0123456789*#." or (keyboard only) "quit". The event type, or 0 when it is none.
std::uint8_t classify_input_text(std::string_view& text, bool keyboard);

}  // namespace voxd
