// The crash handler: on a fatal signal it writes the signal and the interrupted code's call stack
// to standard error, then lets the signal end the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace framework {

// Installs the handler for SIGILL, SIGSEGV, SIGABRT and SIGBUS.
void signal_handler_init();

// Most lines of a report: "#0" with the program counter and 19 return addresses.
constexpr int crash_max_returns = 19;

// Writes the report into out without allocating or locking (the handler runs in signal
// context): "sighandler: TEXT\n", then "#0: 0x..." for the program counter and a line per return
// address. Addresses are written whole, with 8 hexadecimal digits at least and 16 on a 64-bit
// machine. Returns the length written; a report that does not fit is cut.
std::size_t format_crash_report(int sig, std::uintptr_t pc, std::span<const std::uintptr_t> returns,
                                std::span<char> out);

}  // namespace framework
