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

// RFC 6229: the key stream (the encryption of zeros) at offsets 0 and 16.
TEST(Rc4, MatchesRfc6229KeyStreams) {
  const struct {
    std::vector<std::uint8_t> key, stream;
  } cases[] = {
      {{0x01, 0x02, 0x03, 0x04, 0x05},
       {0xb2, 0x39, 0x63, 0x05, 0xf0, 0x3d, 0xc0, 0x27, 0xcc, 0xc3, 0x52,
        0x4a, 0x0a, 0x11, 0x18, 0xa8, 0x69, 0x82, 0x94, 0x4f, 0x18, 0xfc,
        0x82, 0xd5, 0x89, 0xc4, 0x03, 0xa4, 0x7a, 0x0d, 0x09, 0x19}},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
        0x10},
       {0x9a, 0xc7, 0xcc, 0x9a, 0x60, 0x9d, 0x1e, 0xf7, 0xb2, 0x93, 0x28, 0x99, 0xcd, 0xe4, 0x1b,
        0x97}},
  };
  for (const auto& c : cases) {
    rc4_state state;
    rc4_setup(state, c.key);
    std::vector<std::uint8_t> data(c.stream.size());
    rc4_crypt(state, data);
    EXPECT_EQ(data, c.stream) << c.key.size() << "-byte key";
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
