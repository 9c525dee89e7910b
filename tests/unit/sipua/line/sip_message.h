// SIP messages from literal texts, for the tests that feed a line or a transfer session what
// the network would send.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/osip-additions/stack.h"

namespace sipua::testing {

// The message a text parses to; a text that does not parse fails the test.
inline message_ptr parse(std::string_view text) {
  osip_message_t* m = nullptr;
  EXPECT_EQ(osip_message_parse2(m, text), 0) << text;
  return message_ptr(m);
}

}  // namespace sipua::testing
