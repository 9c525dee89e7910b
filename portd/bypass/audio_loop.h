// The local audio loop: while the handset is switched through to the other port's line, portd
// itself carries the voice, copying every frame read from one port's voice device to the other's.
// Each channel holds one half in its `loop` field.
#pragma once

#include <cstddef>
#include <string>

#include "framework/app.h"

namespace portd {

struct portd_channel;

inline constexpr std::size_t loop_frame_size = 128;  // one DSP voice frame, 10 ms of A-law
inline constexpr int loop_echo_canceller = 16;       // 32 taps on the far port

struct dsp_loop {
  portd_channel* other = nullptr;
  int fd = -1;       // this channel's voice device
  int peer_fd = -1;  // the other half's device, where frames read here go
  framework::sock_watch watch;
};

// Joins a and b, after ending any loop either had.
void loop(portd_channel& a, portd_channel& b);
// Ends the loop that the channel is part of: both halves, so that no half is left reading a
// device that nobody writes to.
void stop_loop(portd_channel& channel);

// Opens "/dev/qvdsp%d" for the loop and sets the pass-through coding: a descriptor or -1.
int loop_open_dsp(const std::string& path);
void loop_relay_frame(void* half, int events, int fd);

// How the loop opens and closes a voice device; tests put pipes in its place.
struct loop_device_ops {
  int (*open)(const std::string& path);
  int (*close)(int fd);
};
void set_loop_device_ops(const loop_device_ops* ops);  // nullptr restores the devices

}  // namespace portd
