// The requests of the two sound devices that the media gateway can use besides the voice DSP: an
// OSS sound card ("/dev/dsp") and the EP7211 processor's audio codec ("/dev/audio%d"). Hosted,
// no such hardware exists: these requests on a plain file or FIFO that stands in for the device
// are answered here as an ideal device would, taking every setting as asked.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

namespace oss_request {
// The Linux request-code layout with magic 'P', read and write, a 4-byte argument.
constexpr std::uint32_t ioc_rw(std::uint32_t number) {
  return 3u << 30 | 4u << 16 | std::uint32_t{'P'} << 8 | number;
}
constexpr std::uint32_t speed = ioc_rw(2);
constexpr std::uint32_t set_format = ioc_rw(5);
constexpr std::uint32_t channels = ioc_rw(6);
constexpr int format_s16_le = 16;
}  // namespace oss_request

// These take a plain integer, not a pointer.
namespace ep7211_request {
constexpr std::uint32_t law = 0x3732;           // 1 A-law, 0 mu-law
constexpr std::uint32_t record_chunk = 0x5f08;  // bytes made ready at a time
constexpr std::uint32_t play_chunk = 0x5f09;    // bytes taken at a time
}  // namespace ep7211_request

// The stand-in's answer to a sound request, or nullopt for any other request.
std::optional<int> sound_standin(std::uint32_t request, void* arg);

}  // namespace platform
