#include "sipua/runtime/ksock.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "sipua/resolv.h"
#include "sipua/runtime/log.h"

namespace sipua {

int ksock_registry::register_socket(int descriptor, ksock_handler write, ksock_handler read,
                                    ksock_handler error, void* data) {
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const ksock& e) { return e.descriptor > descriptor; });
  ksock entry;
  entry.descriptor = descriptor;
  entry.write_handler = write;
  entry.read_handler = read;
  entry.error_handler = error;
  entry.data = data;
  entries_.insert(at, std::move(entry));
  return 0;
}

int ksock_registry::unregister(int descriptor) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const ksock& e) { return e.descriptor == descriptor; });
  if (it == entries_.end()) return 0;
  if (running_) {
    it->descriptor = -1;  // the pass still holds the entry
  } else {
    entries_.erase(it);
  }
  return 0;
}

ksock* ksock_registry::find(int descriptor) {
  if (descriptor < 0) return nullptr;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const ksock& e) { return e.descriptor == descriptor; });
  return it == entries_.end() ? nullptr : &*it;
}

int ksock_registry::run(int timeout_ms) {
  std::vector<ksock*> polled;
  std::vector<pollfd> slots;
  polled.reserve(entries_.size());
  slots.reserve(entries_.size());
  const auto now = std::chrono::steady_clock::now();
  for (ksock& e : entries_) {
    short events = POLLIN;
    if (!e.send_queue.empty()) {
      if (e.held_until <= now) {
        events |= POLLOUT;
      } else {
        const auto held = std::chrono::ceil<std::chrono::milliseconds>(e.held_until - now);
        if (timeout_ms < 0 || held.count() < timeout_ms)
          timeout_ms = static_cast<int>(held.count());
      }
    }
    polled.push_back(&e);
    slots.push_back({e.descriptor, events, 0});  // -1 is ignored by poll
  }
  const int ready = ::poll(slots.data(), slots.size(), timeout_ms);
  // A signal ends the pass early, so the loop looks at what the signal asked for at once.
  if (ready < 0) return errno == EINTR ? 0 : -1;

  running_ = true;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    ksock& e = *polled[i];
    const pollfd& slot = slots[i];
    if (slot.fd < 0 || slot.revents == 0) continue;
    // Once a handler closed the descriptor (this entry's or, by unregister, another's), its
    // number may already name another socket: the events polled are not that socket's.
    const auto still_open = [&] { return e.descriptor == slot.fd; };
    if ((slot.revents & POLLIN) && still_open() && e.read_handler) e.read_handler(e);
    if ((slot.revents & POLLOUT) && still_open() && e.write_handler) e.write_handler(e);
    if ((slot.revents & (POLLERR | POLLHUP)) && still_open() && e.error_handler) e.error_handler(e);
  }
  running_ = false;

  auto closed = std::find_if(entries_.begin(), entries_.end(),
                             [](const ksock& e) { return e.descriptor < 0; });
  if (closed != entries_.end()) entries_.erase(closed);
  return 0;
}

send_buf* ksock_registry::queue(int descriptor, std::span<const std::uint8_t> data) {
  ksock* e = find(descriptor);
  if (e == nullptr) return nullptr;
  send_buf& buf = e->send_queue.emplace_back();
  buf.data.assign(data.begin(), data.end());
  return &buf;
}

int ksock_registry::sendto(int descriptor, std::span<const std::uint8_t> data,
                           const sockaddr_in& to) {
  send_buf* buf = queue(descriptor, data);
  if (buf == nullptr) {
    SIPUA_DEBUG("sock %d not found!", descriptor);
    return -1;
  }
  buf->destination = to;
  return 0;
}

int ksock_registry::send(int descriptor, std::span<const std::uint8_t> data) {
  if (queue(descriptor, data) != nullptr) return 0;
  SIPUA_DEBUG("sock %d not found!", descriptor);
  return -1;
}

int ksock_registry::sendto_path(int descriptor, std::span<const std::uint8_t> data,
                                const std::string& path) {
  send_buf* buf = queue(descriptor, data);
  if (buf == nullptr) {
    SIPUA_DEBUG("sock %d not found!", descriptor);
    return -1;
  }
  buf->unix_destination = path;
  return 0;
}

int ksock_registry::dns_sendto(int descriptor, std::span<const std::uint8_t> data,
                               const std::string& host, std::uint16_t port, resolver& dns) {
  if (find(descriptor) == nullptr) {
    SIPUA_DEBUG("sock = %d not found!", descriptor);
    return -1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (const auto cached = dns.lookup(host)) {
    to.sin_addr = *cached;
    return sendto(descriptor, data, to);
  }
  // The entry may be gone when the answer comes, and its descriptor reused: the completion
  // looks it up again and keeps its own copy of the datagram meanwhile.
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  dns.go(host, [this, descriptor, to, copy = std::move(copy)](bool failed,
                                                              const in_addr& address) mutable {
    if (failed) return;
    to.sin_addr = address;
    if (ksock* e = find(descriptor)) {
      send_buf& buf = e->send_queue.emplace_back();
      buf.data = std::move(copy);
      buf.destination = to;
    }
  });
  return 0;
}

}  // namespace sipua
