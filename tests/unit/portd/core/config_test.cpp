/*
 * Checks how stored settings become texts, numbers and yes/no answers, and how small helpers parse
 * caller ids, trim text, recognise addresses, mask log lines and format times. The Config tests
 * write settings into the private root of CoreTest and read them back through the functions under
 * test. The Texts tests work on their arguments and need no fixture. Most tests walk a table and
 * name the failing row or value in the message.
 */
#include "portd/core/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/store.h"
#include "tests/unit/portd/core/core_fixture.h"

namespace portd {
namespace {

using Config = testing::CoreTest;

TEST_F(Config, NumberedKeysAndTheirLimit) {
  set("L1_DISABLE", "1");
  set("H323_FXO_L1_IN_G3", "");
  // The arguments are formatted into the key before the lookup, so this reads L1_DISABLE.
  EXPECT_EQ(get_syscfg("L%d_DISABLE", 0 + 1), "1");
  EXPECT_EQ(get_syscfg("H323_FXO_L%d_IN_G%d", 1, 3), "");  // empty differs from unset
  EXPECT_EQ(get_syscfg("L%d_DISABLE", 2), std::nullopt);
  // A name that would have to be cut names no key at all.
  set(std::string(syscfg_key_max, 'K'), "cut");
  EXPECT_EQ(get_syscfg("%s", std::string(syscfg_key_max, 'K').c_str()), "cut");
  // A name of exactly syscfg_key_max characters is still looked up. One more character gives
  // nullopt, not the value stored under the shortened name.
  EXPECT_EQ(get_syscfg("%sX", std::string(syscfg_key_max, 'K').c_str()), std::nullopt);
}

// A number setting is read as its reader always read it; one that holds no number is named once
// in the log with the default that is used instead.
TEST_F(Config, NumberSettingsNameWhatIsNoNumber) {
  // Leading digits are enough, so "12s" reads as 12. Base 0 follows the prefix: "0x1A" is 26 and
  // "010" is octal 8. Unset, empty and "twelve" fall back to the default 7.
  const struct {
    const char* value;  // nullptr: unset
    int base;
    long number;
  } cases[] = {{nullptr, 10, 7}, {"", 10, 7},   {"12", 10, 12}, {"12s", 10, 12},
               {"0x1A", 0, 26},  {"010", 0, 8}, {"-3", 10, -3}, {"twelve", 10, 7}};
  for (const auto& c : cases) {
    // Without this the unset row would depend on what an earlier row or test left behind.
    platform::unsetsyscfg("AUTODIAL_TIME");
    if (c.value) set("AUTODIAL_TIME", c.value);
    EXPECT_EQ(key_number("AUTODIAL_TIME", 7, c.base), c.number) << (c.value ? c.value : "unset");
  }
  // Unlike key_number, which gives its default for an empty value, setting_number gives 0 here and
  // not the 2.
  EXPECT_EQ(setting_number("PSTN_FW_FAIL", "", 2), 0) << "an empty value reads as 0";
  set("SBPS", "fast");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(key_number("SBPS", 1152, 10), 1152);
  // The second read must still return the default but add no second line to the log.
  EXPECT_EQ(key_number("SBPS", 1152, 10), 1152);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("SBPS \"fast\" is not a number: using 1152\n"), std::string::npos) << log;
  const auto first = log.find("is not a number");
  EXPECT_EQ(log.find("is not a number", first + 1), std::string::npos) << "named once: " << log;
}

TEST_F(Config, YesNoSettings) {
  portd_channel channel;
  // Channel 0 goes by the L1_ keys: L1_DFC counts for it and L2_DFC does not.
  channel.id = 0;
  // Some answers depend on two settings. SIP_P2P_ENABLE counts only together with ENDPOINT_TYPE
  // SIP, and under SIP the in-band answer comes from INBAND_DTMF, so H323_INBAND_DTMF is ignored
  // there. func_disable is true for a stored "0" and false for a missing key. The lambdas give
  // functions without a channel argument the same type as df_pstn.
  const struct {
    std::vector<std::pair<std::string, std::string>> settings;
    int (*predicate)(const portd_channel&);
    int expected;
  } cases[] = {
      {{}, [](const portd_channel&) { return pound_key_as_digit(); }, 0},
      {{{"POUND_KEY_AS_DIGIT", "1"}}, [](const portd_channel&) { return pound_key_as_digit(); }, 1},
      {{{"SIP_P2P_ENABLE", "1"}}, [](const portd_channel&) { return is_sip_p2p(); }, 0},
      {{{"SIP_P2P_ENABLE", "1"}, {"ENDPOINT_TYPE", "SIP"}},
       [](const portd_channel&) { return is_sip_p2p(); },
       1},
      {{{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "GROUP_MODE"}},
       [](const portd_channel&) { return is_h323_group_mode(); },
       1},
      {{{"H323_INBAND_DTMF", "1"}}, [](const portd_channel&) { return inband_dtmf(); }, 1},
      {{{"ENDPOINT_TYPE", "SIP"}, {"H323_INBAND_DTMF", "1"}},
       [](const portd_channel&) { return inband_dtmf(); },
       0},
      {{{"ENDPOINT_TYPE", "SIP"}, {"INBAND_DTMF", "1"}},
       [](const portd_channel&) { return inband_dtmf(); },
       1},
      {{{"L1_DFC", "PSTN"}}, df_pstn, 1},
      {{{"L1_DFC", "PSTN"}, {"FXO_MODE", "FXO"}}, df_pstn, 0},
      {{{"L2_DFC", "PSTN"}}, df_pstn, 0},
      {{{"CALL_HOLD", "0"}}, [](const portd_channel&) { return func_disable("CALL_HOLD"); }, 1},
      {{}, [](const portd_channel&) { return func_disable("CALL_HOLD"); }, 0},
  };
  int row = 0;
  for (const auto& c : cases) {
    // A row starts from an empty store, so it cannot pass or fail on the settings of the row
    // before.
    for (const auto& [key, _] : platform::syscfg_list()) platform::unsetsyscfg(key);
    for (const auto& [key, value] : c.settings) set(key, value);
    EXPECT_EQ(c.predicate(channel), c.expected) << "row " << row;
    ++row;
  }
}

// The text is what follows "ci(", closing bracket included. The first comma divides it, either
// part may be empty, and a name longer than cid_field_max is cut to that length.
TEST(Texts, CallerIdSplitsNumberAndName) {
  const std::string long_name(80, 'n');
  const struct {
    std::string text, number, name;
  } cases[] = {
      {"555,Ann)", "555", "Ann"},
      {",Ann)", "", "Ann"},
      {"555)", "555", ""},
      {"555,Doe, John)", "555", "Doe, John"},  // sipua leaves commas in names as they are
      {"555," + long_name + ")", "555", long_name.substr(0, cid_field_max)},
  };
  for (const auto& c : cases) {
    const caller_id got = parse_cid(c.text);
    EXPECT_EQ(got.number, c.number) << c.text;
    EXPECT_EQ(got.name, c.name) << c.text;
  }
}

TEST(Texts, ChopAddressAndMask) {
  EXPECT_EQ(chop("  dl \t\n"), "dl");
  EXPECT_EQ(chop(" \t "), "");
  EXPECT_EQ(chop(""), "");

  // Stars count as dots, since a telephone keypad has no dot. The accepted texts have three
  // separators, even "1.2.3." with nothing after the last; the rejected ones have four or none.
  const struct {
    std::string_view text;
    int expected;
  } addresses[] = {
      {"192.168.1.10", 1}, {"192*168*1*10", 1}, {"1.2.3.", 1}, {"1.2.3.4.", 0}, {"", 0}};
  for (const auto& a : addresses) EXPECT_EQ(is_ipaddr(a.text), a.expected) << a.text;

  EXPECT_EQ(log_masked("AT+CPIN=1234"), "AT+CPIN=****");
  // Masking covers both quoted values up to the semicolon and leaves the command after it
  // readable. A query such as AT+CPIN? carries no value and stays as it is.
  EXPECT_EQ(log_masked("at+cpin=\"1234\",\"5678\";+CSQ"), "at+cpin=****;+CSQ");
  EXPECT_EQ(log_masked("AT+CPIN?"), "AT+CPIN?");
  EXPECT_EQ(log_masked("AT+CSQ"), "AT+CSQ");
  EXPECT_EQ(log_masked("AT+VTS=5;+CPAS"), "AT+VTS=<key>;+CPAS");  // a key sent in a call
  EXPECT_EQ(log_masked("DTMF 5"), "DTMF <key>");
  EXPECT_EQ(log_masked("ATD5551234;"), "ATD5551234;");
}

// 1'700'000'000 is 22:13:20 UTC on 14 November 2023. XST-2 gives 20:13:20, where the usual POSIX
// reading of the sign would give 00:13:20 the next day. XST+5 gives 03:13:20 the next day, but
// only after reset_timezone; until then the zone applied first stays in force.
TEST_F(Config, TimeZoneSignIsTurnedOverOnce) {
  reset_timezone();
  set("TZ", "XST-2");  // two hours west of Greenwich, as the store counts
  EXPECT_EQ(gettime(1'700'000'000), "2023-11-14 20:13:20");
  set("TZ", "XST+5");
  EXPECT_EQ(gettime(1'700'000'000), "2023-11-14 20:13:20");  // applied once
  reset_timezone();
  EXPECT_EQ(gettime(1'700'000'000), "2023-11-15 03:13:20");
  // A time of 0 gives a text of 8 characters instead of the 19 of a full date and time.
  EXPECT_EQ(gettime(0).size(), 8u);
  set("TZ", "UTC0");
  reset_timezone();
  // The call after the reset applies UTC0, so XST+5 is not left in force for later tests.
  gettime(1);
}

}  // namespace
}  // namespace portd
