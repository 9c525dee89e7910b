#include "portd/core/channel.h"

#include <vector>

#include "framework/log.h"
#include "portd/core/link.h"
#include "portd/dsp/led.h"
#include "portd/fxs/fxs_channel.h"
#include "portd/gsm/fxo_channel.h"

namespace portd {

std::array<channel_slot, channel_slots> channels;

namespace {

// The channels made at start-up; they live until the process ends.
std::vector<std::unique_ptr<portd_channel>>& port_channels() {
  static std::vector<std::unique_ptr<portd_channel>> made;
  return made;
}

bool in_use(const channel_slot& slot) { return slot.channel != nullptr; }

portd_channel* find_channel(int type, int id, bool idle_only) {
  for (const channel_slot& slot : channels)
    if (in_use(slot) && slot.type == type && slot.id == id && !(idle_only && slot.channel->busy()))
      return slot.channel;
  return nullptr;
}

}  // namespace

portd_channel::portd_channel() = default;

portd_channel::~portd_channel() {
  for (channel_slot& slot : channels)
    if (slot.channel == this) slot = channel_slot{};
}

void portd_channel::clear_dial_plan() { dial_plan = {}; }

void coordinator_init() { channels.fill(channel_slot{}); }

int register_channel(int id, int type, portd_channel& channel) {
  for (const channel_slot& slot : channels)
    if (slot.channel == &channel) return 0;
  for (channel_slot& slot : channels) {
    if (in_use(slot)) continue;
    slot = channel_slot{type, id, &channel};
    return 0;
  }
  return -1;
}

int unregister_channel(int id, int type) {
  for (channel_slot& slot : channels) {
    if (in_use(slot) && slot.type == type && slot.id == id) {
      slot = channel_slot{};
      return 0;
    }
  }
  return -1;
}

portd_channel* get_channel_by_id(int id, int type) { return find_channel(type, id, false); }

void emit_event_to_all_leds(std::string_view event, std::string_view arg) {
  for (const channel_slot& slot : channels)
    if (in_use(slot) && slot.channel->led) slot.channel->led->emit_event(event, arg);
}

void emit_event_to_all_channels(int id, std::string_view event, std::string_view arg) {
  for (const channel_slot& slot : channels)
    if (in_use(slot) && (id == -1 || slot.id != id)) slot.channel->emit_event(event, arg);
}

int all_lines_idle() {
  for (const channel_slot& slot : channels)
    if (in_use(slot) && slot.channel->busy()) return 0;
  return 1;
}

portd_channel* get_pstn_line(const portd_channel& channel) {
  return find_channel(fxo_type, channel.id, false);
}

portd_channel* get_idle_pstn_line(const portd_channel& channel) {
  return find_channel(fxo_type, channel.id, true);
}

portd_channel* get_fxs_line(const portd_channel& channel) {
  return find_channel(fxs_type, channel.id, false);
}

portd_channel* get_idle_fxs_line(const portd_channel& channel) {
  return find_channel(fxs_type, channel.id, true);
}

int create_channels() {
  auto fxs = fxs_create(0, fxs_hw);
  if (!fxs) return -1;
  port_channels().push_back(std::move(fxs));
  auto fxo = fxo_create(0, fxo_hw);
  if (!fxo) return -1;
  port_channels().push_back(std::move(fxo));
  return 0;
}

}  // namespace portd
