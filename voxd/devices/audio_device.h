// The generic audio device: a fixed number of lines on which host-side codecs turn RTP packets
// into device samples and back, while a driver (the sound card, the codec chip, the file device)
// moves the samples and paces them. A driver derives from it and overrides the driver hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "voxd/codecs/audio_codec.h"
#include "voxd/codecs/codec_preference.h"
#include "voxd/devices/media_device.h"

namespace voxd {

class audio_device;

// What a driver keeps per line.
struct line_driver {
  virtual ~line_driver() = default;
};

// One open handle of the device.
struct audio_line {
  int index = 0;
  int mode = 0;  // bit 0 records, bit 1 plays
  audio_device* device = nullptr;
  std::unique_ptr<line_driver> driver;

  // Drivers call these as callback(device, device_readable, send timestamp) and
  // callback(device, device_writable, play timestamp).
  device_callback read_callback;
  device_callback write_callback;

  audio_codec* codec = nullptr;
  int device_format = 0;
  std::unique_ptr<audio_encoder> encoder;
  std::unique_ptr<audio_decoder> decoder;

  // Recording: the driver sizes the buffer to packet_bytes on first use and fills it; the encoder
  // codes it whole.
  std::vector<std::uint8_t> read_buffer;
  std::size_t bytes_gathered = 0;
  std::size_t packet_bytes = 0;  // frames per packet x samples per frame x bytes per sample
  std::uint32_t send_timestamp = 0;

  // Playing: the decoder sizes the buffer to what it wrote (its capacity only ever grows, so
  // steady playout allocates nothing); write_length is the result of the last write.
  std::vector<std::uint8_t> write_buffer;
  int write_length = 0;
  int skip = 0;  // also the driver's play position
  std::uint32_t play_timestamp = 0;

  // The write buffer resized to n bytes.
  std::span<std::uint8_t> write_area(std::size_t n) {
    write_buffer.resize(n);
    return write_buffer;
  }
  // Where comfort noise goes: the buffer as the last packet left it, or one packet's worth.
  std::span<std::uint8_t> noise_area() {
    return write_area(write_buffer.empty() ? packet_bytes : write_buffer.size());
  }
};

class audio_device : public media_device {
 public:
  explicit audio_device(std::uint32_t flags = 0) : media_device({}, flags) {}
  ~audio_device() override;

  // Appends a codec; codecs are tried in the order they were registered.
  void audio_dev_register_codec(std::unique_ptr<audio_codec> codec);
  // Makes the line table of the line count and describes the device. 0.
  int init(std::string_view device_name);

  int open(media_fmt* format, int session_tag, int mode) override;
  int close(int handle) override;
  int setfmt(int handle, media_fmt& format) override;
  const media_fmt* getfmt(int handle) const override;
  int write(int handle, std::span<const std::uint8_t> packet) override;
  int read(int handle, std::span<std::uint8_t> buffer) override;
  int poll(int handle, int events, device_callback callback) override;
  int skip(int handle, std::span<const std::uint8_t> packet) override;

  std::span<const std::unique_ptr<audio_codec>> codecs() const { return codecs_; }
  // The open line of a handle, or null.
  audio_line* line(int handle) const;

 protected:
  // Driver hooks. Poll events: device_readable starts recording, device_writable starts playing,
  // 0 stops both.
  virtual int driver_open(audio_line& /*line*/) { return 0; }
  virtual void driver_close(audio_line& /*line*/) {}
  virtual void driver_poll(audio_line& /*line*/, int /*events*/) {}
  virtual void driver_getopt(audio_line& line, int& format, int& rate);
  // 0 when the driver takes the device format at the rate.
  virtual int driver_setopt(audio_line& line, int format, int rate) = 0;

  // Closes every open line. A driver calls it from its own destructor, while its hooks still run.
  void close_all();

  // Calls the line's read callback (device_readable) or write callback (device_writable). The
  // callback may close the line: the line then lives until the call returns, and the result is
  // false, telling the driver to leave the line alone.
  bool call_back(audio_line& line, int events, std::uint32_t timestamp);

  int line_count_ = 0;
  std::vector<int> device_formats_;  // what the driver moves
  std::vector<int> rates_;           // sampling rates the driver runs at

 private:
  std::vector<std::unique_ptr<audio_codec>> codecs_;
  std::vector<std::unique_ptr<audio_line>> lines_;
  audio_line* firing_ = nullptr;         // the line whose callback runs
  std::unique_ptr<audio_line> retired_;  // that line, when the callback closed it
};

// The codec order of the device information: with no preference text every codec as registered;
// else the codecs the text names, in its order, then the rest unless the text excludes them
// with '!'.
device_info audio_dev_build_info(std::span<const std::unique_ptr<audio_codec>> codecs,
                                 std::string_view device_name,
                                 std::optional<std::string_view> preference);

// The next codec name of a preference text (empty when none starts where reading is), with
// rest set to where reading goes on.

// The codec of that name (exact), or null.
audio_codec* audio_dev_find_codec(std::span<const std::unique_ptr<audio_codec>> codecs,
                                  std::string_view name);

}  // namespace voxd
