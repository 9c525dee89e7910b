// The agent's logs, on standard error, one line per call. The debug log is headed by the source
// file, line and function, and is written while the debug switch is on; notices tell the
// operator what went wrong (a server that cannot be reached, a registration refused) and are
// written whatever the switch says. Formats are always literals: a setting or a received text
// goes in through "%s".
#pragma once

#define SIPUA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace sipua {

void debug_log(const char* file, int line, const char* function, const char* format, ...)
    SIPUA_PRINTF(4, 5);
void notice(const char* format, ...) SIPUA_PRINTF(1, 2);

}  // namespace sipua

#define SIPUA_DEBUG(...) ::sipua::debug_log(__FILE__, __LINE__, __func__, __VA_ARGS__)
