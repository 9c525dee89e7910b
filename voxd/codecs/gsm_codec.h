// GSM 06.10 full-rate voice for the generic audio device, over libgsm: 160 linear samples to a
// 33-byte frame and back, with silence suppressed frame by frame on send.
#pragma once

#include <memory>

#include "voxd/codecs/audio_codec.h"

namespace voxd {

inline constexpr std::size_t gsm_frame_bytes = 33;
inline constexpr std::size_t gsm_frame_samples = 160;

// The codec object "gsm" (payload type 3).
std::unique_ptr<audio_codec> create_gsm_codec();

}  // namespace voxd
