// Small pieces the socket-level unit tests share: loopback addresses, reading an exact number of
// bytes from a stream, and setting options as a command line would.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/options.h"

namespace test_support {

inline sockaddr_in loopback(std::uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Exactly n bytes from a stream; empty when it ends or fails first.
inline std::vector<std::uint8_t> take(int fd, std::size_t n) {
  std::vector<std::uint8_t> data(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, data.data() + got, n - got, 0);
    if (r <= 0) return {};
    got += static_cast<std::size_t>(r);
  }
  return data;
}

// Forgets the options set before and parses `words` as the arguments of the program "voxd".
inline void set_command_line(std::span<const framework::app_option> options,
                             std::vector<std::string> words) {
  framework::app_clear_options();
  words.insert(words.begin(), "voxd");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  ASSERT_EQ(framework::app_parse_command_line(int(argv.size()), argv.data(), options), 0);
}

}  // namespace test_support
