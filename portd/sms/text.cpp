#include "portd/sms/text.h"

#include <climits>
#include <cstdio>

namespace portd::sms_text {

std::string format(std::size_t max, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (needed > 0) {
    out.resize(static_cast<std::size_t>(needed) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<std::size_t>(needed));
  }
  va_end(again);
  if (out.size() > max) out.resize(max);
  return out;
}

bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void fields::skip_blanks() {
  while (!rest_.empty() && blank(rest_.front())) rest_.remove_prefix(1);
}

std::string_view fields::word() {
  if (!ok_) return {};
  skip_blanks();
  std::size_t n = 0;
  while (n < rest_.size() && !blank(rest_[n])) ++n;
  if (n == 0) {
    ok_ = false;
    return {};
  }
  const auto taken = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return taken;
}

int fields::number() {
  if (!ok_) return 0;
  skip_blanks();
  std::size_t n = 0;
  const bool negative = !rest_.empty() && rest_[0] == '-';
  if (!rest_.empty() && (rest_[0] == '-' || rest_[0] == '+')) n = 1;
  long long value = 0;
  const std::size_t first_digit = n;
  while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
    if (value <= INT_MAX) value = value * 10 + (rest_[n] - '0');
    ++n;
  }
  if (n == first_digit) {
    ok_ = false;
    return 0;
  }
  rest_.remove_prefix(n);
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::string_view fields::rest() {
  if (!ok_) return {};
  skip_blanks();
  return rest_;
}

}  // namespace portd::sms_text
