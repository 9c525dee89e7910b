#include "portd/bypass/audio_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "framework/log.h"
#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "portd/core/channel.h"
#include "portd/dsp/dsp_audio.h"

namespace portd {

namespace {

int open_device(const std::string& path) {
  const int fd = platform::device_open(path, O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open device %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  std::uint32_t coding = platform::dsp_value::codec_alaw;
  if (dsp_ioctl(fd, platform::dsp_request::codec, &coding) < 0) {
    std::fprintf(stderr, "cannot set codec: %s\n", std::strerror(errno));
    platform::device_close(fd);
    return -1;
  }
  return fd;
}

constexpr loop_device_ops device_ops = {open_device, platform::device_close};
const loop_device_ops* ops = &device_ops;

std::string voice_device(int hw) { return "/dev/qvdsp" + std::to_string(hw); }

// Frees the channel's half; the other half no longer has a device to write to.
void stop_half(portd_channel& channel) {
  std::unique_ptr<dsp_loop> half(channel.loop);
  if (!half) return;
  channel.loop = nullptr;
  half->watch.reset();
  if (half->fd >= 0) ops->close(half->fd);
  if (half->other && half->other->loop) half->other->loop->peer_fd = -1;
}

}  // namespace

void set_loop_device_ops(const loop_device_ops* replacement) {
  ops = replacement ? replacement : &device_ops;
}

int loop_open_dsp(const std::string& path) { return ops->open(path); }

void loop(portd_channel& a, portd_channel& b) {
  stop_loop(a);
  stop_loop(b);
  auto half_a = std::make_unique<dsp_loop>();
  auto half_b = std::make_unique<dsp_loop>();
  half_a->other = &b;
  half_b->other = &a;
  half_a->fd = loop_open_dsp(voice_device(a.hw));
  half_b->fd = loop_open_dsp(voice_device(b.hw));
  half_a->peer_fd = half_b->fd;
  half_b->peer_fd = half_a->fd;
  b.dsp_audio.dsp_set_ec(loop_echo_canceller);
  for (dsp_loop* half : {half_a.get(), half_b.get()})
    if (half->fd >= 0)
      half->watch = framework::sock_watch(half->fd, POLLIN, half, loop_relay_frame);
  a.loop = half_a.release();
  b.loop = half_b.release();
}

void stop_loop(portd_channel& channel) {
  if (!channel.loop) return;
  portd_channel* other = channel.loop->other;
  stop_half(channel);
  if (other && other->loop && other->loop->other == &channel) stop_half(*other);
}

void loop_relay_frame(void* object, int events, int fd) {
  auto& half = *static_cast<dsp_loop*>(object);
  std::array<std::uint8_t, loop_frame_size> frame{};
  if (::read(fd, frame.data(), frame.size()) < 0) {
    std::fprintf(stderr, "read dsp error, fd=%d: %s\n", fd, std::strerror(errno));
    return;
  }
  // A short read still goes on as a whole frame: the DSP takes frames of one size only.
  if ((events & framework::mask_readable) && half.peer_fd >= 0) [[maybe_unused]]
    const ssize_t n = ::write(half.peer_fd, frame.data(), frame.size());
}

}  // namespace portd
