#include "sipua/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace sipua {
namespace {

std::string text(const md5_hex& hex) { return hex.data(); }

TEST(Digest, Md5MatchesReferenceValues) {
  const struct {
    std::string_view input, hex;
  } cases[] = {{"", "d41d8cd98f00b204e9800998ecf8427e"},
               {"abc", "900150983cd24fb0d6963f7d28e17f72"},
               {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"}};
  for (const auto& c : cases) {
    const auto digest =
        MD5({reinterpret_cast<const unsigned char*>(c.input.data()), c.input.size()});
    EXPECT_EQ(text(CvtHex(digest)), c.hex) << c.input;
  }
}

TEST(Digest, ResponseMatchesTheWorkedExample) {
  const md5_hex ha1 = DigestCalcHA1("", "Mufasa", "testrealm@host.com", "Circle Of Life",
                                    "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b");
  EXPECT_EQ(text(DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001",
                                    "0a4f113b", "auth", "GET", "/dir/index.html", "")),
            "6629fae49393a05397450978507c4ef1");
  // Without qop the response is MD5(HA1:nonce:HA2).
  const md5_hex plain = DigestCalcResponse(ha1, "n", "", "", "", "GET", "/", "");
  const md5_hex ha2 = CvtHex(MD5({reinterpret_cast<const unsigned char*>("GET:/"), 5}));
  const std::string joined = text(ha1) + ":n:" + text(ha2);
  EXPECT_EQ(
      text(plain),
      text(CvtHex(MD5({reinterpret_cast<const unsigned char*>(joined.data()), joined.size()}))));
}

TEST(Digest, SessionHashUsesRawDigestAndCnonce) {
  const md5_hex plain = DigestCalcHA1("MD5", "u", "r", "p", "n", "c");
  const md5_hex session = DigestCalcHA1("MD5-sess", "u", "r", "p", "n", "c");
  const auto first = MD5({reinterpret_cast<const unsigned char*>("u:r:p"), 5});
  std::basic_string<unsigned char> input(first.begin(), first.end());
  for (const char c : std::string_view(":n:c")) input.push_back(static_cast<unsigned char>(c));
  EXPECT_EQ(text(session), text(CvtHex(MD5({input.data(), input.size()}))));
  EXPECT_NE(text(plain), text(session));
}

TEST(Digest, UnquoteTakesTheFirstQuotedText) {
  EXPECT_EQ(unq("\"realm\""), "realm");
  EXPECT_EQ(unq("bare"), "bare");
  EXPECT_EQ(unq("\"open"), "open");
  EXPECT_EQ(unq(""), "");
}

}  // namespace
}  // namespace sipua
