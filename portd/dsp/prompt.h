// Recorded voice on a port: prompts, music on hold and an address read out digit by digit,
// written to the port's voice device as 128-byte frames, four every 40 ms from SIGALRM. The
// members of dsp_audio that start and stop playback are defined in prompt.cpp.
//
// The feed runs in signal context, so it only writes frames and moves its own play position; all
// that allocates, frees, closes or touches timers (the next file of a read-out, the stop at its
// end) is handed to the loop through a pipe and done there.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "portd/dsp/dsp_audio.h"

namespace portd {

constexpr std::size_t voice_frame_size = 128;
constexpr std::size_t voice_frame_data = 80;  // A-law bytes per frame: 10 ms
constexpr int frames_per_tick = 4;
constexpr std::chrono::milliseconds feed_period{40};
constexpr std::size_t max_path = 63;

// Start-up: the SLIC type, an empty registry, the feed as the interval-timer callback and the
// loop's end of the feed's pipe. 0, or -1 when the pipe cannot be made.
int audio_dev_init();
int audio_re_register_itimer();
void disable_audio_itimer();

// Reads a voice file ("NAME.LANGUAGE" when the name has no '.' and a language is known, else
// "NAME.au") into buffer: the byte count, or -1. An empty language means "LANG".
int load_file(std::string_view name, std::vector<std::uint8_t>& buffer, std::string_view language);

// The read-out file of '0'..'9' and '.', or nullptr.
const char* get_file(char character);

// The 40 ms feed: the interval-timer callback, arg the registry.
void dsp_play_audio(void* registry);

// What the feed left to the loop: the next file of each read-out, or its end. The pipe's
// callback calls it; tests call it between ticks.
void audio_dev_service();

// One DSP voice frame: coding, word count, sequence, time stamp, the data swapped in pairs.
// Advances the counters; data beyond the end of the bytes given is silence.
using voice_frame = std::array<std::uint8_t, voice_frame_size>;
void build_voice_frame(dsp_audio& audio, std::span<const std::uint8_t> data, voice_frame& frame);

}  // namespace portd
