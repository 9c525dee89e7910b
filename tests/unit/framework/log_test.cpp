/*
 * Checks the exact text the logging calls write, the sizes at which long text is cut, the logged
 * call stack and the crash report. The fixture sends log output to one file per process, and a
 * test logs first and then calls added() to get the bytes written since the last call. The read
 * position and the debug level outlive a test, so a level left too high would hide lines that a
 * later test expects.
 */
#include "framework/log.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "framework/crash.h"

namespace framework {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every log line of these tests goes to one file; each test reads what it added.
class Log : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = std::filesystem::temp_directory_path() /
            ("framework_log_test." + std::to_string(::getpid()));
    ASSERT_EQ(set_log_file(path_.string()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove(path_); }
  // Reads the whole file again and returns what lies past seen_, then moves seen_ to the end. This
  // relies on a file that only grows: if it became shorter than seen_, substr would throw. A test
  // that logs without calling this leaves its text to the next one.
  std::string added() {
    const std::string all = read_file(path_);
    const std::string fresh = all.substr(seen_);
    seen_ = all.size();
    return fresh;
  }
  static inline std::filesystem::path path_;
  static inline std::size_t seen_ = 0;
};

TEST_F(Log, FormsAndThresholdAndErrno) {
  // A known errno gives logsyserr and %m a fixed text; the check after the calls shows that
  // logging leaves errno as it was.
  errno = ENOENT;
  dlog(0, "fn", "a.cpp", 7, "x=%d", 5);
  logsyserr(0, "fn", "a.cpp", 8);
  logfail(0, "fn", "a.cpp", 9);
  checkpoint(0, "fn", "a.cpp", 10);
  debug_log(log_syserror, "fn", "a.cpp", 11, "SYS ERROR: %m");
  dprint(0, "plain %s", "text");
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(added(),
            "  fn(): a.cpp: 7: x=5\n"
            "  SYSERROR: fn(): a.cpp: 8: No such file or directory\n"
            "  FAILED: fn(): a.cpp: 9\n"
            "  CHECKPOINT: fn(): a.cpp: 10\n"
            "  fn(): a.cpp: 11: SYS ERROR: No such file or directory\n"
            "plain text");
  EXPECT_EQ(set_debug_level(3), 3);
  // Passing 0 only asks for the level: it returns 3 and leaves 3 in force, so level 2 is hidden
  // below and level 3 is written.
  EXPECT_EQ(set_debug_level(0), 3);
  dlog(2, "fn", "a.cpp", 1, "hidden");
  dlog(3, "fn", "a.cpp", 1, "shown");
  EXPECT_EQ(added(), "  fn(): a.cpp: 1: shown\n");
  EXPECT_EQ(set_debug_level(1), 1);
}

TEST_F(Log, CutsLongMessagesAndLines) {
  const std::string long_text(300, 'm');
  // The message alone is cut to 254 characters; the prefix and the line end come on top of that.
  dlog(4, "fn", "a.cpp", 1, "%s", long_text.c_str());
  EXPECT_EQ(added(), "  fn(): a.cpp: 1: " + std::string(254, 'm') + "\n");
  const std::string long_file(100, 'f');
  dlog(4, "fn", long_file.c_str(), 1, "%s", long_text.c_str());
  const std::string line = added();
  // The prefix takes 8 + 100 + 5 = 113 characters, so with 254 of message the line would pass the
  // limit. It is cut to 298 including its line end, which leaves 184 of the message.
  EXPECT_EQ(line.size(), 298u);
  EXPECT_EQ(line.substr(0, 8 + 100), "  fn(): " + long_file);
}

TEST_F(Log, ACutLineKeepsItsLineEnd) {
  // Each form is made longer than its buffer; the next line must still start on its own.
  const std::string name(300, 'f');
  const std::string text(300, 't');
  const char* const fn = name.c_str();
  // The sizes include the line end: dprint gets 300 letters and a line end, and keeps 253 letters
  // and the line end.
  const struct {
    const char* form;
    std::function<void()> log;
    std::size_t size;
  } cases[] = {
      {"dlog", [&] { dlog(4, fn, "a.cpp", 1, "%s", text.c_str()); }, 298},
      {"debug_log", [&] { debug_log(4, "fn", fn, 1, "%s", text.c_str()); }, 298},
      {"logsyserr", [&] { logsyserr(4, fn, "a.cpp", 1); }, 254},
      {"logfail", [&] { logfail(4, fn, "a.cpp", 1); }, 254},
      {"checkpoint", [&] { checkpoint(4, fn, "a.cpp", 1); }, 254},
      {"dprint", [&] { dprint(4, "%s\n", text.c_str()); }, 254},
  };
  for (const auto& c : cases) {
    c.log();
    const std::string line = added();
    EXPECT_EQ(line.size(), c.size) << c.form;
    EXPECT_TRUE(line.ends_with('\n')) << c.form;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << c.form;
  }
  // A text that never had a line end gains none when it is cut.
  dprint(4, "%s", text.c_str());
  EXPECT_EQ(added(), std::string(254, 't'));
}

TEST(LoggedCallStack, PopsOnlyTheTop) {
  int a = 0, b = 0;
  log_function_enter(&a);
  log_function_enter(&b);
  log_function_exit(&a);  // not on top: nothing happens
  // Capturing starts after the enter and exit calls, so only the dump is compared. It lists the
  // newest entry first, hence b before a.
  testing::internal::CaptureStderr();
  debug_dump_logged_call_stack();
  const std::string dump = testing::internal::GetCapturedStderr();
  std::ostringstream expected;
  expected << "Logged Call Stack\n\t0: ???[" << static_cast<const void*>(&b) << "]\n\t1: ???["
           << static_cast<const void*>(&a) << "]\n";
  EXPECT_EQ(dump, expected.str());
}

TEST(CrashReport, NumbersLinesAndWritesWholeAddresses) {
  std::uintptr_t returns[12];
  // The fault address takes #0, so returns[i] is printed as #(i + 1): the last one, 0x100b, is
  // #12. A heading and 13 numbered lines make the 14 line ends.
  for (std::size_t i = 0; i < 12; ++i) returns[i] = 0x1000 + i;
  char out[1024];
  const std::size_t n = format_crash_report(SIGSEGV, std::uintptr_t(0xdeadbeef), returns, out);
  const std::string report(out, n);
  // Addresses are padded to two hex digits per byte: 8 zeros stand before deadbeef with 64-bit
  // pointers, none with 32-bit ones.
  const std::string zeros(sizeof(std::uintptr_t) * 2 - 8, '0');
  EXPECT_TRUE(report.starts_with("sighandler: Sigment fault\n#0: 0x" + zeros + "deadbeef\n#1: 0x"))
      << report;
  EXPECT_NE(report.find("\n#12: 0x" + zeros + "0000100b\n"), std::string::npos) << report;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 14);

  // The report is written before the string is built, because arguments are evaluated before the
  // constructor runs.
  EXPECT_EQ(std::string(out, format_crash_report(SIGABRT, 1, {}, out)),
            "sighandler: Aborted\n#0: 0x" + zeros + "00000001\n");
  // Only a 64-bit address can show that the upper half is not lost.
  if (sizeof(std::uintptr_t) == 8) {
    const std::size_t m =
        format_crash_report(SIGBUS, std::uintptr_t(0x7f1234567890abcdULL), {}, out);
    EXPECT_EQ(std::string(out, m), "sighandler: Bus error\n#0: 0x7f1234567890abcd\n");
  }
}

}  // namespace
}  // namespace framework
