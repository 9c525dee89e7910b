#include "framework/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace framework {

namespace {

constexpr std::size_t max_message = 254;
constexpr std::size_t max_line = 298;
constexpr std::size_t max_logged_calls = 256;

int log_fd = STDERR_FILENO;
int threshold = 0;

struct logged_calls {
  std::array<const void*, max_logged_calls> fns{};
  std::size_t count = 0;
} call_stack;

// Formats into a buffer that holds max characters; a longer text is cut.
template <std::size_t max>
struct bounded_text {
  std::array<char, max + 1> text{};
  std::size_t size = 0;

  void vformat(const char* format, va_list args) {
    const int saved_errno = errno;  // "%m" may be formatted twice
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(text.data(), text.size(), format, args);
    size = n < 0 ? 0 : std::min<std::size_t>(std::size_t(n), max);
    if (n > 0 && std::size_t(n) > max) {
      // A line cut short still ends its line, or the next one would run on behind it.
      std::string whole(std::size_t(n), '\0');
      errno = saved_errno;
      std::vsnprintf(whole.data(), whole.size() + 1, format, again);
      if (whole.back() == '\n') text[size - 1] = '\n';
    }
    va_end(again);
    errno = saved_errno;
  }
  void format(const char* format, ...) FRAMEWORK_PRINTF(2, 3) {
    va_list args;
    va_start(args, format);
    vformat(format, args);
    va_end(args);
  }
  std::string_view view() const { return {text.data(), size}; }
};

void write_line(std::string_view line) {
  // One write per line, so that lines of processes sharing the descriptor never interleave.
  [[maybe_unused]] const auto n = ::write(log_fd, line.data(), line.size());
}

void vlog_line(const char* function, const char* file, int line, const char* format, va_list args) {
  bounded_text<max_message> message;
  message.vformat(format, args);
  bounded_text<max_line> out;
  out.format("  %s(): %s: %d: %.*s\n", function, file, line, int(message.size),
             message.text.data());
  write_line(out.view());
}

}  // namespace

int set_debug_level(int level) {
  if (level > 0) threshold = level;
  return threshold;
}

int set_log_file(std::string_view path) {
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  log_fd = fd;
  return 0;
}

int flush_log_msg() { return ::fsync(log_fd); }

void dprint(int level, const char* format, ...) {
  if (level < threshold) return;
  const int saved_errno = errno;
  bounded_text<max_message> out;
  va_list args;
  va_start(args, format);
  out.vformat(format, args);
  va_end(args);
  write_line(out.view());
  errno = saved_errno;
}

void dlog(int level, const char* function, const char* file, int line, const char* format, ...) {
  if (level < threshold) return;
  const int saved_errno = errno;
  va_list args;
  va_start(args, format);
  vlog_line(function, file, line, format, args);
  va_end(args);
  errno = saved_errno;
}

void debug_log(int level, const char* function, const char* file, int line, const char* format,
               ...) {
  if (level < threshold) return;
  const int saved_errno = errno;
  va_list args;
  va_start(args, format);
  vlog_line(function, file, line, format, args);  // the C library reads "%m" from errno
  va_end(args);
  errno = saved_errno;
}

void logsyserr(int level, const char* function, const char* file, int line) {
  if (level < threshold) return;
  const int saved_errno = errno;
  bounded_text<max_message> out;
  out.format("  SYSERROR: %s(): %s: %d: %s\n", function, file, line, std::strerror(saved_errno));
  write_line(out.view());
  errno = saved_errno;
}

void logfail(int level, const char* function, const char* file, int line) {
  if (level < threshold) return;
  const int saved_errno = errno;
  bounded_text<max_message> out;
  out.format("  FAILED: %s(): %s: %d\n", function, file, line);
  write_line(out.view());
  errno = saved_errno;
}

void checkpoint(int level, const char* function, const char* file, int line) {
  if (level < threshold) return;
  const int saved_errno = errno;
  bounded_text<max_message> out;
  out.format("  CHECKPOINT: %s(): %s: %d\n", function, file, line);
  write_line(out.view());
  errno = saved_errno;
}

void log_function_enter(const void* fn) {
  // A full stack keeps its oldest entries: they say how the program got where it is.
  if (call_stack.count < max_logged_calls) call_stack.fns[call_stack.count++] = fn;
}

void log_function_exit(const void* fn) {
  if (call_stack.count > 0 && call_stack.fns[call_stack.count - 1] == fn) --call_stack.count;
}

int debug_dump_logged_call_stack() {
  int result = std::fprintf(stderr, "Logged Call Stack\n");
  for (int number = 0; call_stack.count > 0; ++number) {
    const void* fn = call_stack.fns[--call_stack.count];
    result = std::fprintf(stderr, "\t%d: %s[%p]\n", number, "???", fn);
  }
  return result;
}

}  // namespace framework
