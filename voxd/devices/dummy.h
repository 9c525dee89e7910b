// The dummy device, the last fallback at start-up: it records nothing and consumes playout on a
// 5 ms tick, so that a gateway runs with neither hardware nor sound files.
#pragma once

#include <memory>

#include "voxd/devices/media_device.h"

namespace voxd {

// The index is not used: every dummy device is alike.
std::unique_ptr<media_device> dummy_dev_init(int index);

}  // namespace voxd
