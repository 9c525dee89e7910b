/*
 * Checks the STUN codec and the stricter reader of binding answers. Small helpers put datagrams
 * together from a header and attributes, so tables of cases can break one thing at a time. The
 * codec tests look at the result, at the fields left in StunMessage and at the exact text on
 * stdout. The last test covers stun_binding_answer, which also compares the id with that of our
 * request and steps over attributes that stop the codec.
 */
#include "common/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <vector>

namespace common {
namespace {

using bytes = std::vector<std::uint8_t>;

// A message: header (type, length from the attributes, the id 0..15) then the attributes.
bytes message(std::uint16_t type, const bytes& attributes, std::uint8_t id_first = 0) {
  bytes m = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(attributes.size() >> 8),
             static_cast<std::uint8_t>(attributes.size())};
  // The id bytes count up from id_first, matching id_of for the same start. Ids that start at 0
  // and at 7 differ in all sixteen places.
  for (int i = 0; i < 16; ++i) m.push_back(static_cast<std::uint8_t>(id_first + i));
  m.insert(m.end(), attributes.begin(), attributes.end());
  return m;
}

// The length field is the size of the value and no padding is added, so a case that needs a
// multiple of 4 has to supply it. That also lets the cases build values with a wrong size.
bytes attribute(std::uint16_t type, const bytes& value) {
  bytes a = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  a.insert(a.end(), value.begin(), value.end());
  return a;
}

// The second byte is the address family, 1 for IPv4. The port 0x9C40 is 40000 and the address is
// 0xCB007105, the host-order numbers that the tests compare with.
const bytes mapped_value = {0, 1, 0x9C, 0x40, 203, 0, 113, 5};  // 203.0.113.5:40000

// Takes the left side by value, so joining attributes never changes the shared mapped_value.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::array<std::uint8_t, 16> id_of(std::uint8_t first) {
  std::array<std::uint8_t, 16> id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

// Attribute type 0x8001 lies in the optional half of the range, from 0x8000 up, and is skipped,
// while 0x0020 lies below it and ends the parse. The 260-byte error attribute has 4 bytes before
// its reason, which leaves 256, one more than the codec accepts in a string.
TEST(StunParse, AcceptsWhatTheCodecKnowsAndRefusesWhatItMust) {
  const struct {
    const char* what;
    bytes datagram;
    int result;
  } cases[] = {
      {"a bare response", message(0x0101, {}), 1},
      {"mapped address", message(0x0101, attribute(1, mapped_value)), 1},
      {"an optional unknown attribute is skipped", message(0x0101, attribute(0x8001, {1, 2, 3, 4})),
       1},
      {"a mandatory unknown attribute ends it", message(0x0101, attribute(0x0020, mapped_value)),
       0},
      {"an attribute past the end", message(0x0101, bytes{0, 1, 0, 12} + mapped_value), 0},
      {"an address of the wrong size", message(0x0101, attribute(1, {0, 1, 0, 1})), 0},
      {"an error code of 2 bytes", message(0x0101, attribute(9, {0, 0})), 0},
      {"an error reason of 256 bytes", message(0x0101, attribute(9, bytes(260, 'a'))), 0},
      {"a string not a multiple of 4", message(0x0101, attribute(6, {'a', 'b', 'c'})), 0},
      {"too short", bytes(19, 0), 0},
  };
  for (const auto& c : cases) {
    // A fresh message for each case, because a failed parse leaves behind what it had already
    // read.
    StunMessage m;
    EXPECT_EQ(stunParseMessage(c.datagram, m, false), c.result) << c.what;
  }
}

TEST(StunParse, KeepsTheHeaderAndEarlierAttributesOfAFailedParse) {
  // A SIP datagram is handed to the parser too: it fails, but its type is readable.
  const std::string_view sip = "REGISTER sip:example SIP/2.0\r\n\r\n";
  StunMessage m;
  EXPECT_EQ(
      stunParseMessage({reinterpret_cast<const std::uint8_t*>(sip.data()), sip.size()}, m, false),
      0);
  // The first two characters are read as the type: 'R' << 8 | 'E' is 0x5245. A caller can
  // therefore look at the type of a refused datagram.
  EXPECT_EQ(m.msgHdr.msgType, 'R' << 8 | 'E');

  // The second attribute claims 40 bytes and has none. The parse returns 0, yet the mapped address
  // before it stays set, so a set flag does not prove that the whole message was good.
  const bytes datagram = message(0x0101, attribute(1, mapped_value) + bytes{0, 4, 0, 40});
  ASSERT_EQ(stunParseMessage(datagram, m, false), 0);
  EXPECT_TRUE(m.hasMappedAddress);
  EXPECT_EQ(m.mappedAddress.port, 40000);
  EXPECT_EQ(m.mappedAddress.addr, 0xCB007105u);
}

TEST(StunParse, PrintsWhatItRefusesAndWithVerboseWhatItFinds) {
  // One attribute of each type the codec reads, plus an optional unknown one. They take 136 bytes,
  // and with the 20-byte header this gives the 156 in the expected text.
  const bytes everything =
      attribute(1, mapped_value) + attribute(2, mapped_value) + attribute(3, {0, 0, 0, 6}) +
      attribute(4, mapped_value) + attribute(5, mapped_value) + attribute(6, {'u', 's', 'e', 'r'}) +
      attribute(7, {'s', 'e', 'c', 'r'}) + attribute(8, bytes(20, 'i')) +
      attribute(9, {0, 0, 4, 20, 'o', 'o', 'p', 's'}) + attribute(10, {0, 0x20, 0, 0x21}) +
      attribute(11, mapped_value) + attribute(0x8001, {1, 2, 3, 4});
  const struct {
    const char* what;
    bytes datagram;
    bool verbose;
    // Most refusals are printed even without verbose, but a mandatory unknown type is reported
    // only with it. Attribute types appear in hexadecimal, so 0x20 shows as 20. In the verbose
    // listing the password appears as stars, and the integrity, unknown-attributes and
    // reflected-from attributes give no line.
    std::string_view shown;
  } cases[] = {
      {"too short", bytes(19, 0), true, "Received stun message: 19 bytes\nBad message\n"},
      {"too short, quiet", bytes(19, 0), false, "Bad message\n"},
      {"length mismatch",
       [] {
         bytes m = message(0x0101, {});
         // Claims 8 bytes of attributes after a bare header. The message prints the claimed length
         // first and then the size of the datagram, hence 8 - 20.
         m[3] = 8;
         return m;
       }(),
       false, "Message header length doesn't match message size: 8 - 20\n"},
      {"past the end", message(0x0101, bytes{0, 1, 0, 12} + mapped_value), false,
       "claims attribute is larger than size of message (attribute type=1)\n"},
      {"mapped of 4 bytes", message(0x0101, attribute(1, {0, 1, 0, 1})), false,
       "hdrlen wrong for Address\nproblem parsing MappedAaddress\n"},
      {"response in IPv6", message(0x0101, attribute(2, {0, 2, 0, 1, 1, 2, 3, 4})), false,
       "ipv6 not supported\nproblem parsing ResponseAddress\n"},
      {"source of family 3", message(0x0101, attribute(4, {0, 3, 0, 1, 1, 2, 3, 4})), true,
       "Received stun message: 32 bytes\nbad address family: 3\nproblem parsing SourceAddress\n"},
      {"changed of 4 bytes", message(0x0101, attribute(5, {0, 1, 0, 1})), false,
       "hdrlen wrong for Address\nproblem parsing ChangeAddress\n"},
      {"reflected of 4 bytes", message(0x0101, attribute(11, {0, 1, 0, 1})), false,
       "hdrlen wrong for Address\nproblem parsing ReflectedFrom\n"},
      {"change request of 8 bytes", message(0x0101, attribute(3, bytes(8, 0))), false,
       "hdr length = 8 expecting 4\nIncorrect size for ChangRequest\n"
       "problem parsing ChangeRequest\n"},
      {"username of 256 bytes", message(0x0101, attribute(6, bytes(256, 'u'))), false,
       "String is too large\nproblem parsing Username\n"},
      {"password of 3 bytes", message(0x0101, attribute(7, {'a', 'b', 'c'})), false,
       "Bad length string 3\nproblem parsing Password\n"},
      {"integrity of 4 bytes", message(0x0101, attribute(8, bytes(4, 'i'))), false,
       "MessageIntegrity must be 20 bytes\nproblem parsing MessageIntegrity\n"},
      {"error code of 2 bytes", message(0x0101, attribute(9, {0, 0})), false,
       "head on Error too large\nproblem parsing ErrorCode\n"},
      {"unknown attributes of 6 bytes", message(0x0101, attribute(10, bytes(6, 0))), false,
       "problem parsing UnknownAttribute\n"},
      {"a mandatory unknown type", message(0x0101, attribute(0x20, {1, 2, 3, 4})), true,
       "Received stun message: 28 bytes\nUnknown attribute: 20\n"},
      {"a mandatory unknown type, quiet", message(0x0101, attribute(0x20, {1, 2, 3, 4})), false,
       ""},
      {"every attribute", message(0x0101, everything), true,
       "Received stun message: 156 bytes\n"
       "mappedAddress is 203.0.113.5:40000\n"
       "responseAddress is 203.0.113.5:40000\n"
       "ChangeRequest = 6\n"
       "sourceAddress is 203.0.113.5:40000\n"
       "changedAddress is 203.0.113.5:40000\n"
       "Username = user\n"
       "Password = ****\n"
       "Error = 4 20 oops\n"
       "Unknown attribute: 8001\n"},
      {"every attribute, quiet", message(0x0101, everything), false, ""},
  };
  for (const auto& c : cases) {
    StunMessage m;
    // The parser prints to stdout, so capturing has to start before the call. The return value is
    // left to the other tests, and only the text counts here.
    testing::internal::CaptureStdout();
    stunParseMessage(c.datagram, m, c.verbose);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown) << c.what;
  }
}

