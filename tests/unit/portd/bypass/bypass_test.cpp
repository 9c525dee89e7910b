/*
 * Drives an FXS channel through its switch to the outside line and back, with a probe registered
 * as that line. The voice devices are replaced by socket pairs through set_loop_device_ops, so a
 * test can send frames as the DSP and count the closes. Tests act on the telephone with lift, keys
 * and hang_up, or emit an event directly, then compare the channel's state, the texts from sent()
 * and the events the probe recorded. The far ends and the list of closed descriptors are shared by
 * the tests, so SetUp empties both before a loop can start.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/store.h"
#include "portd/bypass/audio_loop.h"
#include "portd/bypass/bypass.h"
#include "portd/starcodes/star_tables.h"
#include "tests/unit/portd/core/core_fixture.h"
#include "tests/unit/portd/fxs/fxs_fixture.h"

namespace portd::testing {
namespace {

// Voice devices as socket pairs: the loop gets one end, the test plays the DSP on the other.
std::map<std::string, int> far_ends;
std::vector<int> closed;
// Returns the loop's end and keeps the other under the device path. SOCK_SEQPACKET preserves frame
// boundaries, and SOCK_NONBLOCK makes a read with nothing waiting fail at once instead of hanging
// the test. Opening a path again closes its earlier far end, so the map holds one live descriptor
// for a path.
int open_pair(const std::string& path) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, ends) < 0) return -1;
  if (far_ends.count(path)) ::close(far_ends[path]);
  far_ends[path] = ends[1];
  return ends[0];
}
// Notes the loop's descriptors as they are closed; far ends are closed directly and do not count.
int close_pair(int fd) {
  closed.push_back(fd);
  return ::close(fd);
}
constexpr loop_device_ops pair_ops = {open_pair, close_pair};

// The outside line: records the events that the telephone raises on it.
constexpr portd_state_entry line_rows[] = {{"LoopStart", record_event},
                                           {"LoopStop", record_event},
                                           {"PSTNOffHook", record_event},
                                           {"NoAnswer", record_event}};

class Bypass : public FxsTest {
 protected:
  void SetUp() override {
    FxsTest::SetUp();
    // The far ends of the previous test are still open here, since stopping a loop closes just the
    // loop's own ends.
    for (auto& [path, fd] : far_ends) ::close(fd);
    far_ends.clear();
    closed.clear();
    set_loop_device_ops(&pair_ops);
    reset_star_cmd_tables();
    fxs_star_cmd_init(*channel);
    line.hw = fxo_hw;
    line.load_state("IDLE", line_rows, no_timeout, true);
    register_channel(0, fxo_type, line);
  }
  void TearDown() override {
    // The loop is stopped while pair_ops is still installed, so its descriptors go through
    // close_pair.
    stop_loop(*channel);
    unregister_channel(0, fxo_type);
    set_loop_device_ops(nullptr);
    reset_star_cmd_tables();
    FxsTest::TearDown();
  }
  // One pass of the loop, so that the loop's halves read what waits for them.
  static void pump() {
    for (int i = 0; i < 3; ++i) framework::_app_schedule();
  }
  static std::vector<std::uint8_t> take_frame(int fd) {
    std::vector<std::uint8_t> frame(512);
    const ssize_t n = ::recv(fd, frame.data(), frame.size(), 0);
    // A failed recv, as when no frame waits, gives an empty frame.
    frame.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return frame;
  }

  event_probe line;
};

TEST_F(Bypass, LoopCopiesWholeFramesBothWaysAndEndsAsAWhole) {
  loop(*channel, line);
  // These two descriptors belong to the first loop: once the same paths are opened again,
  // open_pair closes them, so they are not used after that.
  const int phone = far_ends.at("/dev/qvdsp0");
  const int gsm = far_ends.at("/dev/qvdsp1");
  const std::vector<std::uint8_t> speech(loop_frame_size, 0x5a);
  // The frame was built with loop_frame_size bytes, so the 128 also pins that constant.
  ASSERT_EQ(::send(phone, speech.data(), speech.size(), 0), 128);
  ASSERT_EQ(::send(gsm, "\x01\x02\x03", 3, 0), 3);  // a short read still makes a whole frame
  pump();
  EXPECT_EQ(take_frame(gsm), speech);
  // The three bytes arrive as 1, 2, 3 followed by zeros up to loop_frame_size.
  std::vector<std::uint8_t> expected(loop_frame_size, 0);
  expected[0] = 1, expected[1] = 2, expected[2] = 3;
  EXPECT_EQ(take_frame(phone), expected);

  // A new loop of the same pair closes the old devices first.
  loop(*channel, line);
  // A loop holds two devices: two closes for the replaced loop here, and two more after stop_loop
  // make four.
  EXPECT_EQ(closed.size(), 2u);

  stop_loop(*channel);
  EXPECT_EQ(channel->loop, nullptr);
  EXPECT_EQ(line.loop, nullptr);  // the other half stopped too: nothing reads its device
  EXPECT_EQ(closed.size(), 4u);
}

// The digits are offered as growing prefixes, as they are when dialled: for "001" the matcher sees
// "0", "00" and "001", and the last result is compared. A number that fits no rule ("77") gives
// the same 0 as one that is still incomplete ("00").
TEST_F(Bypass, RouteRulesTakeANumberToVoip) {
  const struct {
    const char* rules;
    const char* digits;
    int result;
  } cases[] = {
      {"00x.", "0", 0},  {"00x.", "00", 0},        {"00x.", "001", 2},
      {"123", "123", 1}, {"5xx:go|123", "123", 1}, {"5xx|9", "77", 0},
  };
  platform::setsyscfg("L1_DFC", "PSTN");
  for (const auto& c : cases) {
    platform::setsyscfg("L1_VOIP_ROUTE", c.rules);
    // The matcher's state on the channel outlives a call, so it is cleared between rows but kept
    // between the digits of one row.
    channel->route_prefix.clear();
    channel->route_matched.clear();
    int result = -1;
    const std::string digits = c.digits;
    for (std::size_t n = 1; n <= digits.size(); ++n)
      result = match_route_rule(*channel, std::string_view(digits).substr(0, n));
    EXPECT_EQ(result, c.result) << c.rules << " " << c.digits;
  }
  channel->login = false;
  EXPECT_EQ(match_route_rule(*channel, "123"), -1);
  channel->login = true;
  platform::unsetsyscfg("L1_DFC");
  // Without L1_DFC the answer is -1 although a rule list is still set, so -1 is distinct from the
  // 0 of an unmatched number.
  EXPECT_EQ(match_route_rule(*channel, "123"), -1);
}

// The lower-case mode value works like the upper-case one in the tests below. Lifting sends "hd",
// *12 sends "hu" as the call leaves for the PSTN, and *21 sends "hd" again. The digits of *12 do
// not stay in the channel's input.
TEST_F(Bypass, StarCodeSwitchesThroughAndBackWithTheLoop) {
  platform::setsyscfg("FXO_MODE", "pstnbypass");
  lift();
  keys("*12");
  ASSERT_TRUE(in(pstn_call_state));
  ASSERT_NE(channel->loop, nullptr);
  EXPECT_EQ(line.events, std::vector<std::string>{"LoopStart"});
  EXPECT_TRUE(channel->input.empty());
  keys("*21");
  EXPECT_TRUE(in(fxs_dial_state));
  EXPECT_EQ(channel->loop, nullptr);
  EXPECT_EQ(line.loop, nullptr);
  EXPECT_EQ(sent(), (std::vector<std::string>{"hd", "hu", "hd"}));
}

// With L1_DFC set to PSTN, lifting goes straight to the PSTN call. "00" does not complete the rule
// 00x., the third digit does: the loop ends and the input holds the whole "001", including the
// digits dialled before the match.
TEST_F(Bypass, DefaultRouteDialsOnThePstnUntilARuleMatches) {
  platform::setsyscfg("FXO_MODE", "PSTNBYPASS");
  platform::setsyscfg("L1_DFC", "PSTN");
  platform::setsyscfg("L1_VOIP_ROUTE", "00x.");
  lift();
  ASSERT_TRUE(in(pstn_call_state));
  keys("00");
  EXPECT_TRUE(in(pstn_call_state));
  keys("1");
  EXPECT_TRUE(in(fxs_dial_state));
  EXPECT_EQ(channel->input, "001");
  EXPECT_EQ(channel->loop, nullptr);
  EXPECT_EQ(line.events, (std::vector<std::string>{"LoopStart", "LoopStop", "PSTNOffHook"}));
}

TEST_F(Bypass, HangingUpEndsThePstnCall) {
  platform::setsyscfg("FXO_MODE", "PSTNBYPASS");
  lift();
  // Takes the "hd" of the lift out of the record, so the later check sees just the "hu" of the
  // switch and shows that hanging up adds no second one.
  sent();
  keys("*12");
  ASSERT_TRUE(in(pstn_call_state));
  hang_up();
  EXPECT_TRUE(in(fxs_idle_state));
  EXPECT_EQ(sent(), std::vector<std::string>{"hu"});
  EXPECT_EQ(line.loop, nullptr);
}

TEST_F(Bypass, UnansweredPstnCallEndsAfterTheRingTimeout) {
  EXPECT_EQ(channel->emit_event("PSTNInCall", ""), 0);
  EXPECT_TRUE(in(waiting_answer_pstn_call_state));
  // The clock moves in millisecond steps up to exactly the timeout, so the timer must fire on it
  // and not later.
  advance(std::chrono::seconds(default_pstn_ring_timeout));
  EXPECT_TRUE(in(fxs_idle_state));
  EXPECT_EQ(sent(), (std::vector<std::string>{"hd", "hu"}));
  EXPECT_EQ(line.events, std::vector<std::string>{"NoAnswer"});
}

TEST_F(Bypass, WithoutALineTheCodePlaysNoService) {
  // TearDown unregisters this slot once more, which merely returns -1.
  unregister_channel(0, fxo_type);
  platform::setsyscfg("FXO_MODE", "PSTNBYPASS");
  lift();
  keys("*12");
  EXPECT_TRUE(in(fxs_voip_err_state));
  EXPECT_EQ(channel->loop, nullptr);
}

}  // namespace
}  // namespace portd::testing
