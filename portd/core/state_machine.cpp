#include "portd/core/state_machine.h"

#include <algorithm>
#include <cctype>

namespace portd {

bool same_event(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

portd_state_machine::portd_state_machine()
    : timer(framework::create_timer(0, this, state_timeout)) {}

void portd_state_machine::load_state(const char* name, portd_state_table table,
                                     std::int32_t timeout, bool clear_input,
                                     std::string_view event) {
  framework::stop_timer(*timer);
  state_name = name;
  state = table;
  timeout_event = event.empty() ? default_timeout_event : event.substr(0, state_text_max);
  if (timeout > 0) {
    const unsigned ms = (timeout & timeout_ms_bit) ? unsigned(timeout & ~timeout_ms_bit)
                                                   : unsigned(timeout) * 1000u;
    framework::set_timer_interval(*timer, ms);
    framework::start_timer(*timer, 1);
  }
  if (clear_input) input.clear();
}

int portd_state_machine::emit_event(std::string_view event, std::string_view arg) {
  // Copied first: the handler may enter another state, and the table it came from stays valid
  // since tables are never freed.
  const portd_state_table table = state;
  for (const portd_state_entry& row : table) {
    if (row.event == nullptr) break;
    if (same_event(row.event, event)) return row.handler(*this, event, arg);
  }
  return -1;
}

void portd_state_machine::state_timeout(void* object) {
  auto& machine = *static_cast<portd_state_machine*>(object);
  // The handler may enter a state that sets a new event name: raise a copy.
  const std::string event = machine.timeout_event;
  machine.emit_event(event);
}

void reset_state_entry(portd_state_rows& table) { table.clear(); }

void reload_state(portd_state_rows& dest, portd_state_table source) {
  dest.clear();
  for (const portd_state_entry& row : source) {
    if (row.event == nullptr) break;
    dest.push_back(row);
  }
}

void replace_state(portd_state_rows& dest, portd_state_table source) {
  for (const portd_state_entry& row : source) {
    if (row.event == nullptr) break;
    const auto found = std::ranges::find_if(dest, [&](const portd_state_entry& d) {
      return d.event && same_event(d.event, row.event);
    });
    if (found != dest.end())
      found->handler = row.handler;
    else
      dest.push_back(row);
  }
}

}  // namespace portd
