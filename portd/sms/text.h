// Small text tools of the SMS side: printf-style formatting into an owned string, and the
// sscanf-like field reader that the server's commands are read with.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "framework/log.h"

namespace portd::sms_text {

// The formatted text, cut to at most `max` bytes.
std::string format(std::size_t max, const char* format, ...) FRAMEWORK_PRINTF(2, 3);

// Reads blank-separated fields the way sscanf reads "%s" and "%d": blanks are skipped before
// each field, and once a field is missing every later one reads as its default (0, empty).
class fields {
 public:
  explicit fields(std::string_view text) : rest_(text) {}
  std::string_view word();
  int number();
  // What is left after the blanks that follow the last field read.
  std::string_view rest();
  bool ok() const { return ok_; }

 private:
  void skip_blanks();
  std::string_view rest_;
  bool ok_ = true;
};

// True for the characters that sscanf counts as blanks.
bool blank(char c);

}  // namespace portd::sms_text
