// What every device of the gateway offers: the media channels and the control server reach
// audio, DSP, input and data devices only through this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.h"

namespace voxd {

using common::channel_info;
using common::device_info;
using common::media_fmt;

// Device flags.
inline constexpr std::uint32_t device_own_playout = 1 << 0;  // received RTP goes straight to write
inline constexpr std::uint32_t device_whole_rtp = 1 << 1;    // packets pass whole and unchanged

// Poll events.
inline constexpr int device_readable = 1;
inline constexpr int device_writable = 4;

class media_device;

// Called by a device when a line has a packet ready (device_readable, with the packet's RTP
// timestamp; the callee reads it at once) or can take audio (device_writable, with the RTP
// timestamp the device plays next).
using device_callback =
    std::function<void(media_device& device, int events, std::uint32_t timestamp)>;

// An event of an input device, or a request of the client (type dtmf_request).
struct media_event {
  std::uint8_t type = 0;
  std::uint32_t channel_id = 0;
  std::vector<std::uint8_t> data;
};

namespace media_event_type {
inline constexpr std::uint8_t hook = 1;
inline constexpr std::uint8_t digits = 2;
inline constexpr std::uint8_t quit = 4;
inline constexpr std::uint8_t dtmf_request = 6;
}  // namespace media_event_type

class media_device {
 public:
  media_device(device_info info, std::uint32_t flags) : info_(std::move(info)), flags_(flags) {}
  virtual ~media_device() = default;
  media_device(const media_device&) = delete;
  media_device& operator=(const media_device&) = delete;

  // Opens a handle (>= 0; negative on failure) and adopts the format when one is given.
  // session_tag is the control socket of the media session that opens it; mode bit 0 records,
  // bit 1 plays.
  virtual int open(media_fmt* format, int session_tag, int mode) = 0;
  virtual int close(int handle) = 0;
  // Negative: refused. 0: taken. Positive: taken, but not to be recorded as the channel's format.
  // The device may write back what it chose (frames per packet, frame sizes, name).
  virtual int setfmt(int handle, media_fmt& format) = 0;
  virtual const media_fmt* getfmt(int handle) const = 0;
  // An empty packet means nothing is to be played now.
  virtual int write(int handle, std::span<const std::uint8_t> packet) = 0;
  // The buffer begins with an RTP header that the caller prepared; the device fills in the rest.
  // The whole packet's length, 0 when nothing is ready, negative on failure.
  virtual int read(int handle, std::span<std::uint8_t> buffer) = 0;
  // Starts the directions named in events with the callback, or stops them with an empty one.
  virtual int poll(int handle, int events, device_callback callback) = 0;
  // A late packet: decoded but not played.
  virtual int skip(int handle, std::span<const std::uint8_t> packet) {
    return write(handle, packet);
  }

  // Mixing of several calls on one line; devices without it refuse.
  virtual bool has_conference() const { return false; }
  virtual int conference(int /*handle*/, int /*id*/) { return -1; }

  // Input devices deliver and take events instead of packets.
  virtual int read_event(media_event& /*event*/) { return -1; }
  virtual int write_event(const media_event& /*event*/) { return -1; }

  const device_info& info() const { return info_; }
  std::uint32_t flags() const { return flags_; }

 protected:
  device_info info_;
  std::uint32_t flags_;
};

// A format from its wire fields, for the devices' codec tables.
inline media_fmt make_media_fmt(std::string_view name, std::uint8_t payload_type,
                                std::uint32_t rate, std::uint32_t clock, std::uint16_t frame_bytes,
                                std::uint16_t frame_samples, std::uint16_t frames_per_packet,
                                std::uint16_t frame_ms) {
  media_fmt format;
  format.name = std::string(name);
  format.payload_type = payload_type;
  format.rate = rate;
  format.clock = clock;
  format.frame_bytes = frame_bytes;
  format.frame_samples = frame_samples;
  format.frames_per_packet = frames_per_packet;
  format.frame_ms = frame_ms;
  return format;
}

// A row of a device table: a name and the function that makes the device of a gateway index.
struct device_entry {
  std::string_view name;
  std::unique_ptr<media_device> (*init)(int index);
};

}  // namespace voxd