TEST(StunParse, StoresEveryAttributeInHostOrder) {
  const bytes datagram =
      message(0x0101, attribute(2, mapped_value) + attribute(3, {0, 0, 0, 6}) +
                          attribute(7, {'s', 'e', 'c', 'r'}) + attribute(8, bytes(20, 'i')) +
                          attribute(9, {0, 1, 4, 20, 'o', 'o', 'p', 's'}) +
                          attribute(10, {0, 0x20, 0, 0x21}) + attribute(11, mapped_value));
  StunMessage m;
  ASSERT_EQ(stunParseMessage(datagram, m, false), 1);
  EXPECT_TRUE(m.hasResponseAddress && m.hasReflectedFrom && m.hasChangeRequest && m.hasPassword &&
              m.hasMessageIntegrity && m.hasErrorCode && m.hasUnknownAttributes);
  // These four types are missing from the datagram, so their flags must stay false although
  // neighbouring attributes were stored.
  EXPECT_FALSE(m.hasMappedAddress || m.hasSourceAddress || m.hasChangedAddress || m.hasUsername);
  EXPECT_EQ(m.responseAddress.family, 1);
  EXPECT_EQ(m.reflectedFrom.port, 40000);
  EXPECT_EQ(m.reflectedFrom.addr, 0xCB007105u);
  EXPECT_EQ(m.changeRequest, 6u);
  EXPECT_EQ(m.password.text(), "secr");
  EXPECT_EQ(m.messageIntegrity[19], 'i');
  // The value starts with two filler bytes, here 0 and 1, then class 4 and number 20. The reason
  // is what remains: 8 - 4 = 4 characters.
  EXPECT_EQ(m.errorCode.pad, 1);
  EXPECT_EQ(m.errorCode.errorClass, 4);
  EXPECT_EQ(m.errorCode.sizeReason, 4);
  // Each listed type takes 2 bytes, so a 4-byte value holds two of them.
  EXPECT_EQ(m.unknownAttributes.numAttributes, 2);
  EXPECT_EQ(m.unknownAttributes.attrType[1], 0x21);
}

