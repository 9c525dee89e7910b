/*
 * Turns the text of a setting into an int or a port and words the log line for text that fails.
 * The numeric reads share one strtol call, and the port readers only narrow its range, so a form
 * means the same in each of them. Pairing a nullopt with first_sight and bad_number is left to the
 * caller.
 */
#include "common/setting_number.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>

namespace common {

namespace {

// Enough of a value to recognise it; a longer one is cut.
constexpr std::size_t shown_length = 64;

// Printable ASCII as it is; every other byte, and the backslash, as \xNN.
std::string shown(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text.substr(0, shown_length)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    }
  }
  if (text.size() > shown_length) out += "...";
  return out;
}

}  // namespace

std::optional<int> read_number(std::string_view text, number_form form) {
  const std::string copy(text);  // strtol needs the terminating zero
  const char* start = copy.c_str();
  char* end = nullptr;
  // strtol does not reset errno on success, so a stale ERANGE would refuse a good number.
  errno = 0;
  const long value = std::strtol(start, &end, form == number_form::decimal ? 10 : 0);
  // Where long is wider than int, 3000000000 parses without ERANGE; hence the int limits.
  if (end == start || errno == ERANGE || value < INT_MIN || value > INT_MAX) return std::nullopt;
  if (form == number_form::whole && *end != '\0') return std::nullopt;
  return static_cast<int>(value);
}

std::optional<int> read_port(std::string_view text, number_form form) {
  const auto value = read_number(text, form);
  if (!value || *value < lowest_port || *value > highest_port) return std::nullopt;
  return value;
}

std::optional<int> read_address_port(std::string_view address, int fallback) {
  // "host:" passes on an empty text and gives nullopt, not the fallback.
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return fallback;
  return read_port(address.substr(colon + 1), number_form::decimal);
}

bool first_sight(std::string_view setting, std::string_view text) {
  static std::set<std::string, std::less<>> seen;
  // second is true only when the pair was not yet in the set.
  return seen.insert(std::string(setting) + '=' + std::string(text)).second;
}

std::string bad_number(std::string_view setting, std::string_view text, std::string_view expected,
                       std::string_view instead) {
  std::string line(setting);
  line += " \"" + shown(text) + "\" is not ";
  line += expected;
  line += ": ";
  line += instead;
  return line;
}

}  // namespace common
