// A relay server for the relay clients' fuzz targets: a loopback listener whose one connection
// per input says the input's bytes, closes its side and listens until the client is done. The
// addresses the input names may be anywhere: run these fuzzers in a network namespace of their
// own (their committed corpus names only loopback).
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <thread>

#include "platform/unique_fd.h"

namespace fuzzing {

class relay_server {
 public:
  relay_server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  }

  // Serves one connection with these bytes while the caller runs its client.
  std::thread say(std::span<const std::uint8_t> bytes) const {
    return std::thread([fd = listener_, bytes] {
      // A client that gave up before connecting leaves nobody to wait for.
      if (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 2000) <= 0) return;
      const platform::unique_fd connection(::accept(fd, nullptr, nullptr));
      if (!connection) return;
      ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ::shutdown(connection.get(), SHUT_WR);
      char buffer[2048];
      for (pollfd p{connection.get(), POLLIN, 0}; ::poll(&p, 1, 200) > 0;)
        if (::recv(connection.get(), buffer, sizeof buffer, 0) <= 0) return;
    });
  }

  sockaddr_in address{};

 private:
  int listener_ = -1;
};

// Where a client is asked to go: a loopback port that nobody serves.
inline sockaddr_in relay_target() {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(9);
  return target;
}

}  // namespace fuzzing
