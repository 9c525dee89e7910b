/*
 * Feeds typed or sent text to the client as media events and carries the client's texts back, over
 * a terminal or a local datagram socket. In both devices a readable descriptor leads to one read,
 * the text is classified, and a type of 0 drops it. The terminal is watched only while a client
 * polls, whereas the socket is watched from construction, so datagrams that come with no listener
 * are read and dropped.
 */
#include "voxd/devices/text_input.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/app.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "voxd/devices/input_device.h"

namespace voxd {

namespace {

// The most that one event can carry. The rest of a longer terminal input waits for the next read,
// but the rest of a longer datagram is discarded by the socket.
constexpr std::size_t read_buffer_size = 256;

std::string_view text_of(const std::uint8_t* data, std::size_t n) {
  return {reinterpret_cast<const char*>(data), n};
}

class kbinput_device final : public input_device {
 public:
  kbinput_device(platform::unique_fd in, platform::unique_fd out)
      : input_device("kbinput"), in_(std::move(in)), out_(std::move(out)) {}

  int poll(int handle, int events, device_callback callback) override {
    // Noted before the callback is moved away, after which it could no longer be tested.
    const bool start = static_cast<bool>(callback);
    const int result = input_device::poll(handle, events, std::move(callback));
    if (result < 0) return result;
    // Once the input has ended, a new poll does not watch it again.
    if (start && !ended_)
      watch_ = framework::sock_watch(in_.get(), POLLIN, this, on_readable);
    else
      watch_.reset();
    return 0;
  }

  int write_event(const media_event& event) override {
    // The text and its newline go to the separate output if there is one, else back to the
    // terminal that is read. The result is the event's length whatever the writes return.
    const int fd = out_ ? out_.get() : in_.get();
    [[maybe_unused]] ssize_t n = ::write(fd, event.data.data(), event.data.size());
    n = ::write(fd, "\n", 1);
    return static_cast<int>(event.data.size());
  }

 private:
  static void on_readable(void* object, int, int) {
    static_cast<kbinput_device*>(object)->handle_input();
  }

  void handle_input() {
    std::array<std::uint8_t, read_buffer_size> buffer{};
    const ssize_t n = ::read(in_.get(), buffer.data(), buffer.size());
    if (n == 0) {
      // The end of the input stays readable for ever: stop watching it.
      ended_ = true;
      watch_.reset();
      return;
    }
    if (n < 0 || !listening()) return;
    std::string_view text = text_of(buffer.data(), static_cast<std::size_t>(n));
    if (const std::uint8_t type = classify_input_text(text, true)) deliver(type, text);
  }

  platform::unique_fd in_;
  platform::unique_fd out_;  // none when one terminal serves both ways
  bool ended_ = false;
  // Declared last and so destroyed first, before the descriptors above it close.
  framework::sock_watch watch_;
};

class uinput_device final : public input_device {
 public:
  uinput_device(platform::unique_fd socket, const sockaddr_un& peer)
      : input_device("uinput"), socket_(std::move(socket)), peer_(peer) {
    watch_ = framework::sock_watch(socket_.get(), POLLIN, this, on_readable);
  }

