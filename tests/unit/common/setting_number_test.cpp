/*
 * Checks how setting texts become numbers, ports and log lines. The form decides which bases are
 * read and whether text after the number is allowed, and port reading adds the range 1 to 65535 on
 * top. Unusable text gives nullopt, so a real 0 stays distinct from a failure, and bad_number
 * words the message for the log.
 */
#include "common/setting_number.h"

#include <gtest/gtest.h>

#include <optional>

namespace common {
namespace {

constexpr auto decimal = number_form::decimal;
constexpr auto any_base = number_form::any_base;
constexpr auto whole = number_form::whole;

TEST(SettingNumber, EachFormReadsItsNumbers) {
  // Decimal stops at the first non-digit, so "0x10" gives 0 and "010" gives 10. With any_base
  // those two give 16 and 8. Whole reads the same bases but refuses anything left over, though
  // leading spaces are fine.
  const struct {
    std::string_view text;
    number_form form;
    std::optional<int> value;
  } cases[] = {
      {"5060", decimal, 5060},
      {" -12", decimal, -12},
      {"+7", decimal, 7},
      {"12abc", decimal, 12},  // what follows the number is ignored
      {"010", decimal, 10},
      {"0x10", decimal, 0},
      {"abc", decimal, std::nullopt},
      {"", decimal, std::nullopt},
      {"-", decimal, std::nullopt},
      {"2147483647", decimal, 2147483647},
      {"2147483648", decimal, std::nullopt},  // no setting is wider than an int
      {"99999999999999999999", decimal, std::nullopt},
      {"0x10", any_base, 16},
      {"0XfF", any_base, 255},
      {"010", any_base, 8},
      {"0xb8;", any_base, 184},
      {"ten", any_base, std::nullopt},
      {" 0x10", whole, 16},
      {"0x10 ", whole, std::nullopt},
      {"010", whole, 8},
      {"08", whole, std::nullopt},  // 0 and then a digit that octal lacks
      {"4k", whole, std::nullopt},
      {" ", whole, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_number(c.text, c.form), c.value)
        << '"' << c.text << "\" in form " << static_cast<int>(c.form);
}

TEST(SettingNumber, PortsLieBetweenOneAnd65535) {
  const struct {
    std::string_view text;
    std::optional<int> port;
  } cases[] = {{"1", 1},
               {"65535", 65535},
               {"5070x", 5070},
               {"0", std::nullopt},
               {"65536", std::nullopt},
               {"-5060", std::nullopt},
               {"abc", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(read_port(c.text, decimal), c.port) << c.text;
  // The form is passed through to the number reader: 0x13c4 is 5060, where decimal would stop at 0
  // and find no valid port.
  EXPECT_EQ(read_port("0x13c4", any_base), 5060);
}

TEST(SettingNumber, ThePortOfAnAddressFollowsItsColon) {
  const struct {
    std::string_view address;
    std::optional<int> port;
  } cases[] = {
      {"10.0.0.1", 3478},          {"sip.test:5070", 5070},        {"10.0.0.1:99999", std::nullopt},
      {"10.0.0.1:", std::nullopt}, {"10.0.0.1:abc", std::nullopt}, {":0", std::nullopt}};
  // The default 3478 serves just an address without a colon. Once there is a colon, an empty or
  // bad port gives nullopt, so a typing error is not hidden by the default.
  for (const auto& c : cases) EXPECT_EQ(read_address_port(c.address, 3478), c.port) << c.address;
}

// The backslash is escaped as well, so an escape in the log cannot be confused with the same
// characters typed in the value.
TEST(SettingNumber, TheLogLineNamesSettingValueAndWhatIsUsed) {
  EXPECT_EQ(bad_number("SIP_LOCAL_PORT", "abc", a_port, "using 5060"),
            "SIP_LOCAL_PORT \"abc\" is not a port (1 to 65535): using 5060");
  EXPECT_EQ(bad_number("--dtmf", "x1", a_number, "using 101"),
            "--dtmf \"x1\" is not a number: using 101");
  // A value from the environment can hold anything: it cannot start a line or colour the log.
  EXPECT_EQ(bad_number("K", "1\n\x1b[31m\\", a_number, "using 0"),
            "K \"1\\x0a\\x1b[31m\\x5c\" is not a number: using 0");
  // Six of the 70 digits are dropped and dots mark the cut, which bounds the length of the log
  // line.
  EXPECT_EQ(bad_number("K", std::string(70, '9'), a_number, "using 0"),
            "K \"" + std::string(64, '9') + "...\" is not a number: using 0");
}

}  // namespace
}  // namespace common
