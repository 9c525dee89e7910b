// Descriptor passing: a named message that carries open descriptors from one process to another
// over a Unix-domain socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace framework {

inline constexpr std::size_t ctl_msg_name_max = 32;
inline constexpr std::size_t ctl_msg_fds_max = 16;
inline constexpr std::size_t ctl_msg_size_max = 4096;
struct ctl_msg {
  std::string name;
  std::vector<platform::unique_fd> fds;
  std::vector<std::uint8_t> data;
};
// Sends the name with its NUL, then the data, with `fds` attached; the result of sendmsg.
ssize_t send_ctlmsg(int fd, std::string_view name, std::span<const int> fds,
                    std::span<const std::uint8_t> data);
// Receives one message of up to 4096 bytes into `m`; the byte count or -1.
ssize_t recv_ctlmsg(int fd, ctl_msg& m);

}  // namespace framework
