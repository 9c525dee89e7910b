#include <gtest/gtest.h>

#include "sipua/settings.h"
#include "sipua/transport.h"

namespace sipua {
namespace {

TEST(SpamFilter, CompiledAtStartSpansLinesAndABadPatternTurnsItOff) {
  settings& cfg = config();
  const bool saved = cfg.spam_filter;
  cfg.spam_filter = true;
  ASSERT_TRUE(transport_spam_compile());
  EXPECT_TRUE(transport_spam_filter("BYE sip:a@b SIP/2.0\r\nUser-Agent: RTC/1.2\r\n\r\n"));
  EXPECT_FALSE(transport_spam_filter("BYE sip:a@b SIP/2.0\r\nUser-Agent: other\r\n\r\n"));

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(transport_spam_compile("(unclosed"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(cfg.spam_filter);
  EXPECT_FALSE(transport_spam_filter("BYE sip:a@b SIP/2.0\r\nUser-Agent: RTC/1.2\r\n\r\n"));
  cfg.spam_filter = saved;
}

}  // namespace
}  // namespace sipua
