#include "crypt/fast.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "crypt/keys.h"

namespace crypto {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

// Worked out with an independent XTEA of 8 cycles over big-endian blocks and the built-in key.
TEST(Fast, KnownAnswersWithTheBuiltInKey) {
  const struct {
    std::vector<std::uint8_t> plain;
    std::string_view cipher;
  } cases[] = {
      {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, "b2c8c7ac8bc2be1f"},
      {std::vector<std::uint8_t>(8, 0), "f3006ea51c6a7df9"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(c.plain.size());
    ASSERT_EQ(fast_encrypt(c.plain, out), 0);
    EXPECT_EQ(out, hex(c.cipher)) << c.cipher;
    ASSERT_EQ(fast_decrypt(out, out), 0);  // in place
    EXPECT_EQ(out, c.plain);
  }
}

TEST(Fast, RefusesPartBlocksWithoutWriting) {
  std::vector<std::uint8_t> data(12, 0x55);
  EXPECT_EQ(fast_encrypt(data, data), -1);
  EXPECT_EQ(fast_decrypt(data, data), -1);
  EXPECT_EQ(data, std::vector<std::uint8_t>(12, 0x55));
}

TEST(Fast, KeyComesFromTheInstalledSettings) {
  cipher_keys keys = default_cipher_keys();
  keys.fast.fill(0);
  install_cipher_keys(keys);
  const std::vector<std::uint8_t> plain{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  std::vector<std::uint8_t> out(8);
  fast_encrypt(plain, out);
  EXPECT_NE(out, hex("b2c8c7ac8bc2be1f"));
  install_cipher_keys(default_cipher_keys());
  fast_encrypt(plain, out);
  EXPECT_EQ(out, hex("b2c8c7ac8bc2be1f"));

  const std::uint32_t three[] = {1, 2, 3};
  set_crypto_key(three);  // not a key: ignored
  fast_encrypt(plain, out);
  EXPECT_EQ(out, hex("b2c8c7ac8bc2be1f"));
}

}  // namespace
}  // namespace crypto
