/*
 * Drives the automatic reboot with a fake steady clock and a fake wall clock, and counts the
 * "system reboot" lines that reach the board socket. REBOOT_TIME is either a time of day or a
 * period in minutes. The tests change the store before they call portd_auto_reboot_init(), then
 * move the clocks. The count runs on through a whole test, so loops compare it with its value
 * before each case.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/store.h"
#include "portd/core/channel.h"
#include "portd/core/config.h"
#include "portd/core/reboot.h"
#include "tests/unit/portd/dsp/dsp_fixture.h"
#include "tests/unit/portd/starcodes/board_events.h"

namespace portd::testing {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

class AutoReboot : public DspTest {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    // The zone of the process is put back in TearDown, so that one test's zone cannot shift the
    // next one's local times. An unset TZ leaves saved_tz empty and is removed again.
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
    coordinator_init();
    register_channel(0, fxs_type, line);
    reset_timezone();
  }
  void TearDown() override {
    // The registration refers to the member line, whose off_hook the tests change later, so it
    // ends while line still exists.
    unregister_channel(0, fxs_type);
    if (saved_tz)
      ::setenv("TZ", saved_tz->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    reset_timezone();
    DspTest::TearDown();
  }
  static void at_utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm when{};
    // std::tm counts years from 1900 and months from 0: March 2026 becomes 126 and 2.
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    // timegm() reads the fields as UTC whatever TZ says; the steady clock stays where it is.
    fake_wall = std::chrono::system_clock::from_time_t(::timegm(&when));
  }
  // Moves both clocks in coarse steps, for the long periods.
  static void advance_coarse(std::chrono::seconds time, std::chrono::seconds step) {
    // Only whole steps are taken: 90 s in steps of 60 s would move the clocks by 120 s. Timers are
    // checked once per step, so the tests use fine steps around the due time.
    for (auto done = seconds(0); done < time; done += step) {
      fake_steady += step;
      fake_wall += step;
      framework::timer_check_timeout();
    }
  }
  int reboots() {
    int n = 0;
    for (const auto& l : board.lines()) n += l == "system reboot";
    return n;
  }

  std::optional<std::string> saved_tz;
  portd_channel line;
  board_events board{root.path()};
};

TEST_F(AutoReboot, DailyInTheStoresZoneAndOnlyWhenIdle) {
  set("AUTO_REBOOT", "1");
  set("TZ", "CST+8");  // eight hours east: 04:00 there is 20:00 UTC
  at_utc(2026, 3, 1, 19, 59, 0);
  portd_auto_reboot_init();
  line.off_hook = true;
  advance(seconds(100));
  EXPECT_EQ(reboots(), 0);  // a call is up at the reboot time
  // The missed reboot is held, not dropped: it comes within 10 s of the hang-up, by 04:00:50 local
  // time.
  line.off_hook = false;
  advance(seconds(10));
  EXPECT_EQ(reboots(), 1);
}

TEST_F(AutoReboot, OutOfRangeTimeFallsBackToFour) {
  set("AUTO_REBOOT", "1");
  set("REBOOT_TIME", "25:70");
  at_utc(2026, 3, 1, 3, 59, 0);
  portd_auto_reboot_init();
  advance(seconds(55));
  EXPECT_EQ(reboots(), 0);
  // The clock goes from 03:59:55 to 04:01:15, across the default time.
  advance(seconds(80));
  EXPECT_EQ(reboots(), 1);
}

// A time that is no number keeps the default daily time, never the shortest period.
TEST_F(AutoReboot, TimeThatIsNoNumberKeepsTheDailyDefault) {
  for (const char* text : {"often", "x:00"}) {
    set("AUTO_REBOOT", "1");
    set("REBOOT_TIME", text);
    at_utc(2026, 3, 1, 2, 0, 0);
    portd_auto_reboot_init();
    const int before = reboots();
    // Ends at 03:58; the next three minutes pass 04:00 second by second and must still give a
    // single reboot.
    advance_coarse(minutes(118), minutes(1));
    EXPECT_EQ(reboots(), before) << text;
    advance_coarse(minutes(3), seconds(1));
    EXPECT_EQ(reboots(), before + 1) << text << ": at 04:00";
  }
}

TEST_F(AutoReboot, ClockStillIn1970WaitsUntilTheClockIsSet) {
  set("AUTO_REBOOT", "1");
  at_utc(1970, 1, 1, 3, 59, 0);
  portd_auto_reboot_init();
  // 04:00 passes here too, but on a 1970 date.
  advance_coarse(minutes(10), seconds(1));
  EXPECT_EQ(reboots(), 0);
  // The device learns the time from its server long after portd started.
  at_utc(2026, 3, 1, 3, 59, 0);
  // The timer picks up the new date without another portd_auto_reboot_init().
  advance(seconds(90));
  EXPECT_EQ(reboots(), 1);
}

TEST_F(AutoReboot, PeriodsAreAtLeastAnHourAndLongOnesDoNotWrap) {
  const struct {
    const char* minutes;
    // 43200 minutes are 2,592,000,000 ms, more than a signed 32-bit count holds (2,147,483,647).
    std::chrono::seconds period;
  } cases[] = {{"30", hours(1)}, {"-5", hours(1)}, {"120", hours(2)}, {"43200", hours(24 * 30)}};
  for (const auto& c : cases) {
    set("AUTO_REBOOT", "1");
    set("REBOOT_TIME", c.minutes);
    portd_auto_reboot_init();
    const int before = reboots();
    advance_coarse(c.period - minutes(1), minutes(1));
    EXPECT_EQ(reboots(), before) << c.minutes;
    advance_coarse(minutes(2), seconds(1));
    EXPECT_EQ(reboots(), before + 1) << c.minutes;
  }
}

TEST_F(AutoReboot, RebootThatCouldNotStartIsTriedAgain) {
  set("AUTO_REBOOT", "1");
  set("REBOOT_TIME", "60");
  portd_auto_reboot_init();
  {
    // Nothing answers the reboot at first.
    const auto socket = root.path() / "board.sock";
    const auto aside = root.path() / "board.aside";
    // A Unix socket is reached by its path, so renaming it makes the request fail while the board
    // keeps its socket open.
    std::filesystem::rename(socket, aside);
    advance_coarse(hours(1), seconds(1));
    std::filesystem::rename(aside, socket);
  }
  EXPECT_EQ(reboots(), 0);
  advance(seconds(10));
  EXPECT_EQ(reboots(), 1);
}

TEST_F(AutoReboot, OffByDefault) {
  portd_auto_reboot_init();
  // 25 hours cover every time of day, so a daily reboot at any hour would show.
  advance_coarse(hours(25), minutes(1));
  EXPECT_EQ(reboots(), 0);
}

}  // namespace
}  // namespace portd::testing