TEST(StunEncode, VerboseOutputNamesEachAttributeInWireOrder) {
  StunMessage m;
  m.hasMappedAddress = m.hasResponseAddress = m.hasSourceAddress = m.hasChangedAddress = true;
  m.hasReflectedFrom = m.hasChangeRequest = m.hasUsername = m.hasErrorCode = true;
  m.hasUnknownAttributes = true;
  // The last three values are the family, the port and the address, with port and address in host
  // order.
  m.mappedAddress = m.responseAddress = m.sourceAddress = m.changedAddress =
      m.reflectedFrom = {0, 1, 40000, 0xCB007105u};
  m.changeRequest = 6;
  m.username = stun_string("user");
  m.errorCode.errorClass = 4;
  m.errorCode.number = 20;
  std::copy_n("oops", 4, m.errorCode.reason.begin());
  std::array<std::uint8_t, 1024> buffer{};
  testing::internal::CaptureStdout();
  // The password is an argument and hasPassword stays false, so the text has an HMAC line but no
  // line for a password attribute. The reflected address is printed last, after the unknown
  // attributes, so the order of the lines is not the order in which the flags are set above.
  stunEncodeMessage(m, buffer, stun_string("secr"), true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Encoding stun message: \n"
            "mappedAddress is 203.0.113.5:40000\n"
            "reponseAddress is 203.0.113.5:40000\n"
            "Encoding ChangeRequest: 6\n"
            "sourceAddress is 203.0.113.5:40000\n"
            "changedAddress is 203.0.113.5:40000\n"
            "Encoding Username: user\n"
            "Encoding ErrorCode: class=4 number=20 reason=oops\n"
            "Encoding UnknownAttribute: ???\n"
            "reflectedFrom is 203.0.113.5:40000\n"
            "HMAC with password: ****\n"
            "\n");
}

