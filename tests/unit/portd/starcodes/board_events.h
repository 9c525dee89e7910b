// Listens on ROOT/board.sock like the simulated board, answers "ok" to every system act and keeps
// the lines, so that tests see the reboots and programs that portd asks for.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace portd::testing {

class board_events {
 public:
  explicit board_events(const std::filesystem::path& root)
      : listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const auto address = platform::unix_address((root / "board.sock").string());
    if (!address ||
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) <
            0 ||
        ::listen(listener_.get(), 8) < 0)
      failed_ = true;
    server_ = std::thread([this] { serve(); });
  }
  ~board_events() {
    done_ = true;
    server_.join();
  }
  bool listening() const { return !failed_; }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void serve() {
    while (!done_) {
      pollfd ready{listener_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) continue;
      const platform::unique_fd client(::accept(listener_.get(), nullptr, nullptr));
      std::string line;
      char chunk[256];
      while (!line.ends_with('\n')) {
        const ssize_t got = ::read(client.get(), chunk, sizeof chunk);
        if (got <= 0) break;
        line.append(chunk, static_cast<std::size_t>(got));
      }
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line.substr(0, line.find('\n')));
      }
      ::send(client.get(), "ok\n", 3, MSG_NOSIGNAL);
    }
  }

  platform::unique_fd listener_;
  bool failed_ = false;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread server_;
};

}  // namespace portd::testing
