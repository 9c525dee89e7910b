/*
 * Checks byte_reader and byte_writer, which step through a byte span in order, so every expected
 * value depends on the calls before it. The writer can also append to a vector. The first step
 * that does not fit turns ok() false and takes or writes nothing, and later steps then do nothing
 * either. The tests rely on this to check ok() once after a run of calls.
 */
#include "common/byte_io.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace common {
namespace {

TEST(ByteReader, ReadsEachWidthInItsOrder) {
  const std::array<std::uint8_t, 13> input = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d};
  byte_reader in(input);
  EXPECT_EQ(in.u8(), 0x01);
  EXPECT_EQ(in.le16(), 0x0302);
  EXPECT_EQ(in.be16(), 0x0405);
  EXPECT_EQ(in.le32(), 0x09080706u);
  EXPECT_EQ(in.be32(), 0x0a0b0c0du);
  EXPECT_TRUE(in.ok());
  EXPECT_EQ(in.remaining(), 0u);
  EXPECT_EQ(in.consumed(), input.size());
}

TEST(ByteReader, ShortInputFailsAndStaysFailed) {
  const std::array<std::uint8_t, 3> input = {0xff, 0xff, 0xff};
  byte_reader in(input);
  EXPECT_EQ(in.le16(), 0xffff);
  EXPECT_EQ(in.le32(), 0u);  // two bytes short: nothing of it is read
  EXPECT_FALSE(in.ok());
  EXPECT_EQ(in.u8(), 0u);  // the byte left is not handed out after the failure
  EXPECT_TRUE(in.bytes(1).empty());
  EXPECT_EQ(in.remaining(), 0u);
  // Just the two bytes of the good le16 count as consumed. After a failure remaining() is 0 as
  // well, so the two need not add up to the input's 3 bytes.
  EXPECT_EQ(in.consumed(), 2u);
}

TEST(ByteReader, BytesAndSkipAreBounded) {
  const std::array<std::uint8_t, 4> input = {1, 2, 3, 4};
  byte_reader in(input);
  in.skip(1);
  const auto two = in.bytes(2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], 2);
  EXPECT_EQ(in.rest().size(), 1u);
  in.skip(2);
  EXPECT_FALSE(in.ok());
}

TEST(ByteWriter, WritesWidthsTextAndZerosIntoAnArea) {
  std::array<std::uint8_t, 16> area;
  area.fill(0xee);
  byte_writer out(area);
  out.u8(0x01);
  out.le16(0x0302);
  out.be16(0x0405);
  out.le32(0x09080706);
  out.text("ab", 4);
  out.zeros(1);
  ASSERT_TRUE(out.ok());
  // 1 + 2 + 2 + 4 + 4 + 1 = 14, so the last two bytes keep their 0xee fill.
  EXPECT_EQ(out.size(), 14u);
  const std::array<std::uint8_t, 16> expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                                 0x09, 'a',  'b',  0,    0,    0,    0xee, 0xee};
  EXPECT_EQ(area, expected);
}

TEST(ByteWriter, RefusesToOverrunItsArea) {
  std::array<std::uint8_t, 4> backing;
  backing.fill(0xee);
  // One byte shorter than its backing, so backing[3] shows any write past the end.
  const auto area = std::span(backing).first(3);
  byte_writer out(area);
  out.u8(1);
  out.be32(0x11223344);  // does not fit in the two bytes left
  EXPECT_FALSE(out.ok());
  out.u8(2);  // nor does anything after the failure land
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(backing[1], 0xee);
  EXPECT_EQ(backing[3], 0xee);
}

TEST(ByteWriter, TextIsCutAtItsWidth) {
  // The writer appends after 0x55, and size() leaves that byte out: 3 + 4 = 7.
  std::vector<std::uint8_t> grown = {0x55};
  byte_writer out(grown);
  out.text("abcdef", 3);
  out.be32(0x01020304);
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.size(), 7u);
  EXPECT_EQ(grown, (std::vector<std::uint8_t>{0x55, 'a', 'b', 'c', 1, 2, 3, 4}));
}

}  // namespace
}  // namespace common
