#include "crypt/keys.h"

#include <charconv>
#include <cstdio>

#include "crypt/fast.h"
#include "crypt/rc4.h"
#include "platform/file_io.h"
#include "platform/store.h"

namespace crypto {

namespace {

constexpr std::array<std::uint8_t, fast_key_size> builtin_fast_key = {
    0x5c, 0xe1, 0x47, 0x9b, 0x02, 0xd8, 0x6f, 0x3a, 0x91, 0xb4, 0x2e, 0x7d, 0xc3, 0x08, 0xf6, 0x15};
constexpr std::array<std::uint8_t, xor_key_size> builtin_xor_key = {0x5a, 0xc3};
constexpr int builtin_n2c_multiplier = 7;
constexpr int n2c_multiplier_max = 255;
// The built-in AVS table is the RC4 key stream of this phrase: 4 KB of key material that the
// source need not spell out byte by byte.
constexpr std::string_view builtin_avs_phrase = "gateway avs key table";

cipher_keys make_defaults() {
  cipher_keys keys;
  keys.fast = builtin_fast_key;
  keys.xor_key = builtin_xor_key;
  keys.n2c_multiplier = builtin_n2c_multiplier;
  return keys;
}

std::unique_ptr<avs_key_table> make_builtin_avs_table() {
  auto table = std::make_unique<avs_key_table>();
  rc4_state state;
  rc4_setup(state, std::span(reinterpret_cast<const std::uint8_t*>(builtin_avs_phrase.data()),
                             builtin_avs_phrase.size()));
  rc4_crypt(state, *table);
  return table;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 x out.size() hexadecimal digits.
bool parse_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit(text[2 * i]);
    const int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

std::shared_ptr<const avs_key_table> read_table(const std::string& path) {
  auto table = std::make_shared<avs_key_table>();
  // One byte more than a table, to tell a longer file from one of the right size.
  const auto bytes = platform::read_file(path, table->size() + 1);
  if (!bytes || bytes->size() != table->size()) return nullptr;
  std::copy_n(bytes->begin(), table->size(), table->begin());
  return table;
}

cipher_keys& installed() {
  static cipher_keys keys = default_cipher_keys();
  return keys;
}

}  // namespace

const cipher_keys& default_cipher_keys() {
  static const cipher_keys keys = make_defaults();
  return keys;
}

std::optional<cipher_keys> read_cipher_keys(const setting_lookup& lookup, std::string& error) {
  cipher_keys keys = default_cipher_keys();
  const auto fail = [&](std::string_view key, std::string_view why) {
    error = std::string(key) + ": " + std::string(why);
    return std::nullopt;
  };
  if (const auto value = lookup(fast_key_setting); value && !parse_hex(*value, keys.fast))
    return fail(fast_key_setting, "must be 32 hexadecimal digits");
  keys.ecm_phrase = lookup(ecm_key_setting);
  if (const auto value = lookup(xor_key_setting); value && !parse_hex(*value, keys.xor_key))
    return fail(xor_key_setting, "must be 4 hexadecimal digits");
  if (const auto value = lookup(n2c_multiplier_setting)) {
    int number = 0;
    const char* end = value->data() + value->size();
    const auto [last, code] = std::from_chars(value->data(), end, number);
    if (value->empty() || code != std::errc{} || last != end || number < 1 ||
        number > n2c_multiplier_max)
      return fail(n2c_multiplier_setting, "must be a number from 1 to 255");
    keys.n2c_multiplier = number;
  }
  if (const auto path = lookup(avs_table_setting)) {
    keys.avs_table = read_table(*path);
    if (!keys.avs_table)
      return fail(avs_table_setting, "must name a readable file of exactly 4096 bytes");
  }
  return keys;
}

const avs_key_table& avs_table_of(const cipher_keys& keys) {
  if (keys.avs_table) return *keys.avs_table;
  static const std::unique_ptr<avs_key_table> builtin = make_builtin_avs_table();
  return *builtin;
}

const cipher_keys& current_cipher_keys() { return installed(); }

void install_cipher_keys(const cipher_keys& keys) {
  installed() = keys;
  set_fast_crypt_key(keys.fast);
}

int load_store_cipher_keys() {
  std::string error;
  const auto keys =
      read_cipher_keys([](std::string_view key) { return platform::getsyscfg(key); }, error);
  if (!keys) {
    std::fprintf(stderr, "invalid cipher key %s\n", error.c_str());
    return -1;
  }
  install_cipher_keys(*keys);
  return 0;
}

}  // namespace crypto
