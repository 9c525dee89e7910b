#include "voxd/devices/input_device.h"

#include <strings.h>

#include <cctype>

namespace voxd {

input_device::input_device(std::string_view name) : media_device({}, 0) {
  info_.kind = std::string(common::device_kind::input);
  info_.name = std::string(name);
  media_fmt dtmf;
  dtmf.name = "dtmf";
  media_fmt hookflash;
  hookflash.name = "hookflash";
  info_.formats = {dtmf, hookflash};
}

int input_device::poll(int handle, int events, device_callback callback) {
  if ((handle != 0 && handle != -1) || events != device_readable) return -1;
  callback_ = std::move(callback);
  queue_.clear();
  return 0;
}

int input_device::read_event(media_event& event) {
  if (queue_.empty()) return 0;
  media_event next = std::move(queue_.front());
  queue_.pop_front();
  if (event.data.size() < input_read_min || next.data.size() > event.data.size()) return -1;
  event.type = next.type;
  event.data = std::move(next.data);
  return static_cast<int>(event.data.size());
}

void input_device::deliver(std::uint8_t type, std::string_view text) {
  if (!callback_) return;
  media_event event;
  event.type = type;
  event.data.assign(text.begin(), text.end());
  queue_.push_back(std::move(event));
  // The callback may stop delivery; it gets a copy so that it outlives that.
  const device_callback callback = callback_;
  callback(*this, device_readable, 0);
}

std::uint8_t classify_input_text(std::string_view& text, bool keyboard) {
  text = text.substr(0, input_text_max);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  const auto is = [&](std::string_view word) {
    return text.size() == word.size() && ::strncasecmp(text.data(), word.data(), word.size()) == 0;
  };
  if (is("hu") || is("hd")) {
    text = is("hu") ? "hu" : "hd";
    return media_event_type::hook;
  }
  if (text.find_first_not_of("0123456789*#.") == std::string_view::npos)
    return media_event_type::digits;
  if (keyboard && is("quit")) {
    text = "quit";
    return media_event_type::quit;
  }
  return 0;
}

}  // namespace voxd
