// The framework's log: one write() per line, above a level threshold, to standard error or a log
// file. Formats are always literals: a setting or received text goes in through "%s".
#pragma once

#include <string_view>

#define FRAMEWORK_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace framework {

// Sets the threshold when level > 0; returns the threshold in force. Lines at or above it are
// written (every line while it is 0).
int set_debug_level(int level);

// Opens the file (0600, truncated) as the log; 0, or -1 and the log stays where it was.
int set_log_file(std::string_view path);

int flush_log_msg();

// The formatted text as it is, cut to 254 characters.
void dprint(int level, const char* format, ...) FRAMEWORK_PRINTF(2, 3);
// "  function(): file: line: message\n"; message cut to 254 and the line to 298 characters.
void dlog(int level, const char* function, const char* file, int line, const char* format, ...)
    FRAMEWORK_PRINTF(5, 6);
// "  SYSERROR: function(): file: line: strerror(errno)\n".
void logsyserr(int level, const char* function, const char* file, int line);
void logfail(int level, const char* function, const char* file, int line);
void checkpoint(int level, const char* function, const char* file, int line);
// The dlog line; "%m" in the format is the text of errno. Keeps errno.
void debug_log(int level, const char* function, const char* file, int line, const char* format, ...)
    FRAMEWORK_PRINTF(5, 6);

#define DEBUG_LOG(level, ...) \
  ::framework::debug_log((level), __func__, __FILE__, __LINE__, __VA_ARGS__)

// Levels of debug_log.
constexpr int log_syserror = 1;    // "SYS ERROR: %m"
constexpr int log_failed = 2;      // "FAILED"
constexpr int log_checkpoint = 3;  // "CHECK POINT"
constexpr int log_message = 4;

// A call stack that a program records itself, for a dump when it goes wrong.
void log_function_enter(const void* fn);
// Pops only when fn is on top.
void log_function_exit(const void* fn);
int debug_dump_logged_call_stack();

}  // namespace framework
