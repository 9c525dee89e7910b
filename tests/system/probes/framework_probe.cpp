// A small program on the framework for the system tests: prints its options, echoes datagrams on
// a Unix socket, ticks a timer, runs a deferred task, and crashes on request.
#include <link.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/app.h"
#include "framework/log.h"
#include "framework/timer.h"
#include "platform/unique_fd.h"

namespace {

using namespace framework;

// Five of these are printed by main under their names; "socket" and "crash" steer the run instead.
constexpr app_option options[] = {
    {"name", 'N', "PROBE_NAME", opt_string, "a text"},
    {"count", 'n', "PROBE_COUNT", opt_integer, "a number"},
    {"items", 'i', "PROBE_ITEMS", opt_string_list, "a list"},
    {"flag", 'f', "", opt_switch, "a switch"},
    {"secret", 's', "PROBE_SECRET", opt_string | opt_secret, "a password"},
    {"socket", 'S', "", opt_string, "path of the echo socket"},
    {"crash", 0, "", opt_switch, "crash at once"},
    {},
};

int ticks = 0;

void on_tick(void*) { std::printf("tick %d\n", ++ticks); }
void on_task(void*) { std::printf("task ran\n"); }
void on_quit(void*) { std::printf("quit handler\n"); }

// Three functions kept out of line, so that a backtrace of the crash has a frame for each of them.
[[gnu::noinline]] void crash_inner() {
  // A low address that no page maps: a true SIGSEGV, which the sanitizers do not catch first.
  volatile std::uintptr_t nowhere = 16;
  *reinterpret_cast<volatile int*>(nowhere) = 1;
}
[[gnu::noinline]] void crash_middle() {
  crash_inner();
  // Work after the call keeps it from becoming a tail jump, which would drop this frame from the
  // stack.
  asm volatile("");
}
[[gnu::noinline]] void crash_outer() {
  crash_middle();
  asm volatile("");
}

void on_datagram(void*, int, int fd) {
  char buffer[512];
  sockaddr_un from{};
  socklen_t from_size = sizeof from;
  const ssize_t n =
      recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
  // An empty datagram is ignored just like a failed read.
  if (n <= 0) return;
  const std::string_view text(buffer, std::size_t(n));
  // The whole datagram must match: "crash" with a newline after it is echoed.
  if (text == "crash") crash_outer();
  // The reply goes to the address recvfrom filled in, so a sender gets it only if its own socket
  // is bound.
  sendto(fd, buffer, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&from), from_size);
  dlog(0, __func__, __FILE__, __LINE__, "echoed %zd bytes", n);
}

int print_base(dl_phdr_info* info, std::size_t, void*) {
  // Subtracting this load base from a run-time address gives the address in the program's symbol
  // table.
  std::printf("base 0x%lx\n", static_cast<unsigned long>(info->dlpi_addr));
  return 1;  // the first entry is the program itself
}

}  // namespace

int main(int argc, char** argv) {
  // Into a pipe stdout would be fully buffered, and lines already printed would be lost in a
  // crash.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  app_init(argc, argv, options, "framework_probe");
  dl_iterate_phdr(print_base, nullptr);
  for (const char* name : {"name", "count", "items", "flag", "secret"}) {
    const auto value = app_getopt(name);
    std::printf("option %s=%s\n", name, value ? std::string(*value).c_str() : "(none)");
  }
  std::printf("argv");
  // Printed after app_init, so this shows the array as that call left it.
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  if (app_opt_isset("crash") || app_getopt("crash")) crash_outer();

  platform::unique_fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Declared after sock and outside the if: it lasts through app_run and is destroyed before the
  // descriptor closes.
  sock_watch watch;
  if (const auto path = app_getopt("socket")) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Keeps room for the ending zero: with the 108 bytes Linux gives sun_path, 107 characters pass
    // and 108 exit with 2.
    if (path->size() >= sizeof address.sun_path) return 2;
    std::memcpy(address.sun_path, path->data(), path->size());
    // Fails if the path already exists, even as a socket file left by an earlier run.
    if (bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;
    watch = sock_watch(sock.get(), POLLIN, nullptr, on_datagram);
  }
  auto tick = _create_timer(50, nullptr, on_tick, "probe tick");
  start_timer(*tick, -1);
  schedule_task(nullptr, on_task, 16);
  app_on_quit(nullptr, on_quit);
  // Printed once the socket is bound, so whoever waits for this line can send at once.
  std::printf("ready\n");
  const int code = app_run();
  std::printf("exit %d\n", code);
  return code;
}
