// The "fast" cipher: XTEA over 8-byte blocks, run for 8 cycles, with a process-wide key. The
// framing around it (padding to whole blocks) belongs to the callers.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace crypto {

inline constexpr std::size_t fast_block_size = 8;
inline constexpr int fast_cycles = 8;

using xtea_key = std::array<std::uint32_t, 4>;

// One block, read and written as two big-endian words; in and out may be the same block.
void encipher_new(std::span<const std::uint8_t, fast_block_size> in,
                  std::span<std::uint8_t, fast_block_size> out, const xtea_key& key, int cycles);
void decipher_new(std::span<const std::uint8_t, fast_block_size> in,
                  std::span<std::uint8_t, fast_block_size> out, const xtea_key& key, int cycles);

// Every block of in into out (which may be in itself and must be as long); -1 without writing
// anything when in is not whole blocks, else 0.
int fast_encrypt(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
int fast_decrypt(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// Replaces the fast key when given four words; anything else changes nothing.
void set_crypto_key(std::span<const std::uint32_t> key);
// The key as the 16 bytes the store holds; its words are read in the host's byte order.
void set_fast_crypt_key(std::span<const std::uint8_t, 16> bytes);

}  // namespace crypto
