// The signalling ciphers as the SIP transport applies them: framing, the two orders, and the
// account lookup of the VOS2000 cipher.
#include "sipua/transport_crypt.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "crypt/fast.h"
#include "crypt/rc4.h"
#include "crypt/vos.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/contact.h"
#include "sipua/group.h"
#include "sipua/settings.h"
#include "tests/unit/platform/temp_root.h"

namespace sipua {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes text(std::string_view s) { return {s.begin(), s.end()}; }

constexpr std::string_view invite =
    "INVITE sip:2002@example.net SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
    "From: <sip:1001@example.net>;tag=1\r\n"
    "To: <sip:2002@example.net>\r\n"
    "Call-ID: a@b\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";

class TransportCrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    config() = settings{};
    config().debug = false;
    the_app = std::make_unique<app>();
    group& g = the_app->phone.groups.push_back(std::make_unique<group>(the_app->phone));
    alias& a = g.accounts.push_back(std::make_unique<alias>(g));
    contact& c = a.contacts.push_back(std::make_unique<contact>(a));
    c.dial_digits = "1001";
    c.password = "secret";
  }
  void TearDown() override {
    the_app.reset();
    config() = settings{};
  }

  // What the receiving side makes of a datagram; none when it is dropped.
  std::optional<std::string> receive(const bytes& datagram) {
    std::vector<char> buffer(datagram.begin(), datagram.end());
    buffer.resize(datagram.size() + 1);
    const auto n = transport_decrypt(the_app->phone, buffer, datagram.size());
    if (!n) return std::nullopt;
    EXPECT_EQ(buffer[*n], '\0');
    return std::string(buffer.data(), *n);
  }

  platform::testing::temp_root root;
  std::unique_ptr<app> the_app;
};

TEST_F(TransportCrypt, FastFrameIsBlanksTextAndANulInWholeBlocks) {
  config().fast_crypt = true;
  const struct {
    std::string message;
    std::size_t blanks;
  } cases[] = {{"ABCDEF", 1}, {"ABCDEFG", 8}, {"ABCDEFGHI", 6}};
  for (const auto& c : cases) {
    bytes data = text(c.message);
    EXPECT_TRUE(transport_encrypt(the_app->phone, data));
    ASSERT_EQ(data.size() % 8, 0u) << c.message;
    bytes clear = data;
    crypto::fast_decrypt(clear, clear);
    bytes expected(c.blanks, ' ');
    expected.insert(expected.end(), c.message.begin(), c.message.end());
    expected.push_back(0);
    EXPECT_EQ(clear, expected) << c.message;
    EXPECT_EQ(receive(data), c.message);
  }
  // Too short for the fast cipher: sent by the next one, here none.
  bytes tiny = text("ab");
  EXPECT_TRUE(transport_encrypt(the_app->phone, tiny));
  EXPECT_EQ(tiny, text("ab"));
  // Received: short datagrams are plain, longer ones must be whole blocks.
  EXPECT_EQ(receive(text("plain")), "plain");
  EXPECT_EQ(receive(text("nine byte")), std::nullopt);
}

TEST_F(TransportCrypt, WithTwoCiphersOnSendingAndReceivingTakeDifferentOnes) {
  config().fast_crypt = true;
  config().rc4_crypt = true;
  config().rc4_key = "k";
  bytes data = text(invite);
  EXPECT_TRUE(transport_encrypt(the_app->phone, data));
  EXPECT_EQ(data.size() % 8, 0u);  // fast first when sending

  bytes rc4 = text(invite);
  crypto::rc4_state state;
  crypto::rc4_setup(state, text("k"));
  crypto::rc4_crypt(state, rc4);
  EXPECT_EQ(receive(rc4), std::string(invite));  // rc4 before fast when receiving
}

TEST_F(TransportCrypt, FramingCiphersLeaveWhatTheyCannotFrameInTheClear) {
  config().vos_crypt = true;
  bytes data = text(invite);
  EXPECT_TRUE(transport_encrypt(the_app->phone, data));
  ASSERT_EQ(data.size(), invite.size() + 14);
  EXPECT_EQ(data[0], 0x4B);
  EXPECT_EQ(receive(data), std::string(invite));

  std::string stranger(invite);
  stranger.replace(stranger.find("1001"), 4, "3003");  // no account
  bytes clear = text(stranger);
  EXPECT_TRUE(transport_encrypt(the_app->phone, clear));
  EXPECT_EQ(clear, text(stranger));
  EXPECT_EQ(receive(clear), stranger);  // not a frame: taken as it came

  config() = settings{};
  config().debug = false;
  config().avs_crypt = true;
  bytes avs = text(invite);
  EXPECT_TRUE(transport_encrypt(the_app->phone, avs));
  EXPECT_EQ(avs.size(), invite.size() + 4);
  EXPECT_EQ(receive(avs), std::string(invite));

  config().avs_crypt = false;
  config().n2c_crypt = true;
  bytes n2c = text(invite);
  EXPECT_TRUE(transport_encrypt(the_app->phone, n2c));
  EXPECT_EQ(n2c.size(), invite.size() + 4);
  EXPECT_EQ(receive(n2c), std::string(invite));
  EXPECT_EQ(receive(text("\r\n\r\n")), "\r\n\r\n");  // a keepalive passes
}

TEST_F(TransportCrypt, InPlaceCiphersRoundTrip) {
  for (bool settings::*flag :
       {&settings::et263_crypt, &settings::ecm_crypt, &settings::xor_crypt}) {
    config() = settings{};
    config().debug = false;
    config().*flag = true;
    bytes data = text(invite);
    EXPECT_TRUE(transport_encrypt(the_app->phone, data));
    EXPECT_NE(data, text(invite));
    EXPECT_EQ(data.size(), invite.size());
    EXPECT_EQ(receive(data), std::string(invite));
  }
}

TEST_F(TransportCrypt, Et263SettingsTheTransformRefusesStopTheStartAndNothingLeavesClear) {
  const struct {
    int type, depth;
    bool accepted;
  } cases[] = {{1, 40, true}, {1, 4, true},  {1, 3, false}, {1, -5, false}, {9, 3, false},
               {2, 2, true},  {2, 1, false}, {3, 4, true},  {4, 1, false}};
  for (const auto& c : cases) {
    config().et263_crypt = true;
    config().et263_crypt_t = c.type;
    config().et263_crypt_l = c.depth;
    EXPECT_EQ(transport_crypt_init() == 0, c.accepted) << c.type << " " << c.depth;
    config().et263_crypt = false;
    EXPECT_EQ(transport_crypt_init(), 0) << "unused settings are no error";
  }
  // Should a refused depth reach the transport all the same, nothing passes it.
  config().et263_crypt = true;
  config().et263_crypt_l = -5;
  bytes data = text(invite);
  EXPECT_FALSE(transport_encrypt(the_app->phone, data));
  EXPECT_EQ(receive(text(invite)), std::nullopt);
}

TEST_F(TransportCrypt, PasswordLookupFollowsTheAccounts) {
  EXPECT_EQ(get_vos_passwd_by_id(the_app->phone, "1001"), "secret");
  EXPECT_EQ(get_vos_passwd_by_id(the_app->phone, "1002"), std::nullopt);
}

}  // namespace
}  // namespace sipua
