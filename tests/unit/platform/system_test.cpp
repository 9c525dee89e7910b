/*
 * Checks the acts on the system as they run on a host, where each is sent as one line to a board's
 * socket under the root and succeeds or fails by the answer. A fake board serves that socket from
 * a thread, and copies of a sleeping program stand in for the daemons that signal_by_name looks
 * for. Roots and fake boards are made anew for each case, since a board serves a single client.
 */
#include "platform/system.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "platform/store.h"
#include "platform/unique_fd.h"
#include "tests/unit/platform/temp_root.h"

namespace platform {
namespace {

// Listens on ROOT/board.sock like the simulated board, takes one client's line and answers it.
class fake_board {
 public:
  // The socket listens before the constructor returns, so a client may connect at once, even if
  // the thread has not yet run.
  explicit fake_board(const testing::temp_root& root, std::string reply = "ok\n")
      : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto address = unix_address((root.path() / "board.sock").string());
    EXPECT_TRUE(address);
    EXPECT_EQ(
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)),
        0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    server_ = std::thread([this, reply] { serve(reply); });
  }
  // A std::thread destroyed while joinable ends the program, so it must be joined here.
  ~fake_board() { server_.join(); }

  // The line received, once the client has been served.
  std::string line() {
    // Joining first makes sure that the server thread no longer writes line_. The empty thread put
    // in its place gives the destructor something to join, as a second join on the same one would
    // throw.
    server_.join();
    server_ = std::thread([] {});
    return line_;
  }

