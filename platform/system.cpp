// The acts that reach beyond the programs, done on the device and reported when hosted.
#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/board_link.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/store.h"

extern char** environ;

namespace platform {
namespace {

constexpr std::string_view reboot_program = "/sbin/reboot";
constexpr std::string_view watchdog_device = "/dev/watchdog";
constexpr char watchdog_kick_byte = 1;
// A command line or environment longer than this is not one of ours to judge.
constexpr std::size_t proc_read_limit = 64 * 1024;

bool one_line(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

int spawn(const std::string& path, std::span<const std::string> argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  // posix_spawn reports a failed exec to the caller instead of leaving a child that exits.
  const int failed = ::posix_spawn(&child, path.c_str(), nullptr, nullptr, args.data(), environ);
  if (failed != 0) {
    errno = failed;
    return -1;
  }
  return 0;
}

std::string_view program_name(std::string_view cmdline) {
  const std::string_view first = cmdline.substr(0, cmdline.find('\0'));
  const auto slash = first.rfind('/');
  return slash == std::string_view::npos ? first : first.substr(slash + 1);
}

// Hosted runs share the host's process table: only processes of our own root are ours.
bool in_our_root(const std::string& pid) {
  const auto environment = read_file("/proc/" + pid + "/environ", proc_read_limit);
  if (!environment) return false;
  const std::string wanted = "GATEWAY_ROOT=" + gateway_root();
  std::string_view rest = *environment;
  while (!rest.empty()) {
    std::string_view entry = rest.substr(0, rest.find('\0'));
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
    if (!entry.starts_with("GATEWAY_ROOT=")) continue;
    // The same root however many closing slashes it was written with.
    while (entry.size() > wanted.size() && entry.ends_with('/')) entry.remove_suffix(1);
    return entry == wanted;
  }
  return false;
}

struct dir_closer {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

int reboot_device() {
  if (hosted()) return report_to_board("reboot");
  const std::string argv[] = {"reboot"};
  return spawn(std::string(reboot_program), argv);
}

int start_program(std::string_view path, std::span<const std::string> argv) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (!hosted()) return spawn(std::string(path), argv);
  std::string what = "exec " + std::string(path);
  for (const auto& a : argv.subspan(1)) {
    if (!one_line(a)) {
      errno = EINVAL;
      return -1;
    }
    what += ' ';
    what += a;
  }
  return report_to_board(what);
}

int set_system_time(std::chrono::seconds since_epoch) {
  if (hosted()) return report_to_board("settime " + std::to_string(since_epoch.count()));
  const timeval now{static_cast<time_t>(since_epoch.count()), 0};
  return ::settimeofday(&now, nullptr);
}

int set_time_zone(std::string_view tz) {
  if (tz.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  if (::setenv("TZ", std::string(tz).c_str(), 1) < 0) return -1;
  ::tzset();
  return 0;
}

int set_realtime_priority(int priority) {
  // A workstation's tests must not be able to starve it.
  if (hosted()) return 0;
  const sched_param param{priority};
  return ::sched_setscheduler(0, SCHED_RR, &param);
}

int signal_by_name(std::string_view name, int sig) {
  const std::unique_ptr<DIR, dir_closer> proc(::opendir("/proc"));
  if (!proc) return -1;
  const std::string self = std::to_string(::getpid());
  int signalled = 0;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid == self) continue;
    const auto cmdline = read_file("/proc/" + pid + "/cmdline", proc_read_limit);
    if (!cmdline || program_name(*cmdline) != name) continue;
    if (hosted() && !in_our_root(pid)) continue;
    pid_t id = 0;
    const auto [end, failed] = std::from_chars(pid.data(), pid.data() + pid.size(), id);
    if (failed != std::errc{} || end != pid.data() + pid.size()) continue;
    if (::kill(id, sig) == 0) ++signalled;
  }
  return signalled;
}

std::optional<watchdog> watchdog::open() {
  if (hosted()) {
    if (report_to_board("watchdog") < 0) return std::nullopt;
    return watchdog(unique_fd{});
  }
  unique_fd fd(::open(std::string(watchdog_device).c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return watchdog(std::move(fd));
}

int watchdog::kick() {
  // Hosted there is nothing that would reset the host.
  if (!fd_) return 0;
  return write_all(fd_.get(), std::string_view(&watchdog_kick_byte, 1));
}

int syscfg_apply() {
  if (hosted()) return report_to_board("apply");
  // Every program of the gateway reads the store live, so none holds a copy to refresh.
  return 0;
}

}  // namespace platform
