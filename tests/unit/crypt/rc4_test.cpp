#include "crypt/rc4.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace crypto {
namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> encipher(std::span<const std::uint8_t> key, std::string_view text) {
  rc4_state state;
  rc4_setup(state, key);
  std::vector<std::uint8_t> data = bytes(text);
  rc4_crypt(state, data);
  return data;
}

TEST(Rc4, MatchesPublishedVectors) {
  const struct {
    std::string_view key, plain;
    std::vector<std::uint8_t> cipher;
  } cases[] = {
      {"Key", "Plaintext", {0xBB, 0xF3, 0x16, 0xE8, 0xD9, 0x40, 0xAF, 0x0A, 0xD3}},
      {"Wiki", "pedia", {0x10, 0x21, 0xBF, 0x04, 0x20}},
      {"Secret",
       "Attack at dawn",
       {0x45, 0xA0, 0x1F, 0x64, 0x5F, 0xC3, 0x5B, 0x38, 0x35, 0x52, 0x54, 0x4B, 0x9B, 0xF5}},
  };
  for (const auto& c : cases) {
    const auto key = bytes(c.key);
    EXPECT_EQ(encipher(key, c.plain), c.cipher) << c.key;
  }
}

TEST(Rc4, ContinuesOneStreamAndDecipheringIsTheSameCall) {
  const auto key = bytes("Secret");
  rc4_state state;
  rc4_setup(state, key);
  std::vector<std::uint8_t> data = bytes("Attack at dawn");
  rc4_crypt(state, std::span(data).first(6));
  rc4_crypt(state, std::span(data).subspan(6));
  EXPECT_EQ(data, encipher(key, "Attack at dawn"));

  rc4_setup(state, key);
  rc4_crypt(state, data);
  EXPECT_EQ(data, bytes("Attack at dawn"));
}

TEST(Rc4, EmptyKeyActsAsOneZeroByte) {
  const std::uint8_t zero[] = {0};
  EXPECT_EQ(encipher({}, "some packet"), encipher(zero, "some packet"));
  EXPECT_NE(encipher({}, "some packet"), bytes("some packet"));
}

}  // namespace
}  // namespace crypto
