// The XOR scrambler: two key bytes, the first on bytes at even offsets and the second on bytes
// at odd offsets. The same call scrambles and unscrambles.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace crypto {

// The last byte of an odd length of 3 or more takes the second key byte, as the servers expect;
// a single byte takes the first.
void xor_scramble(std::span<std::uint8_t> buf, const std::array<std::uint8_t, 2>& key);

// With the installed XOR_CRYPT_KEY.
void oss_xor_encrypt(std::span<std::uint8_t> buf);

}  // namespace crypto
