// Runs one role of group call forwarding (member or server) over a GSM line that stands in for
// the GSM port, so that a test can form a group of gateways. The store of GATEWAY_ROOT holds the
// group settings of line 1. On standard input "busy" and "free" change the line's use state, as
// a call on the GSM port would, and send a keepalive; on standard output every forwarding that
// the role asks of the line appears as "forward REG NUMBER" or "forward UNREG NUMBER".
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "portd/group/group_cli.h"
#include "portd/group/group_svr.h"

namespace {

struct probe_line : portd::group_line {
  int state = 0;
  int line_id() const override { return 0; }
  int use_state() const override { return state; }
  bool module_ready() const override { return true; }
  int forward_reason() const override { return 0; }
  void set_call_forward(int, int mode, std::string_view number) override {
    std::printf("forward %s %.*s\n", mode == portd::forward_register ? "REG" : "UNREG",
                static_cast<int>(number.size()), number.data());
    std::fflush(stdout);
  }
};

probe_line line;
std::unique_ptr<portd::group_cli> member;
std::unique_ptr<portd::group_svr> server;

void on_input(void*, int, int fd) {
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    framework::app_quit(0);
    return;
  }
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  if (text.starts_with("busy")) line.state = 1;
  if (text.starts_with("free")) line.state = 0;
  portd::keepAlive(member.get());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: portd_group_probe member|server\n", stderr);
    return 2;
  }
  framework::app_init(1, argv, {}, "portd_group_probe");
  const std::string_view role = argv[1];
  if (role == "member")
    member = portd::cli_create(line);
  else
    server = portd::svr_create(line);
  if (!member && !server) {
    std::fputs("no group role\n", stderr);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  framework::sock_watch input(STDIN_FILENO, POLLIN, nullptr, on_input);
  const int code = framework::app_run();
  member.reset();
  server.reset();
  return code & 0xff;
}
