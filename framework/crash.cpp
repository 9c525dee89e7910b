/*
 * Installs one handler for the fatal signals, which reads the interrupted registers, walks the
 * stack from them, formats a report into a stack buffer and writes it out in one call. The
 * formatting goes through report_writer, which uses neither heap nor stdio, because the
 * interrupted code may have been in the middle of either. The signal is then raised again under
 * its default action, so the process still ends by it.
 */
#include "framework/crash.h"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <string_view>

#include "common/btrace.h"

namespace framework {

namespace {

constexpr int fatal_signals[] = {SIGILL, SIGSEGV, SIGABRT, SIGBUS};
constexpr int address_digits = sizeof(std::uintptr_t) * 2 < 8 ? 8 : sizeof(std::uintptr_t) * 2;

std::string_view signal_text(int sig) {
  switch (sig) {
    case SIGILL:
      return "Illegal instruction\n";
    case SIGABRT:
      return "Aborted\n";
    case SIGBUS:
      return "Bus error\n";
    case SIGSEGV:
      return "Sigment fault\n";
    default:
      return "Unknown signal\n";
  }
}

class report_writer {
 public:
  explicit report_writer(std::span<char> out) : out_(out) {}

  void text(std::string_view s) {
    for (char c : s) put(c);
  }
  void decimal(unsigned n) {
    // Ten digits hold the largest 32-bit value, 4294967295. They come out lowest first, hence the
    // reversed output.
    std::array<char, 10> digits{};
    int count = 0;
    do {
      digits[count++] = char('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0) put(digits[--count]);
  }
  void hex(std::uintptr_t n) {
    // With 16 digits the shift runs from 60 down to 0, so leading zeros are kept.
    for (int shift = (address_digits - 1) * 4; shift >= 0; shift -= 4)
      put("0123456789abcdef"[(n >> shift) & 0xf]);
  }
  std::size_t size() const { return size_; }

 private:
  void put(char c) {
    // What does not fit is dropped, and size_ never passes the end of out_.
    if (size_ < out_.size()) out_[size_++] = c;
  }
  std::span<char> out_;
  std::size_t size_ = 0;
};

struct interrupted_code {
  std::uintptr_t pc = 0, fp = 0, sp = 0;
};

interrupted_code registers_of(const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  interrupted_code regs;
#if defined(__x86_64__)
  regs.pc = std::uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
  regs.fp = std::uintptr_t(uc->uc_mcontext.gregs[REG_RBP]);
  regs.sp = std::uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__arm__)
  regs.pc = uc->uc_mcontext.arm_pc;
  regs.fp = uc->uc_mcontext.arm_fp;
  regs.sp = uc->uc_mcontext.arm_sp;
#else
#error "the crash handler knows no registers of this machine"
#endif
  return regs;
}

void on_fatal_signal(int sig, siginfo_t*, void* context) {
  // Must come before the kill below, which would otherwise enter this handler again instead of
  // ending the process.
  signal(sig, SIG_DFL);
  const interrupted_code regs = registers_of(context);
  std::array<std::uintptr_t, crash_max_returns> returns{};
  const int n = common::btrace_from(regs.fp, regs.sp, returns);
  // Large enough for a full 64-bit report: 32 bytes of heading at most, then ten lines of 23 and
  // ten of 24, 502 in all.
  std::array<char, 1024> report;
  const std::size_t size = format_crash_report(
      sig, regs.pc, std::span(returns).first(n > 0 ? std::size_t(n) : 0), report);
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, report.data(), size);
  // The signal is blocked while its handler runs, so this one stays pending and takes effect on
  // return.
  kill(getpid(), sig);
}

}  // namespace

std::size_t format_crash_report(int sig, std::uintptr_t pc, std::span<const std::uintptr_t> returns,
                                std::span<char> out) {
  report_writer w(out);
  w.text("sighandler: ");
  w.text(signal_text(sig));
  unsigned number = 0;
  auto line = [&](std::uintptr_t address) {
    w.text("#");
    w.decimal(number++);
    w.text(": 0x");
    w.hex(address);
    w.text("\n");
  };
  line(pc);
  for (std::size_t i = 0; i < returns.size() && i < std::size_t(crash_max_returns); ++i)
    line(returns[i]);
  return w.size();
}

void signal_handler_init() {
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : fatal_signals) sigaction(sig, &action, nullptr);
}

}  // namespace framework
