// The engine that drives every active object of portd (the ports, the LEDs, the GSM module): a
// state is a table of {event name, handler} rows, events are raised by name, and entering a state
// can arm a one-shot time-out that raises a named event when it expires.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/timer.h"

namespace portd {

struct portd_state_machine;

// A handler gets the object itself, the event name as it was raised and the event's text argument
// (empty when there is none). Its result goes back to whoever raised the event. An object that
// the engine drives derives from portd_state_machine, so a handler reaches the object with a
// static_cast, which `on` below writes once.
using portd_state_handler = int (*)(portd_state_machine& object, std::string_view event,
                                    std::string_view arg);

struct portd_state_entry {
  const char* event;
  portd_state_handler handler;
};

// A state table. The table is the state's identity: one table may be entered under several names.
using portd_state_table = std::span<const portd_state_entry>;

// Lets a table row name a handler written for the concrete object type:
//   {"HookUp", on<fxs_channel, handle_idle_hook_up>}
template <class Object, int (*handler)(Object&, std::string_view, std::string_view)>
constexpr portd_state_handler on =
    [](portd_state_machine& object, std::string_view event, std::string_view arg) {
      return handler(static_cast<Object&>(object), event, arg);
    };

// Time-outs of load_state: seconds, or milliseconds when this bit is set; 0 or below arms none.
inline constexpr std::int32_t timeout_ms_bit = 0x40000000;
inline constexpr std::int32_t no_timeout = -1;
constexpr std::int32_t timeout_ms(std::int32_t ms) { return timeout_ms_bit | ms; }

inline constexpr std::string_view default_timeout_event = "OnTimedOut";
// The longest time-out event name and input text kept; longer ones are cut.
inline constexpr std::size_t state_text_max = 127;

struct portd_state_machine {
  // Creates the time-out timer, stopped. The timer refers to this object, so it never moves.
  portd_state_machine();
  portd_state_machine(const portd_state_machine&) = delete;
  portd_state_machine& operator=(const portd_state_machine&) = delete;
  ~portd_state_machine() = default;

  // Enters a state, also the current one (which restarts its time-out): stops the time-out of the
  // state left, arms the new one when timeout > 0, raises timeout_event on expiry ("OnTimedOut"
  // when event is empty) and clears input when asked. A handler re-enters its own state with
  // load_state(state_name, state, ...).
  void load_state(const char* name, portd_state_table table, std::int32_t timeout, bool clear_input,
                  std::string_view event = {});

  // Raises an event: the first row whose name equals it without regard to case handles it.
  // -1 when the object has no state yet or its state has no such row; nothing happens then.
  int emit_event(std::string_view event, std::string_view arg = {});

  std::unique_ptr<framework::timer> timer;
  const char* state_name = nullptr;  // a label for logs; the engine never compares it
  portd_state_table state;           // empty before the first state is entered
  std::string timeout_event;
  std::string input;  // digits collected by the FXS dial states, at most state_text_max

 private:
  static void state_timeout(void* object);
};

// Writable tables. None of the built-in states needs them; they serve tables that are assembled
// at run time from others.
using portd_state_rows = std::vector<portd_state_entry>;
void reset_state_entry(portd_state_rows& table);
// dest = a copy of source.
void reload_state(portd_state_rows& dest, portd_state_table source);
// Each source row's handler replaces the first dest row of the same event (without regard to
// case); source rows whose event dest lacks are appended.
void replace_state(portd_state_rows& dest, portd_state_table source);

// Event names compare without regard to case.
bool same_event(std::string_view a, std::string_view b);

}  // namespace portd