TEST(StunEncode, ThePhonesRequestIs28BytesWithFreshIds) {
  std::set<std::array<std::uint8_t, 16>> ids;
  for (int i = 0; i < 20; ++i) {
    StunMessage request;
    stunBuildReqSimple(request, StunAtrString{}, false, false);
    std::array<std::uint8_t, 64> buffer{};
    // 20 bytes of header and 8 of change request. The empty username and password add nothing, so
    // there is no integrity attribute.
    ASSERT_EQ(stunEncodeMessage(request, buffer, StunAtrString{}, false), 28u);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0x01);
    EXPECT_EQ(buffer[3], 8);  // length
    // Type 3, length 4 and a value of 0, since both change flags were passed as false.
    const bytes change = {0, 3, 0, 4, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(change.begin(), change.end(), buffer.begin() + 20));
    ids.insert(request.msgHdr.id);
    // The four 4-byte groups of one id differ: nothing is drawn twice from one clock reading.
    EXPECT_FALSE(std::equal(request.msgHdr.id.begin(), request.msgHdr.id.begin() + 4,
                            request.msgHdr.id.begin() + 4));
  }
  // A set drops duplicates, so 20 entries mean that no id came up twice in the loop.
  EXPECT_EQ(ids.size(), 20u);
}

TEST(StunEncode, RoundTripsEveryAttributeAndAddsIntegrityForAPassword) {
  StunMessage m;
  m.msgHdr.msgType = stun_binding_response;
  m.hasMappedAddress = true;
  m.mappedAddress = {0, 1, 40000, 0xCB007105u};
  m.hasUsername = true;
  m.username = stun_string("user");
  m.hasErrorCode = true;
  m.errorCode.errorClass = 4;
  m.errorCode.number = 20;
  m.errorCode.sizeReason = 4;
  std::copy_n("oops", 4, m.errorCode.reason.begin());
  m.hasUnknownAttributes = true;
  m.unknownAttributes.numAttributes = 3;  // odd: padded with a repeat
  m.unknownAttributes.attrType = {0x20, 0x21, 0x22};
  std::array<std::uint8_t, 1024> buffer{};
  // The returned length is needed to cut the 1024-byte buffer. The parser compares the length in
  // the header with the size of the datagram and would refuse the unused bytes at the end.
  const std::size_t length = stunEncodeMessage(m, buffer, stun_string("secr"), false);
  StunMessage back;
  ASSERT_EQ(stunParseMessage(std::span(buffer).first(length), back, false), 1);
  EXPECT_EQ(back.mappedAddress.port, 40000);
  EXPECT_EQ(back.username.text(), "user");
  EXPECT_EQ(back.errorCode.number, 20);
  EXPECT_EQ(std::string_view(back.errorCode.reason.data()), "oops");
  // Three types take 6 bytes, and the repeat brings them to 8, a multiple of 4. The reader cannot
  // tell the repeat from a real entry, so it reports 4.
  EXPECT_EQ(back.unknownAttributes.numAttributes, 4);
  // The message never set this flag. The encoder adds the attribute because it was given a
  // password.
  EXPECT_TRUE(back.hasMessageIntegrity);
}

