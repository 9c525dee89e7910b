// Reports a system act to the simulated board.
#include "platform/board_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr std::string_view board_socket = "/board.sock";

// The board sends its events to every client, so lines other than the answer may come first.
enum class answer { ok, error, none };

answer classify(std::string_view line) {
  if (line == "ok") return answer::ok;
  if (line == "error" || line.starts_with("error ")) return answer::error;
  return answer::none;
}

answer await_answer(int fd) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + board_answer_timeout;
  std::string pending;
  std::array<char, 512> chunk;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string_view line(pending.data(), end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      const answer a = classify(line);
      if (a != answer::none) return a;
      pending.erase(0, end + 1);
    }
  }
  return answer::none;
}

}  // namespace

int report_to_board(std::string_view what) {
  if (what.find_first_of("\r\n") != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  const auto address = unix_address(gateway_root() + std::string(board_socket));
  if (!address) {
    errno = ENAMETOOLONG;
    return -1;
  }
  const unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) < 0)
    return -1;
  const std::string line = "system " + std::string(what) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    // A board that vanishes must cost us an error, not the program.
    const ssize_t put = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return -1;
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  switch (await_answer(fd.get())) {
    case answer::ok:
      return 0;
    case answer::error:
      errno = EIO;
      return -1;
    case answer::none:
      break;
  }
  errno = ETIMEDOUT;
  return -1;
}

}  // namespace platform
