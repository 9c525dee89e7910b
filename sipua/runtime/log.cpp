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
}  // namespace

void debug_log(const char* file, int line, const char* function, const char* format, ...) {
  if (!config().debug) return;
  const int saved_errno = errno;  // so "%m" and the caller's errno survive
  std::string text = std::string(head_colour) + file + ":" + std::to_string(line) + ":" + function +
                     "():" + plain_colour + " ";
  char message[max_message];
  va_list args;
  va_start(args, format);
  errno = saved_errno;
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  text += message;
  if (text.back() != '\n') text += '\n';
  // One write per line, so lines of a crash or of another program never interleave inside it.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
  errno = saved_errno;
}

}  // namespace sipua
