// AVS signalling frames: a clear row number and factor, then the total length and the SIP text,
// XORed with a row of the 4096-byte key table and the factor.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "crypt/keys.h"

namespace crypto {

inline constexpr std::size_t avs_header_size = 4;

// Enciphers frame from offset 2 with the row frame[0] and the factor frame[1].
void QUMB_Secret(std::span<std::uint8_t> frame, const avs_key_table& table);
// Deciphers frame into out (as long as frame); whether the length field equals frame's size.
bool QUMB_DeSecret(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out,
                   const avs_key_table& table);

// The frame of text with a given row and factor.
std::vector<std::uint8_t> avs_frame(std::span<const std::uint8_t> text, std::uint8_t scno,
                                    std::uint8_t factor, const avs_key_table& table);

// Replaces buf by its frame, with a fresh row and factor of our own generator: the frame's
// length, 0 for an empty message and -1 for one too long for the length field (buf unchanged).
int avs_encrypt(std::vector<std::uint8_t>& buf);
// A valid frame becomes its text at the start of buf, the rest zeroed, and gives 1 (the text is
// buf.size() - 4 bytes); anything else gives 0 and stays as it was.
int avs_decrypt(std::span<std::uint8_t> buf);

}  // namespace crypto
