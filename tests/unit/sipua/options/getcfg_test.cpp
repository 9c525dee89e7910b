#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/store.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/settings.h"
#include "tests/unit/platform/temp_root.h"

namespace sipua {
namespace {

using namespace std::chrono_literals;

class StoreKeys : public ::testing::Test {
 protected:
  void TearDown() override {
    config().syscfg = syscfg_type::none;
    ::unsetenv("SIP_PROXY");
  }
  platform::testing::temp_root root_;
};

TEST_F(StoreKeys, GetcfgFollowsTheChosenSource) {
  ASSERT_EQ(platform::setsyscfg("SIP_PROXY", "store"), 0);
  ::setenv("SIP_PROXY", "env", 1);
  config().syscfg = syscfg_type::none;
  EXPECT_EQ(getcfg("SIP_PROXY"), std::nullopt);
  config().syscfg = syscfg_type::environment;
  EXPECT_EQ(getcfg("SIP_PROXY"), "env");
  EXPECT_EQ(getcfg("SIP_REGISTRAR"), std::nullopt);
  config().syscfg = syscfg_type::store;
  EXPECT_EQ(getcfg("SIP_PROXY"), "store");
  ASSERT_EQ(platform::setsyscfg("SIP_REGISTRAR", ""), 0);
  EXPECT_EQ(getcfg("SIP_REGISTRAR"), "") << "empty is not absent";
}

TEST_F(StoreKeys, TimerKeysAreRangeCheckedAfterConversion) {
  const struct {
    const char* key;
    const char* value;
    std::chrono::milliseconds settings::*field;
    std::chrono::milliseconds expected;
  } cases[] = {
      {"UNANSWER_EXP", "20", &settings::unanswer_exp, 32s},
      {"UNANSWER_EXP", "700", &settings::unanswer_exp, 32s},
      {"UNANSWER_EXP", "60", &settings::unanswer_exp, 60s},
      {"UNANSWER_EXP", "", &settings::unanswer_exp, 180s},
      {"UNANSWER_FW_EXP", "4", &settings::unanswer_fw_exp, 30s},
      {"CALLEE_UNANSWER_EXP", "15", &settings::caller_drop_call_exp, 0s},
      {"CALLEE_UNANSWER_EXP", "16", &settings::caller_drop_call_exp, 16s},
      {"CALLEE_UNANSWER_EXP", "18446744073709551", &settings::caller_drop_call_exp, 0s},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(platform::setsyscfg(c.key, c.value), 0);
    settings s;
    set_osip_default_value(s);
    EXPECT_EQ(s.*c.field, c.expected) << c.key << "=" << c.value;
    ASSERT_EQ(platform::unsetsyscfg(c.key), 0);
  }
  for (const char* value : {"0", "601"}) {
    ASSERT_EQ(platform::setsyscfg("SIP_KEEPALIVE_INTERVAL", value), 0);
    settings s;
    set_osip_default_value(s);
    EXPECT_EQ(s.keepalive_exp, 10s) << value;
  }
}

TEST_F(StoreKeys, ATimerKeyThatIsNoNumberIsNamedAndFallsBack) {
  ASSERT_EQ(platform::setsyscfg("UNANSWER_FW_EXP", "soon"), 0);
  settings s;
  ::testing::internal::CaptureStderr();
  set_osip_default_value(s);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "UNANSWER_FW_EXP \"soon\" is not a number: using 30\n");
  EXPECT_EQ(s.unanswer_fw_exp, 30s);
  ASSERT_EQ(platform::unsetsyscfg("UNANSWER_FW_EXP"), 0);
}

// Runs last in this file: the stack's timer settings only ever change forward.
TEST_F(StoreKeys, StackTimersFromTheStore) {
  settings s;
  set_osip_default_value(s);
  EXPECT_EQ(osip_timer_value().t1, 500ms) << "unset keys leave the stack's values";
  EXPECT_EQ(osip_timer_value().invite_timeout, 32000ms);

  ASSERT_EQ(platform::setsyscfg("RETRANSMIT_T1", "199"), 0);
  set_osip_default_value(s);
  EXPECT_EQ(osip_timer_value().t1, 500ms);
  ASSERT_EQ(platform::setsyscfg("RETRANSMIT_T1", "0x3e8"), 0);
  ASSERT_EQ(platform::setsyscfg("RETRANSMIT_T2", "9000"), 0);
  ASSERT_EQ(platform::setsyscfg("INVITE_TS_EXP", "10"), 0);
  ASSERT_EQ(platform::setsyscfg("NON_INVITE_TS_EXP", "1"), 0);
  set_osip_default_value(s);
  EXPECT_EQ(osip_timer_value().t1, 1000ms);
  EXPECT_EQ(osip_timer_value().t2, 4000ms);
  EXPECT_EQ(osip_timer_value().invite_timeout, 10000ms);
  EXPECT_EQ(osip_timer_value().non_invite_timeout, 32000ms);
  set_osip_timer_value(500ms, 4000ms, 32000ms, 32000ms);
}

}  // namespace
}  // namespace sipua
