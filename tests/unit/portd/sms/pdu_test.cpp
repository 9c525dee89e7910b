#include "portd/sms/pdu.h"

#include <gtest/gtest.h>

#include <string>

namespace portd {
namespace {

std::string hex(const std::optional<bytes>& data) {
  return data ? to_hex(*data) : std::string("none");
}

TEST(Pdu, EncodesSingleSubmit) {
  const bytes hi = {0xE8, 0x34};
  EXPECT_EQ(hex(pdu_encode(hi, 2, "+12345", coding_7bit)), "00110005912143F500000002E834");
  // UTF-8 converted here: 0xE0 leads (Thai) are characters, not the end of the text.
  const std::string thai = "\xE0\xB8\x81";  // U+0E01
  EXPECT_EQ(hex(pdu_encode({reinterpret_cast<const std::uint8_t*>(thai.data()), thai.size()},
                           thai.size(), "123", coding_utf8)),
            "001100038121F300080002"
            "0E01");
}

TEST(Pdu, RefusesWhatCannotGoOut) {
  const bytes body = {0x41};
  const char* bad_numbers[] = {"", "+", "12a", "123456789012345678901", "1 2", "+1+2"};
  for (const char* number : bad_numbers)
    EXPECT_EQ(pdu_encode(body, 1, number, coding_7bit), std::nullopt) << number;
  EXPECT_NE(pdu_encode(body, 1, "+12345678901234567890", coding_7bit), std::nullopt);
  // Text that is not UTF-8, or beyond what UCS2 carries, fails instead of going out empty.
  const std::string bad[] = {"a\x80", "\xC0\xAF", "\xE4\xB8", "\xED\xA0\x80", "\xF0\x9F\x98\x80"};
  for (const std::string& text : bad) {
    EXPECT_EQ(utf8toucs2(text, 140), std::nullopt) << text;
    EXPECT_EQ(pdu_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                         text.size(), "1", coding_utf8),
              std::nullopt);
  }
  EXPECT_EQ(pdu_encode(body, 1, "1", 7), std::nullopt);
  EXPECT_EQ(pdu_encode(body, 9, "1", coding_7bit), std::nullopt);  // claims more than it holds
}

TEST(Pdu, SeptetsAndAlphabet) {
  const auto septets = ascii_to_septets("a@b$_1");
  ASSERT_TRUE(septets);
  EXPECT_EQ(*septets, (bytes{0x61, 0x00, 0x62, 0x02, 0x11, 0x31}));
  EXPECT_EQ(septets_to_utf8(*septets), "a@b$_1");
  // Characters that need the extension table, or are not in the alphabet, go out as UCS2.
  for (const char* text : {"[x]", "a`b", "\x01", "caf\xC3\xA9"})
    EXPECT_EQ(ascii_to_septets(text), std::nullopt) << text;
  const bytes escaped = {0x1B, 0x65, 0x1B, 0x3C, 0x7F};
  EXPECT_EQ(septets_to_utf8(escaped), "\xE2\x82\xAC[\xC3\xA0");

  // Every shift of the fill survives a round trip.
  const auto text = *ascii_to_septets("The quick brown fox!");
  for (int fill = 0; fill < 7; ++fill) {
    const bytes packed = pack_septets(text, fill);
    EXPECT_EQ(packed.size(), (fill + text.size() * 7 + 7) / 8);
    EXPECT_EQ(unpack_septets(packed, text.size(), fill), text) << fill;
  }
  EXPECT_EQ(to_hex(pack_septets(*ascii_to_septets("hi"))), "E834");
  EXPECT_EQ(unpack_septets(bytes{0xE8}, 2), std::nullopt);
}

TEST(Pdu, ConcatenatedParts) {
  const std::string text(161, 'x');
  const auto septets = *ascii_to_septets(text);
  ASSERT_EQ(septet_parts(septets.size()), 2);
  EXPECT_EQ(septet_parts(160), 0);
  EXPECT_EQ(ucs2_parts(140), 0);
  EXPECT_EQ(ucs2_parts(142), 2);

  const auto first = pdu_udh_encode(septets, septets.size(), "123", coding_7bit, 2, 1);
  const auto last = pdu_udh_encode(septets, septets.size(), "123", coding_7bit, 2, 2);
  ASSERT_TRUE(first && last);
  // 00 41 00 03 81 21F3 00 | dcs udl | header
  EXPECT_EQ(to_hex(*first).substr(0, 32), "004100038121F30000A0050003000201");
  EXPECT_EQ(first->size(), 10 + 140u);
  EXPECT_EQ((*last)[9], 15);  // 8 characters and the header's 7 septets
  EXPECT_EQ(pdu_udh_encode(septets, septets.size(), "123", coding_7bit, 2, 3), std::nullopt);
  // The last part carries the characters after the first 153, behind header and fill bit.
  const auto tail = unpack_septets(std::span(*last).subspan(16), 8, 1);
  EXPECT_EQ(tail, bytes(8, 'x'));
}

TEST(Pdu, TellsWhyATextIsNoUtf8) {
  const struct {
    std::string text;
    const char* logged;
  } cases[] = {
      {"a\x80", "convert fail 0xF0 0xE0\n"},             // a continuation byte first
      {"\xC0\xAF", "convert fail 0xF0 0xE0\n"},          // a lead that is never valid
      {"\xF0\x9F\x98\x80", "convert fail 0xF0 0xE0\n"},  // beyond what UCS2 carries
      {"\xE4\xB8", "convert fail SEQ\n"},                // cut short
      {"\xC3\x41", "convert fail SEQ\n"},                // no continuation byte
      {"\xED\xA0\x80", "convert fail SEQ\n"},            // a surrogate
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(utf8toucs2(c.text, 140), std::nullopt);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.ends_with(std::string(c.logged) + "\n")) << log;
  }
}

