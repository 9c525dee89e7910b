#include "crypt/rc4.h"

#include <numeric>
#include <utility>

namespace crypto {

void rc4_setup(rc4_state& s, std::span<const std::uint8_t> key) {
  static constexpr std::uint8_t zero_key[] = {0};
  if (key.empty()) key = zero_key;
  s.x = 0;
  s.y = 0;
  std::iota(s.S.begin(), s.S.end(), 0);
  int j = 0;
  for (std::size_t i = 0; i < s.S.size(); ++i) {
    j = (j + s.S[i] + key[i % key.size()]) & 0xff;
    std::swap(s.S[i], s.S[j]);
  }
}

void rc4_crypt(rc4_state& s, std::span<std::uint8_t> buf) {
  int x = s.x;
  int y = s.y;
  for (std::uint8_t& byte : buf) {
    x = (x + 1) & 0xff;
    y = (y + s.S[x]) & 0xff;
    std::swap(s.S[x], s.S[y]);
    byte ^= static_cast<std::uint8_t>(s.S[(s.S[x] + s.S[y]) & 0xff]);
  }
  s.x = x;
  s.y = y;
}

}  // namespace crypto
