// N2C: a 4-byte header {version, payload length} and a byte substitution through a 256-entry
// table. The tables are built once per process and then only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace crypto {

inline constexpr std::uint16_t n2c_version = 1;
inline constexpr std::size_t n2c_header_size = 4;
inline constexpr int map_size = 256;

namespace map_mode {
inline constexpr int shuffle = 1;  // the fixed shuffle of N2C_MAP_MULTIPLIER, shared with peers
inline constexpr int reverse = 2;  // 255 - byte
inline constexpr int random = 3;   // a shuffle of our own that no peer can share
}  // namespace map_mode

// Builds the tables once (0); later calls change nothing. -1 for an unknown mode.
int init_security_map(int mode);
// Empty until the tables are built.
std::span<const std::uint8_t> encode_map_table();
std::span<const std::uint8_t> decode_map_table();

class n2c_map {
 public:
  explicit n2c_map(std::uint16_t version = n2c_version) : version_(version) {}

  // Builds the frame of payload in the object's own buffer: its length, or -1 for an empty
  // payload or one whose length the 16-bit header cannot carry.
  int encrypt(std::span<const std::uint8_t> payload);
  std::span<const std::uint8_t> frame() const { return {out_.data(), frame_length_}; }
  // Checks and unscrambles a received frame, leaving the payload at the start of frame: its
  // length, or -1 with the buffer untouched (8 bytes or fewer, another version, a length that
  // lies).
  int decrypt(std::span<std::uint8_t> frame) const;

 private:
  std::uint16_t version_;
  std::vector<std::uint8_t> out_;
  std::size_t frame_length_ = 0;
};

// Version 1 with the tables of mode 1; null when the tables cannot be built.
std::unique_ptr<n2c_map> create_n2c_crypt();

// The signalling side of sipua, on one map made at first use. n2c_encrypt replaces buf by the
// frame and returns its length (or -1, buf unchanged); n2c_decrypt is n2c_map::decrypt.
int n2c_encrypt(std::vector<std::uint8_t>& buf);
int n2c_decrypt(std::span<std::uint8_t> buf);

}  // namespace crypto
