// The agent's debug log: one line per call on standard error while the debug switch is on,
// headed by the source file, line and function. Formats are always literals: a setting or a
// received text goes in through "%s".
#pragma once

#define SIPUA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace sipua {

void debug_log(const char* file, int line, const char* function, const char* format, ...)
    SIPUA_PRINTF(4, 5);

}  // namespace sipua

#define SIPUA_DEBUG(...) ::sipua::debug_log(__FILE__, __LINE__, __func__, __VA_ARGS__)
