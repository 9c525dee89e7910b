// The DSP control input device: the telephone's hook and keys as the voice DSP's control device
// "/dev/qvdspctl%d" reports them, and the client's texts "dl", "wt", "bz", "rg" and "ss" as tone
// and ring requests on it.
#pragma once

#include <memory>

#include "voxd/devices/media_device.h"

namespace voxd {

// DSP control messages: 128 bytes, little-endian type in bytes 0-1.
namespace qvdspctl_message {
inline constexpr std::size_t size = 128;
inline constexpr std::uint16_t key = 234;   // key code in bytes 6-7
inline constexpr std::uint16_t hook = 239;  // hook state in bytes 8-9; 0 is off hook
}  // namespace qvdspctl_message

// Tone states of the device.
namespace qvdspctl_tone {
inline constexpr int none = 0;
inline constexpr int dial = 1;
inline constexpr int ringback = 2;
inline constexpr int busy = 3;
}  // namespace qvdspctl_tone

inline constexpr int qvdspctl_detect_mode = 3;  // key detection, asked at creation

// The device of a gateway index, or null when its control device cannot be had.
std::unique_ptr<media_device> qvdspctl_init(int index);

}  // namespace voxd
