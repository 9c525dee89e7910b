#include "voxd/rtp/jitter_buffer.h"

#include <gtest/gtest.h>

namespace voxd {
namespace {

constexpr std::uint32_t samples_per_packet = 160;  // 20 ms at 8 kHz

// A buffer on a clock that the test moves.
struct fixture {
  std::uint32_t now = 1000;
  jitter_buffer buffer{30, 250, 200, [this] { return now; }};

  void put(std::uint16_t seq, std::uint32_t timestamp) {
    jitter_slot& slot = buffer.receive_slot();
    slot.buffer()[0] = std::uint8_t(seq);
    slot.length = 1;
    slot.sequence = seq;
    slot.timestamp = timestamp;
    buffer.insert_current();
  }
  void put(std::uint16_t seq) { put(seq, seq * samples_per_packet); }
  // The sequence number of the packet handed out at device timestamp t, or -1.
  int play(std::uint32_t t) { return buffer.load(t) == 1 ? buffer.last_slot()->sequence : -1; }
};

TEST(JitterBuffer, InitialDelayFollowsTheMinimum) {
  const auto clock = [] { return std::uint32_t{0}; };
  EXPECT_EQ(jitter_buffer(30, 250, 100, clock).delay(), 60u);
  EXPECT_EQ(jitter_buffer(100, 250, 100, clock).delay(), 150u);
  EXPECT_EQ(jitter_buffer_create(30, 250, 1000)->receive_slot().buffer().size(), 1000u);
}

TEST(JitterBuffer, FilesWithinTheWindowOnly) {
  fixture f;
  f.put(100);
  f.put(130);
  f.put(90);  // behind the head, within 64 of the top: filed, head moves back
  EXPECT_EQ(f.buffer.head(), 90);
  f.put(65);  // 65 behind the top: dropped
  EXPECT_EQ(f.buffer.head(), 90);
  f.put(154);  // 64 ahead of the head: filed
  EXPECT_EQ(f.buffer.top(), 154);
  f.put(156);  // 65 ahead of the head: the stream jumped, start over
  EXPECT_EQ(f.buffer.top(), 0);
  EXPECT_TRUE(f.buffer.resyncing());
  EXPECT_EQ(f.play(0), -1);
  f.put(156);  // and the next packet starts a new stream
  EXPECT_EQ(f.buffer.head(), 156);
}

TEST(JitterBuffer, WrapsWithoutFlushing) {
  fixture f;
  f.put(65534, 0);
  f.put(65535, 160);
  f.put(0, 320);
  EXPECT_EQ(f.buffer.head(), 65534);
  EXPECT_EQ(f.buffer.top(), 0);
  f.now += 100;  // past the delay
  EXPECT_EQ(f.play(0), 65534);
  EXPECT_EQ(f.play(160), 65535);
  EXPECT_EQ(f.play(320), 0);
}

TEST(JitterBuffer, SteadyStreamLowersTheDelayToTheMinimum) {
  fixture f;
  unsigned previous = f.buffer.delay();
  bool lowered = false;
  for (std::uint16_t seq = 1; seq < 200; ++seq, f.now += 20) {
    f.put(seq);
    EXPECT_LE(f.buffer.delay(), previous);
    if (f.buffer.delay() < previous) {
      EXPECT_EQ(previous - f.buffer.delay(), 2u);
      lowered = true;
    }
    previous = f.buffer.delay();
  }
  EXPECT_TRUE(lowered);
  EXPECT_EQ(f.buffer.delay(), 30u);
}

TEST(JitterBuffer, WaitsForTheDelayThenPlaysInOrder) {
  fixture f;
  EXPECT_EQ(f.play(0), -1);  // empty
  f.put(10);
  f.now += 20;
  f.put(12);
  f.now += 10;
  f.put(11);                    // reordered
  EXPECT_EQ(f.play(1600), -1);  // 40 ms buffered, 30 waited, 60 wanted
  f.now += 5;
  f.put(13);
  EXPECT_EQ(f.play(1600), 10);  // 60 ms span reached
  EXPECT_EQ(f.play(1600), -1);  // 11 is 20 ms ahead of the device
  EXPECT_EQ(f.play(1760), 11);
  EXPECT_EQ(f.play(1920), 12);
  EXPECT_EQ(f.play(2080), 13);
  EXPECT_EQ(f.play(2240), -1);  // ran empty: wait for the delay again
  EXPECT_TRUE(f.buffer.resyncing());
  f.put(14);
  EXPECT_EQ(f.play(2240), -1);
  f.now += 61;  // a lone packet plays once it has waited the delay
  EXPECT_EQ(f.play(2240), 14);
}

TEST(JitterBuffer, MarksPacketsThatWaitedTooLong) {
  fixture f;
  f.put(1);
  f.put(2);
  f.now += 60 + 100;
  ASSERT_EQ(f.play(160), 1);
  EXPECT_FALSE(f.buffer.last_slot()->late());
  f.now += 61;
  ASSERT_EQ(f.play(320), 2);  // 221 ms after arrival, delay 60
  EXPECT_TRUE(f.buffer.last_slot()->late());
  f.put(3);  // reuses the late packet's slot: the mark does not stay
  f.now += 60;
  ASSERT_EQ(f.play(480), 3);
  EXPECT_FALSE(f.buffer.last_slot()->late());
}

TEST(JitterBuffer, APacketArrivingAfterItsTurnIsNeverPlayed) {
  fixture f;
  for (std::uint16_t seq : {1, 2, 4, 5}) f.put(seq);
  f.now += 100;
  EXPECT_EQ(f.play(160), 1);
  EXPECT_EQ(f.play(320), 2);
  EXPECT_EQ(f.play(480), -1);  // 3 is missing: comfort noise
  EXPECT_EQ(f.play(640), 4);
  f.put(3);  // too late: neither played now nor waited for
  EXPECT_EQ(f.play(800), 5);
  EXPECT_EQ(f.play(960), -1);  // ran dry
  f.put(4);                    // a duplicate of a played packet after that
  f.put(6);
  f.now += 61;
  EXPECT_EQ(f.play(960), 6);
  f.buffer.flush();  // a new start forgets what was played
  f.put(3);
  f.now += 61;
  EXPECT_EQ(f.play(0), 3);
}

}  // namespace
}  // namespace voxd
