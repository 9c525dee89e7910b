// Opening driver devices ("/dev/qvdsp0", "/dev/qvdspctl0", "/dev/gpio", "/dev/ttyS0",
// "/dev/watchdog") and sending them requests. On the device these are the system calls; when
// hosted the board serves them, and read, write and poll work on the descriptor unchanged.
//
// Hosted wire form. Under ROOT/dev/ the board listens on a SOCK_SEQPACKET socket per device
// (any other file there, such as the ttyS0 pseudo-terminal link, is opened as a file). An open
// makes two connections to it:
//   data:     first record device_hello{role data, token}; after it every record is one frame
//             or event, both ways. This is the descriptor the caller gets.
//   requests: first record device_hello{role requests, token}; then request_header + argument
//             bytes (direction in or in_out), answered by reply_header + argument bytes
//             (direction out or in_out). The board drains the data connection before it applies
//             a request, so a request takes effect after every frame written before it.
// The token pairs the two connections of one open. All fields are in host byte order.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

struct device_hello {
  static constexpr std::uint32_t magic_value = 0x51564456;  // "VDVQ"
  std::uint32_t magic = magic_value;
  std::uint32_t role = 0;
  std::uint64_t token = 0;
};
constexpr std::uint32_t hello_role_data = 1;
constexpr std::uint32_t hello_role_requests = 2;

struct request_header {
  std::uint32_t code = 0;
  std::uint32_t size = 0;   // argument bytes that follow (0 for out-only and null arguments)
  std::uint32_t flags = 0;  // request_null_argument
};
constexpr std::uint32_t request_null_argument = 1;

struct reply_header {
  std::int32_t result = 0;  // the request's result, or -errno
  std::uint32_t size = 0;   // argument bytes that follow
};

// open(2) of a device path: a descriptor, or -1 with errno set.
int device_open(std::string_view path, int flags);

// ioctl(2) on a descriptor from device_open: the driver's result, or -1 with errno set. Unknown
// codes fail with ENOTTY when hosted; a null arg fails with EFAULT unless the request allows it.
int device_ioctl(int fd, std::uint32_t request, void* arg);

// Closes a descriptor from device_open together with its request path.
int device_close(int fd);

}  // namespace platform
