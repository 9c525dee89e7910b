// Helpers for coder tests: a line as a device would prepare it, and RTP packets built by hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "voxd/devices/audio_device.h"

namespace voxd::testing {

// An RTP packet of the given payload type and timestamp; the first byte, version 2 without
// padding, extension or CSRCs by default, can say otherwise.
inline std::vector<std::uint8_t> rtp_packet(std::uint8_t payload_type, std::uint32_t timestamp,
                                            const std::vector<std::uint8_t>& payload,
                                            std::uint8_t first = 0x80) {
  // Sized once and filled in place: GCC 12 at -O2 takes an insert behind a braced list for a
  // write out of bounds and fails the build.
  const std::uint8_t header[] = {first,
                                 payload_type,
                                 0,
                                 1,
                                 static_cast<std::uint8_t>(timestamp >> 24),
                                 static_cast<std::uint8_t>(timestamp >> 16),
                                 static_cast<std::uint8_t>(timestamp >> 8),
                                 static_cast<std::uint8_t>(timestamp),
                                 0,
                                 0,
                                 0,
                                 1};
  std::vector<std::uint8_t> p(sizeof header + payload.size());
  std::copy(std::begin(header), std::end(header), p.begin());
  std::copy(payload.begin(), payload.end(), p.begin() + sizeof header);
  return p;
}

// A 16-bit linear buffer of n samples, all of one value.
inline std::vector<std::uint8_t> linear_samples(std::size_t n, std::int16_t value) {
  std::vector<std::uint8_t> bytes(2 * n);
  for (std::size_t i = 0; i < n; ++i) std::memcpy(bytes.data() + 2 * i, &value, 2);
  return bytes;
}

inline std::int16_t linear_at(const std::vector<std::uint8_t>& bytes, std::size_t i) {
  std::int16_t v = 0;
  std::memcpy(&v, bytes.data() + 2 * i, 2);
  return v;
}

// Sets or clears an environment variable for one scope.
class scoped_env {
 public:
  scoped_env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scoped_env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace voxd::testing
