// DSP frames and the playout buffer.
#include <gtest/gtest.h>

#include <vector>

#include "board/dsp_frame.h"
#include "board/playout.h"

namespace board {
namespace {

TEST(DspFrame, PacksPairsSwappedAndUnpacksThem) {
  const std::vector<std::uint8_t> stream = {0x11, 0x22, 0x33};
  const frame f = pack_frame(frame_type::alaw, 7, 0x1234, stream);
  EXPECT_EQ(f[2], 2);  // words, the odd byte padded
  EXPECT_EQ(f[3], 7);
  EXPECT_EQ(f[4], 0x34);
  EXPECT_EQ(f[5], 0x12);
  EXPECT_EQ(f[6], 0x22);
  EXPECT_EQ(f[7], 0x11);
  EXPECT_EQ(f[8], 0x00);
  EXPECT_EQ(f[9], 0x33);
  // The header counts words, not bytes, so the odd length is lost and the padding comes back as a
  // fourth byte.
  EXPECT_EQ(unpack_payload(f), (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x00}));
}

TEST(DspFrame, ShortOrOverlongRecordsStayInBounds) {
  // One byte short of the six that precede the payload.
  EXPECT_FALSE(read_header(std::vector<std::uint8_t>(5)).has_value());
  // Claims 61 words, 122 bytes, but only two bytes follow; the result is cut to those.
  std::vector<std::uint8_t> claims_too_much = {1, 0, 61, 0, 0, 0, 0xAA, 0xBB};
  EXPECT_EQ(unpack_payload(claims_too_much).size(), 2u);
  std::vector<std::uint8_t> fsk(128, 0);
  fsk[0] = frame_type::fsk;
  // The count is low byte first: 0x0FFF is 4095 bits, while the 120 bytes from index 8 hold 960.
  fsk[6] = 0xFF;  // more bits than the frame holds
  fsk[7] = 0x0F;
  EXPECT_TRUE(fsk_bits(fsk).empty());
  fsk[6] = 3;
  fsk[7] = 0;
  fsk[8] = 0b101;
  EXPECT_EQ(fsk_bits(fsk), (std::vector<bool>{true, false, true}));
}

TEST(DspFrame, AlawSilenceAndMixSaturates) {
  const std::vector<std::int16_t> silence(4, 0);
  for (std::uint8_t byte : g711_encode(frame_type::alaw, silence)) EXPECT_EQ(byte, alaw_silence);
  std::vector<std::int16_t> a = {30000, -30000};
  const std::vector<std::int16_t> b = {10000, -10000};
  // The sums are 40000 and -40000; wrapping to 16 bits would give -25536 and 25536 instead of the
  // limits.
  mix_into(a, b);
  EXPECT_EQ(a, (std::vector<std::int16_t>{32767, -32768}));
}

// A one-byte frame whose value tells which push it came from.
std::vector<std::uint8_t> tagged(std::uint8_t tag) { return {tag}; }

TEST(Playout, ReordersBurstsAndDropsLateFrames) {
  playout buffer(40, 2);
  buffer.push(80, tagged(2));
  buffer.push(0, tagged(0));
  buffer.push(40, tagged(1));
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    if (auto f = buffer.pop()) order.push_back((*f)[0]);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  buffer.push(40, tagged(9));  // already played: too late
  buffer.push(120, tagged(3));
  buffer.push(160, tagged(4));
  // Timestamps 0 to 80 have been played, so 120 is next; a late frame that was kept would show up
  // as 9.
  auto f = buffer.pop();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)[0], 3);
}

TEST(Playout, AcrossTheTimestampWrap) {
  playout buffer(40, 1);
  buffer.push(65520, tagged(0));
  // 65560 - 65536 = 24. Compared as a plain number, 24 would look older than 65520 and count as
  // late.
  buffer.push(24, tagged(1));  // 65520 + 40, wrapped
  auto first = buffer.pop();
  auto second = buffer.pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0], 0);
  EXPECT_EQ((*second)[0], 1);
}

}  // namespace
}  // namespace board