TEST(Pdu, DecodesDeliver) {
  // Service centre, first octet, sender, protocol, coding, time stamp (zone +32 quarters),
  // user-data length and the packed "hello".
  const std::string hello =
      "07911326040000F0040B913146610089F6000099309251619523"
      "05" +
      to_hex(pack_septets(*ascii_to_septets("hello")));
  const auto got = pdu_decode_to_utf8(hello);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sender, "+13641600986");
  EXPECT_EQ(got->smsc, "+31624000000");
  EXPECT_EQ(got->timestamp, "2099-03-29 15:16:59 +32");
  EXPECT_EQ(got->text, "hello");

  // "@" in the middle of a text, an alphanumeric sender, UCS2 and a concatenated part.
  const std::string at =
      "00040B913146610089F600009930925161952B"
      "03" +
      to_hex(pack_septets(bytes{0x61, 0x00, 0x62}));
  const auto with_at = pdu_decode_to_utf8(at);
  ASSERT_TRUE(with_at);
  EXPECT_EQ(with_at->text, "a@b");
  EXPECT_EQ(with_at->timestamp, "2099-03-29 15:16:59 -32");

  const std::string alpha = "000407D0" + to_hex(pack_septets(*ascii_to_septets("Bank"))) +
                            "0008"
                            "99309251619523"
                            "04"
                            "4F60597D";
  const auto from_alpha = pdu_decode_to_utf8(alpha);
  ASSERT_TRUE(from_alpha);
  EXPECT_EQ(from_alpha->sender, "Bank");
  EXPECT_EQ(from_alpha->text, "\xE4\xBD\xA0\xE5\xA5\xBD");

  // UCS2 part 1 of 2: the header is skipped by its length, whatever its first bytes are.
  const std::string part =
      "0044038121F3000899309251619523"
      "0A"
      "050003070201"
      "00410042";
  const auto from_part = pdu_decode_to_utf8(part);
  ASSERT_TRUE(from_part);
  EXPECT_EQ(from_part->text, "AB");
  // 7-bit part: header of 6 octets, one fill bit, then the text.
  const bytes header = {0x05, 0x00, 0x03, 0x07, 0x02, 0x02};
  bytes ud = header;
  const bytes packed = pack_septets(*ascii_to_septets("tail"), 1);
  ud.insert(ud.end(), packed.begin(), packed.end());
  const auto from_7bit_part = pdu_decode_to_utf8(
      "0044038121F3000099309251619523"
      "0B" +
      to_hex(ud));
  ASSERT_TRUE(from_7bit_part);
  EXPECT_EQ(from_7bit_part->text, "tail");
}

