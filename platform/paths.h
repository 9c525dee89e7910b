// Where the system's fixed paths lie: on the device as written, when hosted under GATEWAY_ROOT.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// True when GATEWAY_ROOT is set: the programs run on a workstation beside the simulated board.
bool hosted();

// The root that hosts the system's paths ("" on the device).
const std::string& gateway_root();

// A fixed system path such as "/tmp/voxd0" or "/etc/syscfg", moved under the root when hosted.
// "/proc/..." and "/dev/urandom" always stay the host's. Paths that a user gives are not passed
// through here.
std::string system_path(std::string_view fixed);

// The address of a Unix socket at path; nullopt when the path is empty, holds a NUL or does not
// fit (a cut path would name another socket). Pass sizeof(sockaddr_un) as its length.
std::optional<sockaddr_un> unix_address(std::string_view path);

// Reads GATEWAY_ROOT again. The root is read once per process; tests that run many roots in one
// process call this after changing the variable.
void reload_gateway_root();

}  // namespace platform
