// The key material of the ciphers: the settings that must match what the server holds. Both
// programs read the same keys from the store at start-up; a key that is malformed stops the
// program there, so a gateway never scrambles with a key other than the one configured.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t fast_key_size = 16;
inline constexpr std::size_t xor_key_size = 2;
inline constexpr std::size_t avs_table_rows = 256;
inline constexpr std::size_t avs_row_size = 16;
inline constexpr std::size_t avs_table_size = avs_table_rows * avs_row_size;

// The store keys.
inline constexpr std::string_view fast_key_setting = "FAST_CRYPT_KEY";            // 32 hex digits
inline constexpr std::string_view ecm_key_setting = "ECM_CRYPT_KEY";              // a pass phrase
inline constexpr std::string_view xor_key_setting = "XOR_CRYPT_KEY";              // 4 hex digits
inline constexpr std::string_view n2c_multiplier_setting = "N2C_MAP_MULTIPLIER";  // 1 to 255
inline constexpr std::string_view avs_table_setting = "AVS_KEY_TABLE_FILE";       // 4096 bytes

using avs_key_table = std::array<std::uint8_t, avs_table_size>;

struct cipher_keys {
  std::array<std::uint8_t, fast_key_size> fast{};
  std::optional<std::string> ecm_phrase;  // as stored; absent when the key is unset
  std::array<std::uint8_t, xor_key_size> xor_key{};
  int n2c_multiplier = 0;
  // Only the AVS signalling cipher reads its 4 KB table, so a program holds one only once a file
  // names it; none stands for the built-in table.
  std::shared_ptr<const avs_key_table> avs_table;
};

// The AVS key table of keys: the file's, else the built-in one, which is made at its first use.
const avs_key_table& avs_table_of(const cipher_keys& keys);

// Reads a setting: the value, or none when the key is unset.
using setting_lookup = std::function<std::optional<std::string>(std::string_view key)>;

// The keys that hold when nothing is configured.
const cipher_keys& default_cipher_keys();

// Reads every key through lookup, each unset one taking its default. None when a value is
// malformed; error then names the key and what is wrong with it.
std::optional<cipher_keys> read_cipher_keys(const setting_lookup& lookup, std::string& error);

// The keys in use: the defaults until install_cipher_keys replaces them at start-up.
const cipher_keys& current_cipher_keys();
void install_cipher_keys(const cipher_keys& keys);

// Start-up of either program: reads the keys from the store and installs them. 0, or -1 after
// naming the malformed key on standard error.
int load_store_cipher_keys();

}  // namespace crypto
