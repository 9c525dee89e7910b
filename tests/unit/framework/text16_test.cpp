/*
 * Checks texts of 16-bit units, kept low byte first in byte buffers, and two helpers for byte
 * texts, a comparison and a hash. Lengths count units while buffers count bytes, so n units need
 * 2n + 2 bytes with the closing 0 unit.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "framework/text16.h"

namespace framework {
namespace {

TEST(Text16, WidensLowByteFirst) {
  std::array<std::uint8_t, 8> buffer;
  // The filler shows that the zero bytes were written.
  buffer.fill(0xee);
  EXPECT_EQ(strto16bit(buffer, "AB"), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 6),
            (std::vector<std::uint8_t>{0x41, 0, 0x42, 0, 0, 0}));
  EXPECT_EQ(strlen16bit(buffer), 2u);
  EXPECT_FALSE(strto16bit(std::span(buffer).first(5), "AB"));  // no room for the 0 unit
}

TEST(Text16, CopiesAndComparesUnits) {
  const std::vector<std::uint8_t> a = {0x41, 0x04, 0x42, 0, 0, 0};  // U+0441, 'B'
  const std::vector<std::uint8_t> b = {0x41, 0x04, 0x43, 0, 0, 0};
  const auto copy = strdup16bit(a);
  EXPECT_EQ(copy, a);
  EXPECT_EQ(strcmp16bit(copy, a), 0);
  EXPECT_EQ(strcmp16bit(a, b), -1);
  EXPECT_EQ(strcmp16bit(std::vector<std::uint8_t>{0x00, 0x01, 0, 0}, b), 0x100 - 0x441);
  std::array<std::uint8_t, 4> small{};
  // Two units and the closing 0 need 6 bytes, so 4 are refused.
  EXPECT_FALSE(strcpy16bit(small, a));
  // A buffer that lacks its 0 unit is never read past.
  EXPECT_EQ(strlen16bit(std::span(a).first(3)), 1u);
}

// Only zero against nonzero has a meaning: two empty texts give -1, and so does "axyzb" against
// "axwzb", although y follows w.
TEST(Qnstrcmp, TestsEqualityOfCountedTexts) {
  const struct {
    std::string_view a, b;
    int expected;
  } cases[] = {{"abc", "abc", 0}, {"abc", "abd", -1}, {"", "", -1},
               {"ab", "abc", -1}, {"abcd", "ab", 2},  {"axyzb", "axwzb", -1},
               {"a", "a", 0},     {"ab", "ab", 0},    {"abcdef", "abxdef", 'c' - 'x'}};
  for (const auto& c : cases) EXPECT_EQ(qnstrcmp(c.a, c.b), c.expected) << c.a << " " << c.b;
}

TEST(R5Hash, MatchesKnownValues) {
  // (0 + (97 << 4) + (97 >> 4)) * 11 = 1558 * 11 = 17138.
  EXPECT_EQ(r5_hash("a", 10), 17138u);
  EXPECT_EQ(r5_hash("ab", 1), 17138u);
  EXPECT_EQ(r5_hash("", 10), 0u);
  EXPECT_EQ(r5_hash("abc", 0), 0u);
  // A zero byte ends the text before the count does.
  EXPECT_EQ(r5_hash(std::string_view("a\0b", 3), 3), 17138u);
  // Bytes above 127 count as negative: (0 + (-1 << 4) + (-1 >> 4)) * 11 = -187.
  EXPECT_EQ(r5_hash("\xff", 1), static_cast<std::uint32_t>(-187));
}

}  // namespace
}  // namespace framework
