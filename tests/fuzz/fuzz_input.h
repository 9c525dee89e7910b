// What the fuzz targets share: a private GATEWAY_ROOT for the whole run, so that nothing a
// target does reaches the host's fixed paths, and a cursor that cuts one input into records.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

namespace fuzzing {

// Made once per process and removed at a normal exit.
inline const std::filesystem::path& fuzz_root() {
  static const std::filesystem::path root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "gwfuzz.XXXXXX").string();
    std::filesystem::path made = ::mkdtemp(pattern.data());
    for (const char* folder : {"etc", "tmp", "dev", "log"})
      std::filesystem::create_directories(made / folder);
    ::setenv("GATEWAY_ROOT", made.c_str(), 1);
    platform::reload_gateway_root();
    return made;
  }();
  // Registered after the path is made, so it runs before the path is destroyed.
  static const bool removed_at_exit = std::atexit([] {
                                        std::error_code ignored;
                                        std::filesystem::remove_all(fuzz_root(), ignored);
                                      }) == 0;
  (void)removed_at_exit;
  return root;
}

// Reads an input as a sequence of records: a byte, or a record of a length given by its first
// byte (or two), each never past the input's end.
class input_cursor {
 public:
  input_cursor(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}
  bool empty() const { return bytes_.empty(); }
  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    const std::uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, bytes_.size());
    const auto out = bytes_.first(n);
    bytes_ = bytes_.subspan(n);
    return out;
  }
  std::span<const std::uint8_t> record8() { return take(byte()); }
  std::span<const std::uint8_t> record16() {
    const std::size_t high = byte();
    return take(high << 8 | byte());
  }
  std::span<const std::uint8_t> rest() { return take(bytes_.size()); }

 private:
  std::span<const std::uint8_t> bytes_;
};

inline std::string_view text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace fuzzing

namespace fuzzing {

// Closes at the end of an input every descriptor that the input opened: the programs keep their
// sockets for life, and a fuzzer makes a program's life per input.
class descriptor_sweep {
 public:
  descriptor_sweep() : open_(list()) {}
  ~descriptor_sweep() {
    for (const int fd : list())
      if (std::find(open_.begin(), open_.end(), fd) == open_.end()) ::close(fd);
  }
  descriptor_sweep(const descriptor_sweep&) = delete;
  descriptor_sweep& operator=(const descriptor_sweep&) = delete;

 private:
  static std::vector<int> list() {
    std::vector<int> fds;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
      fds.push_back(std::atoi(entry.path().filename().c_str()));
    return fds;
  }
  std::vector<int> open_;
};

// A bound Unix datagram socket standing for a peer program's socket at a fixed path, so that a
// link towards it connects; what is sent to it is read and dropped.
class unix_peer {
 public:
  explicit unix_peer(const std::string& fixed_path) {
    const std::string path = platform::system_path(fixed_path);
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (const auto address = platform::unix_address(path))
      ::bind(fd_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  }
  ~unix_peer() { ::close(fd_); }
  unix_peer(const unix_peer&) = delete;
  unix_peer& operator=(const unix_peer&) = delete;
  // Every datagram waiting, in order.
  std::vector<std::string> drain() const {
    std::vector<std::string> got;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) >= 0;)
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
};

}  // namespace fuzzing
