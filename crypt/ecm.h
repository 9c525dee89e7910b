// ECM: every byte has its two nibbles swapped and is XORed with a key stream, the lowercase
// hexadecimal text of the MD5 digest of a pass phrase.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace crypto {

inline constexpr std::size_t ecm_key_size = 32;
// The signalling pass phrase while ECM_CRYPT_KEY is unset or empty; the media cipher has none.
inline constexpr std::string_view ecm_default_phrase = "tandemkilnox";

using ecm_key_stream = std::array<char, ecm_key_size>;

ecm_key_stream ecm_derive_key(std::string_view phrase);
void ecm_scramble(std::span<std::uint8_t> buf, const ecm_key_stream& key);
void ecm_unscramble(std::span<std::uint8_t> buf, const ecm_key_stream& key);

// The signalling side: the key stream of ECM_CRYPT_KEY (or the default phrase), derived once on
// first use from the installed keys. Both return the length, which never changes.
void ecm_crypt_init();
int ecm_encrypt(std::span<std::uint8_t> buf);
int ecm_decrypt(std::span<std::uint8_t> buf);

}  // namespace crypto
