// Device files: the system calls on the device, the board's sockets when hosted.
#include "platform/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dsp_requests.h"
#include "platform/paths.h"
#include "platform/sound.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// A dead board must not hang a program inside a request.
constexpr timeval request_timeout{2, 0};
constexpr std::size_t max_argument = 64;

struct hosted_open {
  int data_fd;
  ino_t data_inode;  // tells a reused descriptor number from ours
  unique_fd requests;
};

std::vector<hosted_open>& opens() {
  static std::vector<hosted_open> table;
  return table;
}

std::optional<ino_t> inode_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st.st_ino;
}

hosted_open* find_open(int fd) {
  const auto inode = inode_of(fd);
  if (!inode) return nullptr;
  for (auto& entry : opens())
    if (entry.data_fd == fd && entry.data_inode == *inode) return &entry;
  return nullptr;
}

void forget(int fd) {
  auto& table = opens();
  std::erase_if(table, [fd](const hosted_open& entry) { return entry.data_fd == fd; });
}

unique_fd connect_seqpacket(const std::string& path, std::uint32_t role, std::uint64_t token) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) {
    errno = ENAMETOOLONG;
    return {};
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  unique_fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return {};
  device_hello hello;
  hello.role = role;
  hello.token = token;
  if (::send(fd.get(), &hello, sizeof(hello), MSG_NOSIGNAL) != sizeof(hello)) return {};
  return fd;
}

std::uint64_t next_token() {
  static std::uint32_t counter = 0;
  return static_cast<std::uint64_t>(::getpid()) << 32 | ++counter;
}

int open_hosted_socket(const std::string& path, int flags) {
  const std::uint64_t token = next_token();
  unique_fd data = connect_seqpacket(path, hello_role_data, token);
  if (!data) return -1;
  unique_fd requests = connect_seqpacket(path, hello_role_requests, token);
  if (!requests) return -1;
  ::setsockopt(requests.get(), SOL_SOCKET, SO_RCVTIMEO, &request_timeout, sizeof(request_timeout));
  if ((flags & O_NONBLOCK) != 0) {
    const int current = ::fcntl(data.get(), F_GETFL);
    if (current < 0 || ::fcntl(data.get(), F_SETFL, current | O_NONBLOCK) != 0) return -1;
  }
  const auto inode = inode_of(data.get());
  if (!inode) return -1;
  forget(data.get());  // a stale entry of a number closed behind our back
  opens().push_back({data.get(), *inode, std::move(requests)});
  return data.release();
}

int hosted_ioctl(hosted_open& open, std::uint32_t code, void* arg) {
  const auto info = find_request(code);
  if (!info) {
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr && !info->may_be_null) {
    errno = EFAULT;
    return -1;
  }
  struct {
    request_header header;
    std::uint8_t argument[max_argument];
  } request{};
  static_assert(sizeof(request.argument) >= 28);
  request.header.code = code;
  const bool sends = info->direction != arg_direction::out;
  if (arg == nullptr) {
    request.header.flags = request_null_argument;
  } else if (sends) {
    request.header.size = static_cast<std::uint32_t>(info->size);
    std::memcpy(request.argument, arg, info->size);
  }
  const std::size_t length = sizeof(request.header) + request.header.size;
  if (::send(open.requests.get(), &request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
    return -1;

  struct {
    reply_header header;
    std::uint8_t argument[max_argument];
  } reply{};
  ssize_t got;
  do {
    got = ::recv(open.requests.get(), &reply, sizeof(reply), 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  if (got < static_cast<ssize_t>(sizeof(reply.header))) {
    errno = EIO;  // the board went away
    return -1;
  }
  if (reply.header.result < 0) {
    errno = -reply.header.result;
    return -1;
  }
  if (arg != nullptr && info->direction != arg_direction::in) {
    const std::size_t carried = static_cast<std::size_t>(got) - sizeof(reply.header);
    if (reply.header.size != info->size || carried < info->size) {
      errno = EIO;
      return -1;
    }
    std::memcpy(arg, reply.argument, info->size);
  }
  return reply.header.result;
}

}  // namespace

int device_open(std::string_view path, int flags) {
  if (!hosted()) return ::open(std::string(path).c_str(), flags);
  const std::string where = system_path(path);
  struct stat st {};
  if (::stat(where.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    return open_hosted_socket(where, flags);
  // The pseudo-terminal of the serial line, or a plain file the board left there.
  return ::open(where.c_str(), flags | O_NOCTTY);
}

int device_ioctl(int fd, std::uint32_t request, void* arg) {
  if (hosted()) {
    if (hosted_open* open = find_open(fd)) return hosted_ioctl(*open, request, arg);
    if (const auto answer = sound_standin(request, arg)) return *answer;
  }
  return ::ioctl(fd, request, arg);
}

int device_close(int fd) {
  forget(fd);
  return ::close(fd);
}

}  // namespace platform
