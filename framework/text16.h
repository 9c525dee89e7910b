// Texts of 16-bit code units (UCS-2) kept as bytes, low byte first, with a 0 unit at the end;
// and two helpers for short 8-bit texts: a quick equality test and the R5 hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace framework {

// The units before the 0 unit (all units when the buffer holds no 0 unit).
std::size_t strlen16bit(std::span<const std::uint8_t> s);
// Copies the units and the 0 unit; false, with nothing written, when `dst` is too small.
bool strcpy16bit(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);
// The difference a - b of the first unequal units, or 0.
int strcmp16bit(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
// A copy of its own, 0 unit included.
std::vector<std::uint8_t> strdup16bit(std::span<const std::uint8_t> s);
// Widens every byte of `text` into one unit and adds the 0 unit; the number of units without it,
// or nothing when `dst` cannot hold them.
std::optional<std::size_t> strto16bit(std::span<std::uint8_t> dst, std::string_view text);

// 0 for equal texts; the length difference, -1 or the byte difference otherwise. It compares the
// ends and the middle before the rest, since the texts it sees mostly differ there. Two empty
// texts are unequal (-1).
int qnstrcmp(std::string_view a, std::string_view b);

// The R5 hash over at most `len` characters of `text`, stopping at a NUL.
std::uint32_t r5_hash(std::string_view text, std::size_t len);

}  // namespace framework
