// The INVITE and re-INVITE as they go on the wire: servers of this field match these headers
// as text, so their forms and places are kept to the character.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sipua/osip-additions/stack.h"
#include "sipua/settings.h"
#include "sipua/sipmsg.h"
#include "tests/unit/sipua/signalling/in_call.h"

namespace sipua::testing {
namespace {

std::string wire(osip_message_t& m) {
  std::string text;
  EXPECT_EQ(osip_message_to_str(m, text), 0);
  return text;
}

// The header line that begins with the name, without its line end.
std::string header_line(const std::string& text, std::string_view name) {
  const auto at = text.find("\r\n" + std::string(name) + ": ");
  if (at == std::string::npos) return {};
  const auto end = text.find("\r\n", at + 2);
  return text.substr(at + 2, end - at - 2);
}

class wire_test : public in_call_test {};

// The far end takes the re-INVITE's Contact as the target of its own requests in the call, so
// it must be one URI, with no blank before its transport: a NOTIFY or BYE sent to
// "sip:200@host; transport=udp" has a request line that nobody reads.
TEST_F(wire_test, ReinviteContactIsOneUriWithItsTransport) {
  message_ptr m;
  ASSERT_EQ(build_reinvite_msg(m, application_->phone, *the_line, *account_), 0);
  const std::string text = wire(*m);
  EXPECT_EQ(header_line(text, "Contact"), "Contact: <sip:200@127.0.0.1:5060;transport=udp>");
  EXPECT_TRUE(text.starts_with("INVITE sip:555@127.0.0.1:5062;transport=udp SIP/2.0\r\n")) << text;
}

TEST_F(wire_test, AnonymousCallerIsNamedBare) {
  the_line->active.reset();
  const struct {
    int pmode;
    std::string_view from;
  } cases[] = {{0, "From: Anonymous <sip:anonymous@127.0.0.1>;tag="},
               {1, "From: Anonymous <sip:200@127.0.0.1>;tag="}};
  for (const auto& c : cases) {
    config().pmode = c.pmode;
    message_ptr m;
    ASSERT_EQ(build_invite_msg(m, application_->phone, *the_line, "sip:555@127.0.0.1", nullptr,
                               nullptr, true),
              0);
    EXPECT_TRUE(header_line(wire(*m), "From").starts_with(c.from)) << wire(*m);
  }
}

TEST_F(wire_test, ReplacesLeadsTheOtherHeaders) {
  the_line->active.reset();
  message_ptr m;
  ASSERT_EQ(build_invite_msg(m, application_->phone, *the_line,
                             "<sip:555@127.0.0.1?Replaces=abc%40h%3Bto-tag%3D1%3Bfrom-tag%3D2>",
                             nullptr, nullptr, false),
            0);
  const std::string text = wire(*m);
  EXPECT_EQ(header_line(text, "Replaces"), "Replaces: abc@h;to-tag=1;from-tag=2") << text;
  const auto contact_end = text.find("\r\n", text.find("\r\nContact: ") + 2);
  EXPECT_EQ(text.find("\r\nReplaces: "), contact_end) << text;
  EXPECT_LT(text.find("\r\nReplaces: "), text.find("\r\nMax-Forwards: ")) << text;
}

}  // namespace
}  // namespace sipua::testing
