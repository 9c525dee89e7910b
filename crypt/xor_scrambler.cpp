#include "crypt/xor_scrambler.h"

#include "crypt/keys.h"

namespace crypto {

void xor_scramble(std::span<std::uint8_t> buf, const std::array<std::uint8_t, 2>& key) {
  const bool odd_tail = buf.size() >= 3 && buf.size() % 2 == 1;
  for (std::size_t i = 0; i < buf.size(); ++i) {
    const bool last = i + 1 == buf.size();
    buf[i] ^= key[i % 2 == 1 || (last && odd_tail) ? 1 : 0];
  }
}

void oss_xor_encrypt(std::span<std::uint8_t> buf) {
  xor_scramble(buf, current_cipher_keys().xor_key);
}

}  // namespace crypto
