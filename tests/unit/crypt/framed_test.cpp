// The AVS and VOS2000 signalling frames.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "crypt/avs.h"
#include "crypt/debug.h"
#include "crypt/rc4.h"
#include "crypt/vos.h"

namespace crypto {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// A table whose every byte is its own offset, so the key bytes are easy to follow by hand.
avs_key_table counting_table() {
  avs_key_table table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i);
  return table;
}

TEST(Avs, FrameBytesByHand) {
  // Row 1 starts at 0x10; factor 0x20. Length 6 = 00 06.
  // 00^10^20=30, 06^11^20=37, 'A'(41)^12^20=73, 'B'(42)^13^20=71.
  EXPECT_EQ(avs_frame(text("AB"), 1, 0x20, counting_table()),
            (bytes{0x01, 0x20, 0x30, 0x37, 0x73, 0x71}));
  // The column wraps after 16 bytes: byte 18 takes the row's first key byte again.
  const bytes frame = avs_frame(bytes(20, 0), 0, 0, counting_table());
  EXPECT_EQ(frame[18], 0x00);
  EXPECT_EQ(frame[19], 0x01);
}

TEST(Avs, RoundTripAndRefusals) {
  const bytes message = text(std::string(100, 'x'));
  bytes buf = message;
  ASSERT_EQ(avs_encrypt(buf), 104);
  ASSERT_EQ(buf.size(), 104u);
  const bytes sent = buf;
  EXPECT_EQ(avs_decrypt(buf), 1);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), buf.begin()));
  EXPECT_EQ(bytes(buf.begin() + 100, buf.end()), bytes(4, 0));

  bytes shorter(sent.begin(), sent.end() - 1);  // the length field is one too many
  const bytes kept = shorter;
  EXPECT_EQ(avs_decrypt(shorter), 0);
  EXPECT_EQ(shorter, kept);
  bytes four = {1, 2, 3, 4};
  EXPECT_EQ(avs_decrypt(four), 0);
  EXPECT_EQ(four, (bytes{1, 2, 3, 4}));
  bytes empty;
  EXPECT_EQ(avs_encrypt(empty), 0);
  EXPECT_TRUE(empty.empty());
}

TEST(Avs, LeavesTheSharedGeneratorAlone) {
  std::srand(42);
  const int expected = std::rand();
  std::srand(42);
  bytes buf = text("MESSAGE");
  avs_encrypt(buf);
  EXPECT_EQ(std::rand(), expected);
}

constexpr std::string_view request =
    "INVITE sip:2002@example.net SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
    "From: <sip:1001@example.net>;tag=1\r\n"
    "To: <sip:2002@example.net>\r\n"
    "Call-ID: a@b\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Length: 0\r\n\r\n";

std::optional<std::string> known(std::string_view id) {
  if (id == "1001") return std::string("secret");
  return std::nullopt;
}

TEST(Vos, FrameBeginsWithHeaderAndIdentifier) {
  bytes buf = text(request);
  const int length = vos_encrypt(buf, known);
  ASSERT_EQ(length, static_cast<int>(request.size() + 4 + 10));
  const std::size_t body = request.size() + 6;
  const bytes head{0x4B,
                   0x53,
                   0x00,
                   0x00,
                   0x00,
                   0x01,
                   static_cast<std::uint8_t>(body >> 8),
                   static_cast<std::uint8_t>(body),
                   0x00,
                   0x04,
                   '1',
                   '0',
                   '0',
                   '1'};
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + 14), head);
  bytes cipher = text(request);
  rc4_state state;
  rc4_setup(state, std::span(reinterpret_cast<const std::uint8_t*>("secret"), 6));
  rc4_crypt(state, cipher);
  EXPECT_EQ(bytes(buf.begin() + 14, buf.end()), cipher);

  EXPECT_EQ(vos_decrypt(buf, known), static_cast<int>(request.size()));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf.data()), request.size()), request);
  EXPECT_EQ(buf[request.size()], 0);  // the text ends in zero bytes
}

TEST(Vos, IdentifierOfResponsesIsTheToUser) {
  EXPECT_EQ(get_vos_id_by_msg(request), "1001");
  const std::string response =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
      "From: <sip:1001@example.net>;tag=1\r\nTo: <sip:2002@example.net>;tag=2\r\n"
      "Call-ID: a@b\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(get_vos_id_by_msg(response), "2002");
  EXPECT_FALSE(get_vos_id_by_msg("not a SIP message"));
}

TEST(Vos, SenderRefusesWhatItCannotFrame) {
  const std::string no_user =
      "OPTIONS sip:example.net SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK2\r\n"
      "From: <sip:example.net>;tag=1\r\nTo: <sip:example.net>\r\nCall-ID: c@d\r\n"
      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  for (const std::string& message :
       {no_user, std::string("garbage"),
        std::string(request).replace(request.find("1001"), 4, "3003")}) {
    bytes buf = text(message);
    EXPECT_EQ(vos_encrypt(buf, known), -1) << message;
    EXPECT_EQ(buf, text(message));
  }
}

TEST(Vos, ReceiverRefusesLyingFrames) {
  bytes good = text(request);
  vos_encrypt(good, known);
  bytes longer = good;
  longer.push_back(0);
  bytes unknown = good;
  unknown[10] = '9';
  const struct {
    bytes frame;
    std::string_view why;
  } cases[] = {
      {{0x4B, 0x53, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0xFF}, "identifier past the end"},
      {longer, "length field + 8 differs from the size"},
      {unknown, "identifier without an account"},
      {{0x4B, 0x54, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00}, "protocol id"},
      {{0x4B, 0x53, 0x00}, "short"},
  };
  for (const auto& c : cases) {
    bytes data = c.frame;
    EXPECT_EQ(vos_decrypt(data, known), -1) << c.why;
    EXPECT_EQ(data, c.frame) << c.why;
  }
}

std::vector<std::string> debug_lines;

TEST(Vos, FailuresAreLoggedWithoutThePassword) {
  set_debug_writer(
      [](const char*, int, const char*, std::string_view line) { debug_lines.emplace_back(line); });
  std::string stranger(request);
  stranger.replace(stranger.find("1001"), 4, "3003");
  bytes buf = text(stranger);
  vos_encrypt(buf, known);
  buf = text(request);
  vos_encrypt(buf, known);
  buf.back() ^= 1;
  buf.push_back(0);  // the length no longer matches
  vos_decrypt(buf, known);
  set_debug_writer(nullptr);
  ASSERT_EQ(debug_lines.size(), 3u);
  EXPECT_EQ(debug_lines[0], "\t\tcan not get password!");
  EXPECT_EQ(debug_lines[1], "\t\t\x1b[1;31mFUNCTION FAILED\x1b[m");
  for (const auto& line : debug_lines) EXPECT_EQ(line.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace crypto
