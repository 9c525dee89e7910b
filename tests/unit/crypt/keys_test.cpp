#include "crypt/keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace crypto {
namespace {

setting_lookup from(const std::map<std::string, std::string, std::less<>>& values) {
  return [values](std::string_view key) -> std::optional<std::string> {
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(Keys, UnsetKeysTakeTheDefaults) {
  std::string error;
  const auto keys = read_cipher_keys(from({}), error);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->fast, default_cipher_keys().fast);
  EXPECT_EQ(keys->fast[0], 0x5c);
  EXPECT_EQ(keys->fast[15], 0x15);
  EXPECT_FALSE(keys->ecm_phrase);
  EXPECT_EQ(avs_table_of(*keys), avs_table_of(default_cipher_keys()));
}

TEST(Keys, ReadsWellFormedValues) {
  const std::string path = ::testing::TempDir() + "avs_table";
  {
    std::ofstream file(path, std::ios::binary);
    for (std::size_t i = 0; i < avs_table_size; ++i) file.put(static_cast<char>(i % 251));
  }
  std::string error;
  const auto keys = read_cipher_keys(from({{"FAST_CRYPT_KEY", "000102030405060708090A0B0C0D0E0F"},
                                           {"ECM_CRYPT_KEY", ""},
                                           {"XOR_CRYPT_KEY", "a5F0"},
                                           {"N2C_MAP_MULTIPLIER", "13"},
                                           {"AVS_KEY_TABLE_FILE", path}}),
                                     error);
  ASSERT_TRUE(keys) << error;
  EXPECT_EQ(keys->fast[10], 0x0a);
  EXPECT_EQ(keys->ecm_phrase, "");  // set but empty differs from unset
  EXPECT_EQ(keys->xor_key[0], 0xa5);
  EXPECT_EQ(keys->xor_key[1], 0xf0);
  EXPECT_EQ(keys->n2c_multiplier, 13);
  EXPECT_EQ(avs_table_of(*keys)[300], 300 % 251);
  std::remove(path.c_str());
}

TEST(Keys, MalformedValuesAreNamed) {
  const std::string short_table = ::testing::TempDir() + "short_table";
  std::ofstream(short_table) << "too short";
  const struct {
    std::string key, value;
  } cases[] = {
      {"FAST_CRYPT_KEY", "5ce1479b02d86f3a91b42e7dc308f6"},    // 15 bytes
      {"FAST_CRYPT_KEY", "5ce1479b02d86f3a91b42e7dc308f6zz"},  // not hexadecimal
      {"XOR_CRYPT_KEY", "a5"},
      {"XOR_CRYPT_KEY", "a5f0 "},
      {"N2C_MAP_MULTIPLIER", "0"},
      {"N2C_MAP_MULTIPLIER", "256"},
      {"N2C_MAP_MULTIPLIER", "7x"},
      {"N2C_MAP_MULTIPLIER", ""},
      {"AVS_KEY_TABLE_FILE", short_table},
      {"AVS_KEY_TABLE_FILE", "/nonexistent/table"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(read_cipher_keys(from({{c.key, c.value}}), error)) << c.key << "=" << c.value;
    EXPECT_EQ(error.rfind(c.key + ": ", 0), 0u) << error;
  }
  std::remove(short_table.c_str());
}

}  // namespace
}  // namespace crypto
