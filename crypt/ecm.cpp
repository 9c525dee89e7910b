#include "crypt/ecm.h"

#include <md5.h>

#include <optional>

#include "crypt/keys.h"

namespace crypto {

namespace {

std::uint8_t swap_nibbles(std::uint8_t byte) {
  return static_cast<std::uint8_t>(byte << 4 | byte >> 4);
}

std::optional<ecm_key_stream>& signalling_key() {
  static std::optional<ecm_key_stream> key;
  return key;
}

const ecm_key_stream& signalling_key_stream() {
  if (!signalling_key()) ecm_crypt_init();
  return *signalling_key();
}

}  // namespace

ecm_key_stream ecm_derive_key(std::string_view phrase) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const std::uint8_t*>(phrase.data()), phrase.size());
  std::array<std::uint8_t, MD5_DIGEST_LENGTH> digest{};
  MD5Final(digest.data(), &context);
  static constexpr char hex[] = "0123456789abcdef";
  ecm_key_stream key{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    key[2 * i] = hex[digest[i] >> 4];
    key[2 * i + 1] = hex[digest[i] & 0x0f];
  }
  return key;
}

void ecm_scramble(std::span<std::uint8_t> buf, const ecm_key_stream& key) {
  for (std::size_t i = 0; i < buf.size(); ++i)
    buf[i] = swap_nibbles(buf[i]) ^ static_cast<std::uint8_t>(key[i % ecm_key_size]);
}

void ecm_unscramble(std::span<std::uint8_t> buf, const ecm_key_stream& key) {
  for (std::size_t i = 0; i < buf.size(); ++i)
    buf[i] = swap_nibbles(buf[i] ^ static_cast<std::uint8_t>(key[i % ecm_key_size]));
}

void ecm_crypt_init() {
  const auto& phrase = current_cipher_keys().ecm_phrase;
  signalling_key() =
      ecm_derive_key(phrase && !phrase->empty() ? std::string_view(*phrase) : ecm_default_phrase);
}

int ecm_encrypt(std::span<std::uint8_t> buf) {
  ecm_scramble(buf, signalling_key_stream());
  return static_cast<int>(buf.size());
}

int ecm_decrypt(std::span<std::uint8_t> buf) {
  ecm_unscramble(buf, signalling_key_stream());
  return static_cast<int>(buf.size());
}

}  // namespace crypto