TEST(StunEncode, VerboseOutputNeverShowsThePassword) {
  StunMessage m;
  m.hasPassword = true;
  // The same password is used as an attribute and as the HMAC key, so both places that could print
  // it are covered.
  m.password = stun_string("hunter22");
  std::array<std::uint8_t, 1024> buffer{};
  testing::internal::CaptureStdout();
  stunEncodeMessage(m, buffer, stun_string("hunter22"), true);
  const std::string shown = testing::internal::GetCapturedStdout();
  EXPECT_EQ(shown.find("hunter22"), std::string::npos) << shown;
  // Makes sure the password attribute was really encoded, as otherwise the check above would pass
  // for a message that left it out.
  EXPECT_NE(shown.find("Encoding Password"), std::string::npos);
}

// An answer counts only if its type is a response, its id is ours, its lengths stay inside the
// datagram and its mapped address is a non-zero IPv4 one. Attribute 0x0020, which makes
// stunParseMessage return 0, does not stop this reader. In the case that runs past the end, the
// first attribute claims 40 bytes with 12 left, so the good address inside those 12 is not used.
TEST(StunAnswer, BelievesOnlyAWellFormedAnswerToOurRequest) {
  const auto ours = id_of(0);
  const struct {
    const char* what;
    bytes datagram;
    bool believed;
  } cases[] = {
      {"the answer", message(0x0101, attribute(1, mapped_value)), true},
      // Today's servers add attributes the RFC 3489 codec does not know.
      {"after unknown attributes",
       message(0x0101, attribute(0x0020, mapped_value) + attribute(0x8022, {'x', 'y', 'z', 'w'}) +
                           attribute(1, mapped_value)),
       true},
      {"another id", message(0x0101, attribute(1, mapped_value), 7), false},
      {"a request", message(0x0001, attribute(1, mapped_value)), false},
      {"an attribute running past the end",
       message(0x0101, bytes{0x80, 0x22, 0, 40} + attribute(1, mapped_value)), false},
      {"length beyond the datagram",
       [] {
         bytes m = message(0x0101, attribute(1, mapped_value));
         // The attributes take 12 bytes while the header now claims 40, so the datagram is refused
         // although its mapped address is complete.
         m[3] = 40;
         return m;
       }(),
       false},
      {"an address of 0", message(0x0101, attribute(1, {0, 1, 0x9C, 0x40, 0, 0, 0, 0})), false},
      {"IPv6", message(0x0101, attribute(1, {0, 2, 0x9C, 0x40, 1, 2, 3, 4})), false},
  };
  for (const auto& c : cases) {
    const auto mapped = stun_binding_answer(c.datagram, ours);
    EXPECT_EQ(mapped.has_value(), c.believed) << c.what;
    if (mapped) {
      // The answer comes back as a sockaddr_in in network order, unlike the host-order fields of
      // StunMessage, so it is converted before comparing.
      EXPECT_EQ(ntohs(mapped->sin_port), 40000) << c.what;
      EXPECT_EQ(ntohl(mapped->sin_addr.s_addr), 0xCB007105u) << c.what;
    }
  }
}

}  // namespace
}  // namespace common
