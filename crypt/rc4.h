// RC4, the stream cipher some servers require on packets: a key schedule and a generator that
// XORs the key stream over a buffer. Encryption and decryption are the same call on a fresh
// state.
//
// The folder's namespace is crypto: the C library already declares a function ::crypt.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace crypto {

struct rc4_state {
  int x = 0;
  int y = 0;
  std::array<int, 256> S{};
};

// The key schedule. An empty key acts as the one-byte key {0}.
void rc4_setup(rc4_state& s, std::span<const std::uint8_t> key);
// XORs buf in place with the key stream; consecutive calls continue one stream.
void rc4_crypt(rc4_state& s, std::span<std::uint8_t> buf);

}  // namespace crypto
