#include "sipua/runtime/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "sipua/settings.h"

namespace sipua {

namespace {
constexpr std::size_t max_message = 1024;  // longer messages are cut, never overrun
constexpr const char* head_colour = "\x1b[1;32m";
constexpr const char* plain_colour = "\x1b[m";

// Appends the formatted message and the line end, and writes the line in one go, so that lines
// of a crash or of another program never interleave inside it. errno is the caller's again
// afterwards, and "%m" reads it.
void write_line(std::string text, int saved_errno, const char* format, va_list args) {
  char message[max_message];
  errno = saved_errno;
  std::vsnprintf(message, sizeof message, format, args);
  text += message;
  if (text.empty() || text.back() != '\n') text += '\n';
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  errno = saved_errno;
}
}  // namespace

void debug_log(const char* file, int line, const char* function, const char* format, ...) {
  if (!config().debug) return;
  const int saved_errno = errno;
  std::string head = std::string(head_colour) + file + ":" + std::to_string(line) + ":" + function +
                     "():" + plain_colour + " ";
  va_list args;
  va_start(args, format);
  write_line(std::move(head), saved_errno, format, args);
  va_end(args);
}

void notice(const char* format, ...) {
  const int saved_errno = errno;
  va_list args;
  va_start(args, format);
  write_line({}, saved_errno, format, args);
  va_end(args);
}

}  // namespace sipua
