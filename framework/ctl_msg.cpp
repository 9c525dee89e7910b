/*
 * Packs a name, its NUL and the data into one socket message, with descriptors as SCM_RIGHTS
 * ancillary data, and unpacks the same layout on the other side. The first NUL is the only border
 * between name and data, so both functions depend on it. Received descriptors go straight into
 * owning objects.
 */
#include "framework/ctl_msg.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace framework {

ssize_t send_ctlmsg(int fd, std::string_view name, std::span<const int> fds,
                    std::span<const std::uint8_t> data) {
  // A NUL inside the name would make the receiver end the name there and take the rest as data.
  if (name.size() > ctl_msg_name_max || fds.size() > ctl_msg_fds_max ||
      name.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string name_z(name);
  iovec parts[2] = {{name_z.data(), name_z.size() + 1},
                    {const_cast<std::uint8_t*>(data.data()), data.size()}};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ctl_msg_fds_max)] = {};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  if (!fds.empty()) {
    msg.msg_control = control;
    // CMSG_SPACE counts the trailing padding and sizes the buffer; CMSG_LEN below leaves it out
    // and gives the receiver the true length.
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  }
  // A peer that has gone must give an error here, not end the program by SIGPIPE.
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
}

ssize_t recv_ctlmsg(int fd, ctl_msg& m) {
  std::uint8_t buffer[ctl_msg_size_max];
  iovec part{buffer, sizeof buffer};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ctl_msg_fds_max)] = {};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return -1;

  // Reached only after a successful receive, so a failure leaves `m` as it was.
  m.fds.clear();
  for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header; header = CMSG_NXTHDR(&msg, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // CMSG_LEN(0) is the header alone: with 4-byte ints, 8 bytes beyond it mean two descriptors.
    const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int received;
      std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof received);
      m.fds.emplace_back(received);
    }
  }

  const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
  std::size_t name_end = 0;
  while (name_end < bytes.size() && bytes[name_end] != 0) ++name_end;
  m.name.assign(reinterpret_cast<const char*>(bytes.data()), std::min(name_end, ctl_msg_name_max));
  // For the 5 bytes "ab", NUL, "XY", name_end is 2 and the data starts at 3. Without a NUL the
  // start is held to the size, so the data is empty.
  const std::size_t data_start = std::min(name_end + 1, bytes.size());
  m.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_start), bytes.end());
  return n;
}

}  // namespace framework
