// A stand-in for the board's voice DSP lines: it listens where the device layer looks for
// "/dev/qvdsp%d", answers requests from a small script and hands the test the data end of each
// open, so a test sees the frames the device writes and feeds it frames of its own.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "platform/unique_fd.h"

namespace voxd::testing {

class fake_dsp {
 public:
  fake_dsp(const std::filesystem::path& root, int lines, std::string identifier = "140",
           std::uint32_t capability = 0)
      : identifier_(std::move(identifier)), capability_(capability) {
    std::filesystem::create_directories(root / "dev");
    for (int i = 0; i < lines; ++i) {
      const std::string path = (root / "dev" / ("qvdsp" + std::to_string(i))).string();
      ::unlink(path.c_str());  // left by an earlier fake
      platform::unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
      ::listen(fd.get(), 8);
      listeners_.push_back({std::move(fd), i});
    }
    ::pipe(wake_);
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_dsp() {
    stop_ = true;
    ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  fake_dsp(const fake_dsp&) = delete;
  fake_dsp& operator=(const fake_dsp&) = delete;

  // Answers every later request of that code with -error.
  void fail(std::uint32_t code, int error) {
    std::lock_guard lock(mutex_);
    failures_[code] = error;
  }
  // The requests seen so far, as (code, first word of the argument).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int count(std::uint32_t code, std::uint32_t value) {
    int n = 0;
    for (const auto& [c, v] : requests()) n += c == code && v == value;
    return n;
  }
  // The board's end of the data connection of the last open of a line.
  int data(int line) {
    for (int tries = 0; tries < 2000; ++tries) {
      {
        std::lock_guard lock(mutex_);
        if (auto it = data_.find(line); it != data_.end()) return it->second.get();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
  }

 private:
  struct listener {
    platform::unique_fd fd;
    int line;
  };
  struct peer {
    platform::unique_fd fd;
    int line;
    bool greeted = false;
  };

  void serve() {
    std::vector<peer> peers;
    while (!stop_) {
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      for (const auto& l : listeners_) fds.push_back({l.fd.get(), POLLIN, 0});
      for (const auto& p : peers) fds.push_back({p.fd.get(), POLLIN, 0});
      ::poll(fds.data(), fds.size(), -1);
      for (std::size_t i = 0; i < listeners_.size(); ++i)
        if (fds[1 + i].revents & POLLIN)
          peers.push_back({platform::unique_fd(::accept(listeners_[i].fd.get(), nullptr, nullptr)),
                           listeners_[i].line});
      const std::size_t first_peer = 1 + listeners_.size();
      for (std::size_t i = 0; i + first_peer < fds.size(); ++i)
        if (fds[first_peer + i].revents & (POLLIN | POLLHUP)) serve_peer(peers[i]);
      std::erase_if(peers, [](const peer& p) { return !p.fd; });
    }
  }

  void serve_peer(peer& p) {
    std::uint8_t buffer[256];
    const ssize_t got = ::recv(p.fd.get(), buffer, sizeof(buffer), 0);
    if (got <= 0) {
      p.fd.reset();
      return;
    }
    if (!p.greeted) {
      p.greeted = true;
      platform::device_hello hello;
      std::memcpy(&hello, buffer, sizeof(hello));
      if (hello.role == platform::hello_role_data) {
        std::lock_guard lock(mutex_);
        data_[p.line] = std::move(p.fd);  // the test reads and writes frames here
      }
      return;
    }
    platform::request_header header;
    std::memcpy(&header, buffer, sizeof(header));
    std::uint32_t value = 0;
    if (header.size >= 4) std::memcpy(&value, buffer + sizeof(header), 4);
    struct {
      platform::reply_header header;
      std::uint8_t out[16];
    } reply{};
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(header.code, value);
      if (auto f = failures_.find(header.code); f != failures_.end())
        reply.header.result = -f->second;
    }
    if (reply.header.result == 0 && header.code == platform::dsp_request::identify) {
      reply.header.size = 16;
      std::memcpy(reply.out, identifier_.c_str(), std::min<std::size_t>(identifier_.size(), 15));
    } else if (reply.header.result == 0 && header.code == platform::dsp_request::capability) {
      reply.header.size = 4;
      std::memcpy(reply.out, &capability_, 4);
    }
    ::send(p.fd.get(), &reply, sizeof(reply.header) + reply.header.size, MSG_NOSIGNAL);
  }

  std::string identifier_;
  std::uint32_t capability_;
  std::vector<listener> listeners_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::uint32_t, int> failures_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> requests_;
  std::map<int, platform::unique_fd> data_;
  std::thread thread_;
};

}  // namespace voxd::testing
