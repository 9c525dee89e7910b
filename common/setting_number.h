// Numbers as an operator writes them in settings: options, configuration files, store keys and
// environment variables. Each setting reads its number in one of a few forms; text that holds no
// number of its form is named in the log with what is used instead, never silently read as 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// How a setting reads its number. Blanks before the number are always allowed.
enum class number_form {
  decimal,   // an optional sign and digits; text after them is ignored, as atoi does
  any_base,  // also "0x" hexadecimal and octal after a leading 0, as strtol in base 0
  whole,     // as any_base, but nothing may follow the number
};

// The number of that form at the start of the text; nullopt when there is none, or when it does
// not fit an int (every number setting of the gateway is one).
std::optional<int> read_number(std::string_view text, number_form form);

inline constexpr int lowest_port = 1;
inline constexpr int highest_port = 65535;

// The same for a UDP or TCP port: nullopt also outside 1 to 65535.
std::optional<int> read_port(std::string_view text, number_form form);

// The port of an address text, "host" or "host:port", read in decimal: the fallback when the
// text has no colon; nullopt when what follows the colon is no port.
std::optional<int> read_address_port(std::string_view address, int fallback);

// What a good value looks like, for bad_number.
inline constexpr std::string_view a_number = "a number";
inline constexpr std::string_view a_port = "a port (1 to 65535)";
inline constexpr std::string_view a_host_port = "a host and a port (1 to 65535)";

// True the first time that a setting is seen holding this text. Settings are read each time they
// matter; a bad value is named once.
bool first_sight(std::string_view setting, std::string_view text);

// The one log line that names a bad value: the setting, its text (cleaned of what could upset a
// terminal or forge a line), what a good value looks like, and what is done instead, such as
// "using 5060".
std::string bad_number(std::string_view setting, std::string_view text, std::string_view expected,
                       std::string_view instead);

}  // namespace common
