// The file audio device: a generic audio device without sound hardware. Recording loops a raw
// 16-bit sound file, playback goes into an output file, both paced by timers at the audio rate.
#pragma once

#include <memory>

#include "voxd/devices/media_device.h"

namespace voxd {

// The file device of a gateway index (at most four); none for a larger index or on failure.
std::unique_ptr<media_device> audio_file_init(int index);

}  // namespace voxd
