// The socket registry: every descriptor the loop polls, with its handlers and a queue of
// datagrams waiting for it to become writable. A handler that closes its descriptor sets the
// entry's descriptor to -1; a later pass drops the entry.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sipua {

class resolver;

struct send_buf {
  std::vector<std::uint8_t> data;
  std::optional<sockaddr_in> destination;  // none for a connected socket
  std::string unix_destination;            // the port link sends to a path
};

struct ksock;
using ksock_handler = int (*)(ksock& entry);

struct ksock {
  int descriptor = -1;
  std::deque<send_buf> send_queue;  // oldest first; the write handler takes one per call
  ksock_handler write_handler = nullptr;
  ksock_handler read_handler = nullptr;
  ksock_handler error_handler = nullptr;
  void* data = nullptr;  // the owner: the app, a line or the resolver
  // A peer that cannot take more for the moment: the queue is not polled for writing until
  // then, since a datagram socket shows writable whether or not its peer has room.
  std::chrono::steady_clock::time_point held_until{};
  std::uint64_t dropped = 0;  // datagrams refused because the queue was full

  void hold_writes(std::chrono::milliseconds delay) {
    held_until = std::chrono::steady_clock::now() + delay;
  }
};

class ksock_registry {
 public:
  // Adds an entry in descriptor order, after an equal one. An entry added by a handler takes
  // part from the next pass on.
  int register_socket(int descriptor, ksock_handler write, ksock_handler read, ksock_handler error,
                      void* data);
  // Drops the first entry with the descriptor; inside a pass it is only marked, as a handler's
  // close would be.
  int unregister(int descriptor);
  // One poll pass: POLLIN for every entry, POLLOUT while one has datagrams queued and is not
  // held (the pass then ends no later than the hold); then read, write and error handlers. Drops at
  // most one closed entry. 0, or -1 when poll failed.
  int run(int timeout_ms);
  // Queue a copy of a datagram on the entry of the descriptor; -1 when it is not registered.
  int sendto(int descriptor, std::span<const std::uint8_t> data, const sockaddr_in& to);
  int send(int descriptor, std::span<const std::uint8_t> data);
  int sendto_path(int descriptor, std::span<const std::uint8_t> data, const std::string& path);
  // Queues a datagram for a host name: at once when the resolver knows it, else when its lookup
  // succeeds; a failed lookup drops it.
  int dns_sendto(int descriptor, std::span<const std::uint8_t> data, const std::string& host,
                 std::uint16_t port, resolver& resolver);
  ksock* find(int descriptor);
  std::size_t size() const { return entries_.size(); }

 private:
  send_buf* queue(int descriptor, std::span<const std::uint8_t> data);

  std::list<ksock> entries_;  // by descriptor; stable addresses for the handlers
  bool running_ = false;
};

}  // namespace sipua
