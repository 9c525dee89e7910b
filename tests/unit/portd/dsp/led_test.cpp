#include "portd/dsp/led.h"

#include <gtest/gtest.h>

#include "portd/core/channel.h"
#include "tests/unit/portd/dsp/dsp_fixture.h"

namespace portd {
namespace {

using namespace std::chrono_literals;
using testing::requests;

constexpr int pin = 12;

// The level last written to a pin, -1 when none was.
int level_of(int wanted) {
  int level = -1;
  for (const auto& r : requests) {
    if (r.code != platform::gpio_request::write_pin) continue;
    if (static_cast<int>(r.word()) == wanted) level = r.arg[4];
  }
  return level;
}

class Leds : public testing::DspTest {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    coordinator_init();
  }
  void TearDown() override {
    coordinator_init();
    DspTest::TearDown();
  }
};

TEST_F(Leds, WithoutBlinkingTheLedFollowsTheHook) {
  auto led = create_led(pin);
  ASSERT_TRUE(led);
  EXPECT_EQ(led->mode, 0);
  EXPECT_EQ(level_of(pin), led_dark);
  led->emit_event("HookUp");
  EXPECT_EQ(level_of(pin), led_lit);
  led->emit_event("SYNC");
  EXPECT_EQ(level_of(pin), led_lit) << "SYNC changes nothing here";
  led->emit_event("HookDown");
  EXPECT_EQ(level_of(pin), led_dark);
}

TEST_F(Leds, ABlinkingLedIsInStepAfterSync) {
  platform::setsyscfg("LED_BLINKING", "1");
  portd_channel port;
  ASSERT_EQ(register_channel(0, fxs_type, port), 0);
  port.led = create_led(pin);
  led_indicator* led = port.led.get();
  EXPECT_EQ(led->mode, 1);
  led->period = 1000;
  led->emit_event("SYNC");
  std::vector<int> levels;
  for (int second = 0; second <= 4; ++second) {
    levels.push_back(level_of(pin));
    advance(1000ms);
  }
  EXPECT_EQ(levels, (std::vector<int>{led_dark, led_dark, led_lit, led_dark, led_lit}));

  led->emit_event("HookUp");
  advance(3000ms);
  EXPECT_EQ(level_of(pin), led_lit) << "steady while off hook";
  led->emit_event("SYNC");
  EXPECT_EQ(level_of(pin), led_lit);
  led->emit_event("HookDown");
  EXPECT_EQ(level_of(pin), led_dark);
  advance(1000ms);
  EXPECT_EQ(level_of(pin), led_dark) << "the SYNC that hook-down raises starts the period again";
  advance(1000ms);
  EXPECT_EQ(level_of(pin), led_lit) << "blinking again";
}

TEST_F(Leds, ThePinRecordCarriesPinAndValue) {
  write_gpio(0x01020304, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].arg, (std::vector<std::uint8_t>{4, 3, 2, 1, 1, 0, 0, 0}));
  EXPECT_EQ(read_gpio(5), 0xFF) << "the preset comes back when the driver leaves it";
  testing::fail_requests = true;
  EXPECT_EQ(write_gpio(5, 0), -1);
}

TEST_F(Leds, TheCallWaitingBeepRepeatsEveryTwentySecondsUntilDestroyed) {
  portd_channel channel;
  channel.dsp_audio.ctl_fd = 3;
  channel.sas = create_sas_indicate(channel);
  ASSERT_TRUE(channel.sas);
  const auto beeps = [] {
    int count = 0;
    for (std::uint32_t word : testing::words_of(platform::dsp_request::tone))
      if (word == (platform::tone::second_bit | platform::tone::beep)) ++count;
    return count;
  };
  EXPECT_EQ(testing::words_of(platform::dsp_request::tone).front(), platform::tone::off);
  EXPECT_EQ(beeps(), 1);
  advance(20000ms);
  EXPECT_EQ(beeps(), 2);
  advance(10000ms);
  destroy_indicate(std::move(channel.sas));
  EXPECT_FALSE(channel.sas);
  EXPECT_EQ(testing::words_of(platform::dsp_request::tone).back(), platform::tone::second_bit);
  advance(30000ms);
  EXPECT_EQ(beeps(), 2);
}

}  // namespace
}  // namespace portd