  int write_event(const media_event& event) override {
    const ssize_t sent = ::sendto(socket_.get(), event.data.data(), event.data.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    // A datagram that was not sent whole counts as a failure.
    if (sent < static_cast<ssize_t>(event.data.size())) return -1;
    for (const std::uint8_t c : event.data) std::fprintf(stderr, "%c", c);
    std::fprintf(stderr, "\nret_len=%d, event_len=%d\n", static_cast<int>(sent),
                 static_cast<int>(event.data.size()));
    return static_cast<int>(event.data.size());
  }

 private:
  static void on_readable(void* object, int, int) {
    static_cast<uinput_device*>(object)->handle_input();
  }

  // Only the user-interface process that the device greeted speaks for the telephone.
  bool from_peer(const sockaddr_un& from, socklen_t length) const {
    constexpr socklen_t path_at = offsetof(sockaddr_un, sun_path);
    // A sender that has bound no name yields only the address family, so its length does not reach
    // the path.
    if (length <= path_at || from.sun_family != AF_UNIX) return false;
    const std::size_t n = length - path_at;
    // The kernel need not end the path with a zero, so the search stops at the length received. An
    // abstract name begins with a zero and comes out empty, which cannot match the peer's path.
    const std::string_view got(from.sun_path, ::strnlen(from.sun_path, n));
    return got == std::string_view(peer_.sun_path);
  }

  void handle_input() {
    std::array<std::uint8_t, read_buffer_size> buffer{};
    sockaddr_un from{};
    // recvfrom reads this as the room available and overwrites it with the real length, so it is
    // set afresh for each call.
    socklen_t length = sizeof from;
    const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return;
    if (!from_peer(from, length)) return;
    for (ssize_t i = 0; i < n; ++i) std::fprintf(stderr, "%c", buffer[static_cast<std::size_t>(i)]);
    if (!listening()) return;
    std::string_view text = text_of(buffer.data(), static_cast<std::size_t>(n));
    if (const std::uint8_t type = classify_input_text(text, false)) deliver(type, text);
  }

  platform::unique_fd socket_;
  sockaddr_un peer_;
  // Last member, so the watch ends before the socket closes.
  framework::sock_watch watch_;
};

bool is_socket(const std::string& path) {
  // stat follows symbolic links, so a link to a socket is accepted.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::unique_ptr<media_device> kbinput_init(int index) {
  const char* base = std::getenv("KBDEV");
  if (!base) {
    if (index != 0) return nullptr;
    // Duplicates are used, so that destroying the device leaves the process's own standard input
    // and output open.
    platform::unique_fd in(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
    platform::unique_fd out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
    if (!in || !out) return nullptr;
    return std::make_unique<kbinput_device>(std::move(in), std::move(out));
  }
  platform::unique_fd fd(
      ::open((std::string(base) + std::to_string(index)).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  // KBDEV "/dev/tty" with index 1 means "/dev/tty1" only; gateway 0 tries "/dev/tty0" and then
  // "/dev/tty".
  if (!fd && index == 0) fd.reset(::open(base, O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!fd) return nullptr;
  return std::make_unique<kbinput_device>(std::move(fd), platform::unique_fd());
}

std::unique_ptr<media_device> uinput_init(int index) {
  std::string path = platform::system_path("/tmp/.zelinfo" + std::to_string(index));
  if (!is_socket(path)) {
    if (index != 0) return nullptr;
    path = platform::system_path("/tmp/.zelinfo");
    if (!is_socket(path)) return nullptr;
  }
  sockaddr_un peer{};
  peer.sun_family = AF_UNIX;
  if (path.size() >= sizeof peer.sun_path) return nullptr;  // a path that does not fit is refused
  // The structure was zeroed and the size check left at least one byte, so the copied path ends
  // with a zero; from_peer relies on this.
  std::memcpy(peer.sun_path, path.data(), path.size());

  platform::unique_fd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return nullptr;
  // A name in the abstract namespace: no file is made, and none is left behind.
  sockaddr_un own{};
  own.sun_family = AF_UNIX;
  const std::string name =
      ".uinput" + std::to_string(index) + "p" + std::to_string(static_cast<long>(::getpid()));
  // The first byte stays zero, which is what marks an abstract name. Gateway 0 in process 4321
  // becomes ".uinput0p4321", distinct for each gateway and process.
  std::memcpy(own.sun_path + 1, name.data(), name.size());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) < 0) return nullptr;
  const std::string greeting = "voxd" + std::to_string(index) + " ready\n";
  // The greeting gives the peer the address to answer to. It also finds a socket file with no
  // process behind it: is_socket accepts such a file, but the send fails and no device is made.
  if (::sendto(socket.get(), greeting.data(), greeting.size(), 0,
               reinterpret_cast<const sockaddr*>(&peer),
               sizeof peer) != static_cast<ssize_t>(greeting.size()))
    return nullptr;
  return std::make_unique<uinput_device>(std::move(socket), peer);
}

}  // namespace voxd
