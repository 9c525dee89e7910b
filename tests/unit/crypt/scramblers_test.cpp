// ET263, N2C, ECM and XOR against bytes worked out by hand.
#include <gtest/gtest.h>

#include <numeric>
#include <string_view>
#include <vector>

#include "crypt/ecm.h"
#include "crypt/et263.h"
#include "crypt/keys.h"
#include "crypt/n2c.h"
#include "crypt/xor_scrambler.h"

namespace crypto {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes counting(std::size_t n) {
  bytes out(n);
  std::iota(out.begin(), out.end(), 1);
  return out;
}

bytes text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Et263, ReordersTheLeadingBytesAndUndoesItself) {
  const struct {
    int type;
    std::size_t length;
    int depth;
    bytes expected;
  } cases[] = {
      {et263_type::parity_exchange_16, 8, 8, {3, 4, 1, 2, 7, 8, 5, 6}},
      {et263_type::parity_exchange_8, 8, 8, {2, 1, 4, 3, 6, 5, 8, 7}},
      {et263_type::convert_8, 9, 7, {6, 5, 4, 3, 2, 1, 7, 8, 9}},
      {et263_type::convert_16, 10, 40, {7, 8, 5, 6, 3, 4, 1, 2, 9, 10}},
      {et263_type::convert_16, 3, 40, {1, 2, 3}},  // shorter than a unit
  };
  for (const auto& c : cases) {
    const auto transform = create_et263_transform(c.type);
    bytes data = counting(c.length);
    ASSERT_EQ(transform->encode(data, c.depth), 0) << c.type;
    EXPECT_EQ(data, c.expected) << c.type;
    ASSERT_EQ(transform->decode(data, c.depth), 0);
    EXPECT_EQ(data, counting(c.length)) << c.type;
  }
}

TEST(Et263, DepthLimitsTheReorderingAndBelowAUnitFails) {
  bytes data = counting(100);
  create_convert_16()->encode(data, 40);
  EXPECT_EQ(data[0], 39);
  EXPECT_EQ(data[1], 40);
  EXPECT_EQ(data[38], 1);
  EXPECT_TRUE(std::equal(data.begin() + 40, data.end(), counting(100).begin() + 40));
  data = counting(8);
  EXPECT_EQ(create_convert_16()->encode(data, 3), -1);
  EXPECT_EQ(data, counting(8));
  EXPECT_EQ(create_et263_transform(9)->encode(data, 3), -1);  // an unknown type is type 1
}

TEST(N2c, FramesSubstitutesAndChecksTheHeader) {
  const auto map = create_n2c_crypt();
  ASSERT_TRUE(map);
  // The fixed shuffle with the default multiplier 7 takes 'a', 'b', 'c' to these values.
  ASSERT_EQ(map->encrypt(text("abc")), 7);
  EXPECT_EQ(bytes(map->frame().begin(), map->frame().end()),
            (bytes{0x00, 0x01, 0x00, 0x03, 0x4b, 0x5e, 0x6f}));
  EXPECT_EQ(map->encrypt({}), -1);

  const bytes payload = text("REGISTER sip:x");
  ASSERT_EQ(map->encrypt(payload), 18);
  bytes frame(map->frame().begin(), map->frame().end());
  ASSERT_EQ(map->decrypt(frame), 14);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), frame.begin()));

  const struct {
    bytes frame;
    std::string_view why;
  } refused[] = {
      {{0x00, 0x01, 0x00, 0x04, 1, 2, 3, 4}, "8 bytes or fewer"},
      {{0x00, 0x02, 0x00, 0x05, 1, 2, 3, 4, 5}, "version 2"},
      {{0x00, 0x01, 0x00, 0x06, 1, 2, 3, 4, 5}, "length too long"},
      {{0x00, 0x01, 0x00, 0x04, 1, 2, 3, 4, 5}, "length too short"},
  };
  for (const auto& c : refused) {
    bytes data = c.frame;
    EXPECT_EQ(map->decrypt(data), -1) << c.why;
    EXPECT_EQ(data, c.frame) << c.why;
  }
}

TEST(N2c, TablesArePermutationsAndInverse) {
  ASSERT_EQ(init_security_map(map_mode::shuffle), 0);
  const auto encode = encode_map_table();
  const auto decode = decode_map_table();
  ASSERT_EQ(encode.size(), 256u);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(decode[encode[static_cast<std::size_t>(i)]], i);
  EXPECT_EQ(init_security_map(9), 0);  // built already: nothing changes
}

TEST(N2c, SignallingSideReplacesTheBuffer) {
  bytes message = text("OPTIONS sip:a");
  ASSERT_EQ(n2c_encrypt(message), 17);
  EXPECT_EQ(message.size(), 17u);
  EXPECT_EQ(n2c_decrypt(message), 13);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(message.data()), 13), "OPTIONS sip:a");
  bytes empty;
  EXPECT_EQ(n2c_encrypt(empty), -1);
}

TEST(Ecm, DefaultPhraseKnownAnswer) {
  install_cipher_keys(default_cipher_keys());  // ECM_CRYPT_KEY unset
  ecm_crypt_init();
  bytes data = text("REGISTER");
  EXPECT_EQ(ecm_encrypt(data), 8);
  EXPECT_EQ(data, (bytes{0x46, 0x31, 0x43, 0xa5, 0x0c, 0x71, 0x65, 0x1c}));
  EXPECT_EQ(ecm_decrypt(data), 8);
  EXPECT_EQ(data, text("REGISTER"));
}

TEST(Ecm, KeyStreamIsTheDigestTextAndAConfiguredPhraseWins) {
  const auto key = ecm_derive_key("");  // MD5 of the empty text
  EXPECT_EQ(std::string_view(key.data(), key.size()), "d41d8cd98f00b204e9800998ecf8427e");

  cipher_keys keys = default_cipher_keys();
  keys.ecm_phrase = "another phrase";
  install_cipher_keys(keys);
  ecm_crypt_init();
  bytes data(40, 0x00);
  ecm_encrypt(data);
  const auto expected = ecm_derive_key("another phrase");
  EXPECT_EQ(data[0], static_cast<std::uint8_t>(expected[0]));
  EXPECT_EQ(data[33], static_cast<std::uint8_t>(expected[1]));  // the stream repeats after 32
  install_cipher_keys(default_cipher_keys());
  ecm_crypt_init();
}

TEST(Xor, AlternatesKeyBytesAndTheOddLastTakesTheSecond) {
  const std::array<std::uint8_t, 2> key{0xf0, 0x0f};
  const struct {
    std::size_t length;
    bytes expected;
  } cases[] = {
      {1, {0xf0}},
      {3, {0xf0, 0x0f, 0x0f}},
      {4, {0xf0, 0x0f, 0xf0, 0x0f}},
      {5, {0xf0, 0x0f, 0xf0, 0x0f, 0x0f}},
  };
  for (const auto& c : cases) {
    bytes data(c.length + 1, 0x00);  // one byte past the buffer, which must stay
    xor_scramble(std::span(data).first(c.length), key);
    EXPECT_EQ(bytes(data.begin(), data.end() - 1), c.expected) << c.length;
    EXPECT_EQ(data.back(), 0x00);
    xor_scramble(std::span(data).first(c.length), key);
    EXPECT_EQ(data, bytes(c.length + 1, 0x00));
  }
}

}  // namespace
}  // namespace crypto
