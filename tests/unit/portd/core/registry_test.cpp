/*
 * Checks the table of channel slots and the functions that search or walk it: lookup by kind and
 * id, the partner of a line, the idle answers and the events sent to LEDs and channels. Channels
 * are registered by reference and stay owned by the test, so a slot must not outlast its channel.
 * Probe tables record the order and the receivers of events.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "portd/core/channel.h"
#include "portd/dsp/led.h"
#include "tests/unit/portd/core/core_fixture.h"

namespace portd {
namespace {

using testing::test_channel;
using Registry = testing::CoreTest;

// Lets a test set the call state by hand: a use_state other than 0 makes the line busy.
struct gsm_line : portd_channel {
  int use_state = 0;
  bool busy() const override { return use_state != 0; }
};

TEST_F(Registry, SlotsByKindAndId) {
  test_channel fxs;
  gsm_line gsm;
  EXPECT_EQ(register_channel(0, fxs_type, fxs), 0);
  EXPECT_EQ(register_channel(0, fxs_type, fxs), 0);  // stands there already
  EXPECT_EQ(register_channel(0, fxo_type, gsm), 0);
  EXPECT_EQ(get_channel_by_id(0, fxs_type), &fxs);
  EXPECT_EQ(get_channel_by_id(0, fxo_type), &gsm);
  EXPECT_EQ(get_pstn_line(fxs), &gsm);
  EXPECT_EQ(get_fxs_line(gsm), &fxs);
  // Registering the same channel twice succeeded without taking a second slot, so there are two
  // entries, not three.
  EXPECT_EQ(std::ranges::count_if(channels, [](const channel_slot& s) { return s.channel; }), 2);

  // The channels are held by pointer, so their addresses in the table stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<test_channel>> more;
  for (int i = 0; i < 6; ++i) {
    more.push_back(std::make_unique<test_channel>());
    EXPECT_EQ(register_channel(i + 1, fxs_type, *more.back()), 0);
  }
  test_channel ninth;
  // The two earlier channels and these six fill eight slots, so a ninth is refused and leaves no
  // entry behind.
  EXPECT_EQ(register_channel(9, fxs_type, ninth), -1);
  EXPECT_EQ(get_channel_by_id(9, fxs_type), nullptr);

  EXPECT_EQ(unregister_channel(0, fxo_type), 0);
  EXPECT_EQ(unregister_channel(0, fxo_type), -1);
  EXPECT_EQ(get_pstn_line(fxs), nullptr);
}

// The inner block destroys the channel without unregister_channel; the lookup must then find
// nothing rather than a dangling pointer.
TEST_F(Registry, AChannelThatGoesLeavesItsSlot) {
  {
    test_channel gone;
    register_channel(0, fxs_type, gone);
  }
  EXPECT_EQ(get_channel_by_id(0, fxs_type), nullptr);
}

TEST_F(Registry, IdleWhenNoHandsetIsUpAndNoGsmCallRuns) {
  test_channel fxs;
  gsm_line gsm;
  register_channel(0, fxs_type, fxs);
  register_channel(0, fxo_type, gsm);
  // A prompt name that was not cleared does not make a line busy.
  fxs.dsp_audio.prompt_name = "left over";
  EXPECT_EQ(all_lines_idle(), 1);
  fxs.off_hook = true;
  EXPECT_EQ(all_lines_idle(), 0);
  EXPECT_EQ(get_idle_fxs_line(gsm), nullptr);
  fxs.off_hook = false;
  gsm.use_state = 2;
  EXPECT_EQ(all_lines_idle(), 0);
  EXPECT_EQ(get_idle_pstn_line(fxs), nullptr);
  // The two directions are judged separately: the GSM call blocks the PSTN line, but the handset
  // is down, so the FXS line still counts as idle.
  EXPECT_EQ(get_idle_fxs_line(gsm), &fxs);
}

std::vector<int> led_order;
int note_led(led_indicator& led, std::string_view, std::string_view) {
  led_order.push_back(led.pin);
  return 0;
}
constexpr portd_state_entry led_listening[] = {{"SYNC", on<led_indicator, note_led>}};
int note_channel(test_channel& channel, std::string_view event, std::string_view) {
  channel.lines.emplace_back(event);
  return 0;
}
constexpr portd_state_entry channel_listening[] = {{"PLUG", on<test_channel, note_channel>}};

TEST_F(Registry, EventsReachLedsAndChannelsInSlotOrder) {
  test_channel dark, first, second;
  // The pins descend while the slots ascend, so the result 7, 3 can come only from slot order. The
  // channel without an LED between them must be passed over.
  for (auto [channel, pin] : {std::pair{&first, 7}, std::pair{&second, 3}}) {
    channel->led = std::make_unique<led_indicator>();
    channel->led->pin = pin;
    channel->led->load_state("LISTEN", led_listening, no_timeout, false);
  }
  register_channel(0, fxs_type, first);
  register_channel(1, fxs_type, dark);  // no LED
  register_channel(2, fxs_type, second);
  led_order.clear();
  emit_event_to_all_leds("SYNC");
  EXPECT_EQ(led_order, (std::vector<int>{7, 3}));

  for (test_channel* c : {&dark, &first, &second})
    c->load_state("LISTEN", channel_listening, no_timeout, false);
  // The 1 leaves out dark, which is registered under id 1. With -1 no channel is left out, and
  // dark gets its first event.
  emit_event_to_all_channels(1, "PLUG");
  EXPECT_EQ(first.lines.size() + second.lines.size(), 2u);
  EXPECT_TRUE(dark.lines.empty());
  emit_event_to_all_channels(-1, "PLUG");
  EXPECT_EQ(dark.lines.size(), 1u);
}

}  // namespace
}  // namespace portd
