// Two generic audio devices for builds without the voice DSP: an OSS sound card recording and
// playing 16-bit 8 kHz mono, paced by timers ("ossdsp"), and the EP7211 processor's 8-bit
// companding codec, driven by the readiness of its record and playback devices ("ep7211").
#pragma once

#include <cstdint>
#include <memory>

#include "voxd/codecs/g711.h"
#include "voxd/devices/media_device.h"

namespace voxd {

inline constexpr int sound_rate = 8000;
inline constexpr int oss_lines = 2;
inline constexpr int ep7211_lines = 32;
inline constexpr int ep7211_play_chunk = 80;
inline constexpr std::size_t ep7211_silence_bytes = 40;  // 5 ms

std::unique_ptr<media_device> audio_dsp_init(int index);
std::unique_ptr<media_device> audio_ep7211_init(int index);

// The OSS set-up of a descriptor: 0, or -1 when a request fails or is answered otherwise.
int snd_config(int fd, int rate, int sample_format, int channels);

// How the devices send their requests; tests answer them in place of a driver.
using sound_ioctl_fn = int (*)(int fd, std::uint32_t request, void* arg);
void set_sound_ioctl(sound_ioctl_fn fn);  // nullptr restores the device layer

}  // namespace voxd
