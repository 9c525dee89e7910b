#include "crypt/n2c.h"

#include <cstdlib>
#include <numeric>
#include <random>
#include <string>

#include "common/random.h"
#include "crypt/debug.h"
#include "crypt/keys.h"

namespace crypto {

namespace {

constexpr std::size_t min_frame_exclusive = 8;
constexpr std::size_t max_payload = 0xFFFF;

struct security_map {
  std::array<std::uint8_t, map_size> encode{};
  std::array<std::uint8_t, map_size> decode{};
  int size = 0;  // 0 until built, then 256
};

security_map& tables() {
  static security_map map;
  return map;
}

// Takes entry p of the remaining values for each j in turn, so the result is a permutation.
void build_shuffle(security_map& map, int multiplier) {
  std::vector<std::uint8_t> list(map_size);
  std::iota(list.begin(), list.end(), 0);
  for (int j = 0; j < map_size; ++j) {
    const auto p = static_cast<std::size_t>((j * multiplier) % (map_size - j));
    map.encode[static_cast<std::size_t>(j)] = list[p];
    map.decode[list[p]] = static_cast<std::uint8_t>(j);
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(p));
  }
}

void build_reverse(security_map& map) {
  for (int i = 0; i < map_size; ++i) {
    map.encode[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
    map.decode[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
  }
}

void build_random(security_map& map) {
  std::array<std::uint8_t, map_size> values{};
  std::iota(values.begin(), values.end(), 0);
  std::mt19937 generator{common::random_word()};
  std::shuffle(values.begin(), values.end(), generator);
  for (int i = 0; i < map_size; ++i) {
    map.encode[static_cast<std::size_t>(i)] = values[static_cast<std::size_t>(i)];
    map.decode[values[static_cast<std::size_t>(i)]] = static_cast<std::uint8_t>(i);
  }
}

std::unique_ptr<n2c_map>& n2c_crypt() {
  static std::unique_ptr<n2c_map> map;
  return map;
}

}  // namespace

int init_security_map(int mode) {
  security_map& map = tables();
  if (map.size != 0) return 0;
  switch (mode) {
    case map_mode::shuffle:
      build_shuffle(map, current_cipher_keys().n2c_multiplier);
      break;
    case map_mode::reverse:
      build_reverse(map);
      break;
    case map_mode::random:
      build_random(map);
      break;
    default:
      CRYPT_DEBUG("\tUnknown map mode " + std::to_string(mode));
      return -1;
  }
  map.size = map_size;
  return 0;
}

std::span<const std::uint8_t> encode_map_table() {
  const security_map& map = tables();
  return std::span(map.encode).first(static_cast<std::size_t>(map.size));
}

std::span<const std::uint8_t> decode_map_table() {
  const security_map& map = tables();
  return std::span(map.decode).first(static_cast<std::size_t>(map.size));
}

int n2c_map::encrypt(std::span<const std::uint8_t> payload) {
  if (payload.empty() || payload.size() > max_payload || tables().size == 0) return -1;
  const std::size_t length = payload.size() + n2c_header_size;
  if (out_.size() < length) out_.resize(length);
  out_[0] = static_cast<std::uint8_t>(version_ >> 8);
  out_[1] = static_cast<std::uint8_t>(version_);
  out_[2] = static_cast<std::uint8_t>(payload.size() >> 8);
  out_[3] = static_cast<std::uint8_t>(payload.size());
  const auto& encode = tables().encode;
  for (std::size_t i = 0; i < payload.size(); ++i) out_[n2c_header_size + i] = encode[payload[i]];
  frame_length_ = length;
  return static_cast<int>(length);
}

int n2c_map::decrypt(std::span<std::uint8_t> frame) const {
  if (frame.size() <= min_frame_exclusive || tables().size == 0) {
    CRYPT_DEBUG("\tframe too short");
    return -1;
  }
  const unsigned version = unsigned{frame[0]} << 8 | frame[1];
  const std::size_t length = std::size_t{frame[2]} << 8 | frame[3];
  if (version != version_) {
    CRYPT_DEBUG("\twrong version");
    return -1;
  }
  if (length != frame.size() - n2c_header_size) {
    CRYPT_DEBUG("\twrong length");
    return -1;
  }
  const auto& decode = tables().decode;
  for (std::size_t i = 0; i < length; ++i) frame[i] = decode[frame[n2c_header_size + i]];
  return static_cast<int>(length);
}

std::unique_ptr<n2c_map> create_n2c_crypt() {
  if (init_security_map(map_mode::shuffle) != 0) return nullptr;
  return std::make_unique<n2c_map>(n2c_version);
}

int n2c_encrypt(std::vector<std::uint8_t>& buf) {
  if (!n2c_crypt()) n2c_crypt() = create_n2c_crypt();
  if (!n2c_crypt()) return -1;
  const int length = n2c_crypt()->encrypt(buf);
  if (length < 0) return -1;
  const auto frame = n2c_crypt()->frame();
  buf.assign(frame.begin(), frame.end());
  return length;
}

int n2c_decrypt(std::span<std::uint8_t> buf) {
  if (!n2c_crypt()) n2c_crypt() = create_n2c_crypt();
  if (!n2c_crypt()) return -1;
  return n2c_crypt()->decrypt(buf);
}

}  // namespace crypto
