#include "crypt/fast.h"

#include <algorithm>
#include <cstring>

#include "crypt/keys.h"

namespace crypto {

namespace {

constexpr std::uint32_t delta = 0x9E3779B9;
constexpr std::size_t key_mask = 3;
constexpr int z_key_shift = 11;

xtea_key words_of(std::span<const std::uint8_t, 16> bytes) {
  xtea_key key{};
  std::memcpy(key.data(), bytes.data(), bytes.size());
  return key;
}

xtea_key& fast_crypt_key() {
  static xtea_key key = words_of(default_cipher_keys().fast);
  return key;
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t mix(std::uint32_t v) { return ((v << 4) ^ (v >> 5)) + v; }

using block_function = void (*)(std::span<const std::uint8_t, fast_block_size>,
                                std::span<std::uint8_t, fast_block_size>, const xtea_key&, int);

int every_block(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                block_function function) {
  if (in.size() % fast_block_size != 0 || out.size() < in.size()) return -1;
  const xtea_key& key = fast_crypt_key();
  for (std::size_t k = 0; k < in.size(); k += fast_block_size)
    function(in.subspan(k).first<fast_block_size>(), out.subspan(k).first<fast_block_size>(), key,
             fast_cycles);
  return 0;
}

}  // namespace

void encipher_new(std::span<const std::uint8_t, fast_block_size> in,
                  std::span<std::uint8_t, fast_block_size> out, const xtea_key& key, int cycles) {
  std::uint32_t y = get_be32(in.data());
  std::uint32_t z = get_be32(in.data() + 4);
  std::uint32_t sum = 0;
  for (int i = 0; i < cycles; ++i) {
    y += mix(z) ^ (sum + key[sum & key_mask]);
    sum += delta;
    z += mix(y) ^ (sum + key[(sum >> z_key_shift) & key_mask]);
  }
  put_be32(out.data(), y);
  put_be32(out.data() + 4, z);
}

void decipher_new(std::span<const std::uint8_t, fast_block_size> in,
                  std::span<std::uint8_t, fast_block_size> out, const xtea_key& key, int cycles) {
  std::uint32_t y = get_be32(in.data());
  std::uint32_t z = get_be32(in.data() + 4);
  std::uint32_t sum = delta * static_cast<std::uint32_t>(cycles);
  for (int i = 0; i < cycles; ++i) {
    z -= mix(y) ^ (sum + key[(sum >> z_key_shift) & key_mask]);
    sum -= delta;
    y -= mix(z) ^ (sum + key[sum & key_mask]);
  }
  put_be32(out.data(), y);
  put_be32(out.data() + 4, z);
}

int fast_encrypt(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return every_block(in, out, encipher_new);
}

int fast_decrypt(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  return every_block(in, out, decipher_new);
}

void set_crypto_key(std::span<const std::uint32_t> key) {
  if (key.size() == fast_crypt_key().size())
    std::copy(key.begin(), key.end(), fast_crypt_key().begin());
}

void set_fast_crypt_key(std::span<const std::uint8_t, 16> bytes) {
  fast_crypt_key() = words_of(bytes);
}

}  // namespace crypto
