/*
 * Checks the dummy device, which moves no sound but offers formats and paces writes. The
 * preference variable is set before a device is created, and its format list is then compared in
 * order. The pacing tests count callbacks while the test clock moves.
 */
#include "voxd/devices/dummy.h"

#include <gtest/gtest.h>

#include "tests/unit/voxd/codecs/coder_fixture.h"
#include "tests/unit/voxd/devices/test_clock.h"

namespace voxd {
namespace {

using namespace std::chrono_literals;
using testing::scoped_env;

TEST(Dummy, OffersFormatsByPreference) {
  // Repeated names stay repeated, and an exclusion must match a whole name: "!g7231x" removes
  // nothing.
  const struct {
    std::optional<std::string> text;
    std::vector<std::string> formats;
  } cases[] = {
      {std::nullopt, {"g7231", "g729a", "gsm", "alaw", "ulaw"}},
      {"gsm, !alaw", {"gsm", "g7231", "g729a", "ulaw"}},
      {"ulaw ulaw", {"ulaw", "ulaw", "g7231", "g729a", "gsm"}},
      {"!g7231x", {"g7231", "g729a", "gsm", "alaw", "ulaw"}},
  };
  for (const auto& c : cases) {
    scoped_env env("AUDIO_CODEC_PREFERENCE", c.text);
    const auto device = dummy_dev_init(0);
    std::vector<std::string> names;
    for (const auto& f : device->info().formats) names.push_back(f.name);
    EXPECT_EQ(names, c.formats) << c.text.value_or("unset");
    EXPECT_EQ(device->info().name, "dummy");
  }
}

TEST(Dummy, WritesTickEveryFiveMilliseconds) {
  testing::test_clock clock;
  const auto device = dummy_dev_init(0);
  media_fmt f;
  f.name = "g729a";
  f.payload_type = 18;
  const int h = device->open(&f, 0, 3);
  ASSERT_GE(h, 0);
  EXPECT_EQ(device->getfmt(h)->frames_per_packet, 2);  // taken from the list
  std::vector<std::uint8_t> buffer(64);
  EXPECT_EQ(device->read(h, buffer), 0);

  int ticks = 0;
  device->poll(h, device_writable, [&](media_device& d, int events, std::uint32_t) {
    EXPECT_EQ(events, device_writable);
    ++ticks;
    d.write(h, {});
  });
  clock.advance(100ms);
  // 100 ms at 5 ms a tick gives 20; one more is allowed for a tick at the very start.
  EXPECT_GE(ticks, 20);
  EXPECT_LE(ticks, 21);
  device->poll(h, device_writable, {});
  clock.advance(50ms);
  // The empty callback has stopped the ticks; another 50 ms of them would add about ten.
  EXPECT_LE(ticks, 21);
  EXPECT_EQ(device->setfmt(9, f), -1);
  EXPECT_EQ(device->close(h), 0);
  EXPECT_EQ(device->close(h), -1);
}

TEST(Dummy, ACallbackThatNeverWritesStillTicksAtTheRate) {
  testing::test_clock clock;
  const auto device = dummy_dev_init(0);
  // A null format is accepted here, and ticking does not depend on one.
  const int h = device->open(nullptr, 0, 2);
  int ticks = 0;
  device->poll(h, device_writable, [&](media_device&, int, std::uint32_t) { ++ticks; });
  clock.advance(50ms);
  EXPECT_LE(ticks, 11);
  EXPECT_GE(ticks, 10);
}

}  // namespace
}  // namespace voxd
