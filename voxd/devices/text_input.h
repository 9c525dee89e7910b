// Two input devices that read the telephone's events as text: "kbinput" from a terminal (or
// standard input), a line at a time, and "uinput" from a user-interface process that owns the
// datagram socket "/tmp/.zelinfo%d". Both send the client's texts back the same way.
#pragma once

#include <memory>

#include "voxd/devices/media_device.h"

namespace voxd {

std::unique_ptr<media_device> kbinput_init(int index);
std::unique_ptr<media_device> uinput_init(int index);

}  // namespace voxd