 private:
  void serve(const std::string& reply) {
    pollfd ready{listener_.get(), POLLIN, 0};
    // The limit of three seconds lets the thread end, and so the join return, when no client ever
    // comes.
    if (::poll(&ready, 1, 3000) != 1) return;
    const unique_fd client(::accept(listener_.get(), nullptr, nullptr));
    std::array<char, 256> chunk;
    // A stream may deliver the line in pieces, so reading goes on until the newline has come.
    // Returning early closes the client, which sees a hang-up.
    while (!line_.ends_with('\n')) {
      const ssize_t got = ::read(client.get(), chunk.data(), chunk.size());
      if (got <= 0) return;
      line_.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  unique_fd listener_;
  std::string line_;
  std::thread server_;
};

int start_web() {
  // The first word is the program's own name; the line sent to the board has the full path in its
  // place.
  const std::string argv[] = {"ovra-web", "1.2.3.4:80"};
  return start_program("/usr/bin/ovra-web", argv);
}

int open_watchdog() { return watchdog::open() ? 0 : -1; }

// One list serves both directions: with a board each act gives 0 and sends its line, and without
// one each gives -1.
const struct {
  const char* name;
  std::function<int()> act;
  std::string_view line;
} hosted_acts[] = {
    {"reboot", reboot_device, "system reboot\n"},
    {"apply", syscfg_apply, "system apply\n"},
    {"settime", [] { return set_system_time(std::chrono::seconds(1700000000)); },
     "system settime 1700000000\n"},
    {"exec", start_web, "system exec /usr/bin/ovra-web 1.2.3.4:80\n"},
    {"watchdog", open_watchdog, "system watchdog\n"},
};

TEST(HostedSystem, ReportsEachActToTheBoard) {
  for (const auto& c : hosted_acts) {
    const testing::temp_root root;
    fake_board board(root);
    EXPECT_EQ(c.act(), 0) << c.name;
    EXPECT_EQ(board.line(), c.line) << c.name;
  }
}

TEST(HostedSystem, FailsWithoutABoard) {
  const testing::temp_root root;
  for (const auto& c : hosted_acts) EXPECT_EQ(c.act(), -1) << c.name;
}

// Lines that are neither "ok" nor an error are events and are skipped, even one that looks like
// the request itself.
TEST(HostedSystem, WaitsPastEventsForTheAnswer) {
  const struct {
    std::string reply;
    int result;
  } cases[] = {
      {"system reboot\nok\n", 0},
      {"gpio 5 1\nerror busy\n", -1},
      {"system reboot\n", -1},  // the board hangs up without an answer
  };
  for (const auto& c : cases) {
    const testing::temp_root root;
    fake_board board(root, c.reply);
    EXPECT_EQ(reboot_device(), c.result) << c.reply;
  }
}

TEST(HostedSystem, AnArgumentCannotAddALine) {
  const testing::temp_root root;
  fake_board board(root);
  const std::string argv[] = {"ovra-telnet", "1.2.3.4\nsystem reboot"};
  // The newline would start a second request, so the call must fail before it connects. The reboot
  // after it proves this: the board takes one client only, and that client's line is the reboot.
  EXPECT_EQ(start_program("/usr/bin/ovra-telnet", argv), -1);
  EXPECT_EQ(reboot_device(), 0);  // the board's one client
  EXPECT_EQ(board.line(), "system reboot\n");
}

// On a host the request reports success but leaves the scheduling policy as it was.
TEST(HostedSystem, RealTimeIsNotAskedFor) {
  const testing::temp_root root;
  EXPECT_EQ(set_realtime_priority(voice_realtime_priority), 0);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// A sleeping copy of /bin/sleep, so that its name is ours alone.
class sleeper {
 public:
  sleeper(const std::string& path, const std::string& argv0, const std::string& root) {
    // This is the child's whole environment, so the root given here is the only one it can be
    // matched by.
    const std::string env_root = "GATEWAY_ROOT=" + root;
    const std::string seconds = "30";
    char* argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>(seconds.c_str()), nullptr};
    char* envp[] = {const_cast<char*>(env_root.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp), 0);
  }
  ~sleeper() {
    // The child must be both killed and waited for, or it would sleep on or remain as a zombie.
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    ended();
  }
  // The signal that ended it, or 0 while it runs on.
  int ended(bool wait = true) {
    if (pid_ <= 0) return signal_;
    int status = 0;
    if (::waitpid(pid_, &status, wait ? 0 : WNOHANG) != pid_) return 0;
    // Once the child is reaped its number may go to another process, so it is forgotten here and
    // not signalled again; later calls return the stored result.
    pid_ = 0;
    signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    return signal_;
  }

 private:
  pid_t pid_ = 0;
  int signal_ = 0;
};

TEST(SignalByName, HostedReachesOnlyOurRoot) {
  const testing::temp_root root;
  const std::string program = (root.path() / "voxd").string();
  std::filesystem::copy_file("/bin/sleep", program);
  // The two roots test the comparison: a slash at the end must make no difference, and a longer
  // name that merely starts with ours must not match.
  sleeper ours(program, program, root.path().string() + "/");
  sleeper theirs(program, "voxd", root.path().string() + "-other");

  EXPECT_EQ(signal_by_name("voxd", SIGTERM), 1);
  EXPECT_EQ(ours.ended(), SIGTERM);
  // Asks without waiting, as the other sleeper should still be running.
  EXPECT_EQ(theirs.ended(false), 0);
}

TEST(SignalByName, OnTheDeviceMatchesFullPathAndBareName) {
  const testing::temp_root root;
  // Without a root the search covers the whole machine, so the process number keeps the name from
  // matching anything else there.
  const std::string name = "gwsleep" + std::to_string(::getpid());
  const std::string program = (root.path() / name).string();
  std::filesystem::copy_file("/bin/sleep", program);
  ::unsetenv("GATEWAY_ROOT");
  reload_gateway_root();
  sleeper by_path(program, program, "");
  sleeper by_name(program, name, "");

  EXPECT_EQ(signal_by_name(name, SIGTERM), 2);
  EXPECT_EQ(by_path.ended(), SIGTERM);
  EXPECT_EQ(by_name.ended(), SIGTERM);
  EXPECT_EQ(signal_by_name(name.substr(1), SIGTERM), 0);
}

}  // namespace
}  // namespace platform