TEST(Pdu, DecodesWhatAnotherEncoderWrote) {
  // SMS-DELIVER PDUs as python3-gammu encodes them from the number and the text: odd digit
  // counts with their filler, and the extension table behind its escapes.
  const struct {
    const char* hex;
    const char* sender;
    const char* text;
  } cases[] = {
      {"07911326040000F0000791947121F300006221928000000010E10D4ABC49816A9B3268C3C36F7C", "+4917123",
       "a{b} 5\u20AC [x]"},
      {"07911326040000F00005812143F5000062219280000000081BCAA6B7796D80", "12345", "^~\\|"},
      {"07911326040000F0000781550501F00000622192800000000780806000AA7800", "5550100",
       "@\u00A3$\u00A5 \u03A9\u00DF"},
  };
  for (const auto& c : cases) {
    const auto got = pdu_decode_to_utf8(c.hex);
    ASSERT_TRUE(got) << c.hex;
    EXPECT_EQ(got->sender, c.sender) << c.hex;
    EXPECT_EQ(got->text, c.text) << c.hex;
    EXPECT_EQ(got->smsc, "+31624000000") << c.hex;
    EXPECT_EQ(got->timestamp, "2026-12-29 08:00:00 +00") << c.hex;
  }
}

TEST(Pdu, EscapesAndDigitCountsAsTheAlphabetDefinesThem) {
  // An escape before a septet that the extension table lacks shows the main table's character;
  // two escapes (room for a further table) show a blank; a last lone escape shows a blank.
  const struct {
    bytes septets;
    const char* text;
  } escapes[] = {
      {{0x41, 0x1B, 0x41, 0x42}, "AAB"}, {{0x1B, 0x0D, 0x61}, "\ra"},
      {{0x1B, 0x1B, 0x61}, " a"},        {{0x61, 0x1B}, "a "},
      {{0x1B, 0x65}, "\u20AC"},
  };
  for (const auto& c : escapes) EXPECT_EQ(septets_to_utf8(c.septets), c.text) << hex(c.septets);

  // The sender's digit count says where the number ends, whatever its last nibble holds.
  const struct {
    const char* address;
    const char* sender;
  } senders[] = {
      {"0581214305", "12345"},  // filler 0 in place of F
      {"0591214365", "+12345"},
      {"0581214365", "12345"},
      {"04812143", "1234"},
  };
  for (const auto& c : senders) {
    // No service centre, SMS-DELIVER, the sender, protocol 00, coding 00, a time stamp and "hi".
    const auto got = pdu_decode_to_utf8(std::string("0004") + c.address + "0000" +
                                        "62219280000000" + "02" + "E834");
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(got->sender, c.sender) << c.address;
    EXPECT_EQ(got->text, "hi") << c.address;
  }
}

TEST(Pdu, DropsMalformedDeliver) {
  const char* bad[] = {
      "",
      "0",                                               // odd
      "zz",                                              // not hexadecimal
      "0004",                                            // cut in the sender
      "00040B913146610089F6000099309251619523",          // no user-data length
      "00040B913146610089F600009930925161952305C8329B",  // fewer octets than claimed
      "00040B913146610089F6000099309251619523FFC8",      // more than 160 septets
      "00440B913146610089F60008993092516195230205FF",    // header longer than the data
      "08FF",                                            // service centre past the end
  };
  for (const char* text : bad) EXPECT_EQ(pdu_decode_to_utf8(text), std::nullopt) << text;
}

TEST(Pdu, UcsConversions) {
  EXPECT_EQ(hex(utf8toucs2("A\xC3\xA9\xE4\xBD\xA0", 140)), "004100E94F60");
  EXPECT_EQ(hex(utf8toucs2("abc", 4)), "00610062");  // cut at whole characters
  EXPECT_EQ(ucs2toutf8(bytes{0x00, 0x41, 0x0E, 0x01, 0xD8, 0x3D, 0xDE, 0x00, 0xD8, 0x00, 0x00}),
            "A\xE0\xB8\x81\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(hex(pdu_strtoul("0aFf")), "0AFF");
}

}  // namespace
}  // namespace portd
