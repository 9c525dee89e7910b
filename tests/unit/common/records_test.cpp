/*
 * Checks the byte layout of the media format, endpoint, channel, device and gateway records. The
 * larger records embed the smaller ones, so the expected lengths build up from 51 bytes for a
 * format and 6 for an endpoint. Encoders and decoders return the length handled, or -1 on refusal.
 * Several tests prefill the buffer or the target record with other values, to show that the call
 * overwrites them. The helpers at the top build sample values and compare records field by field.
 */
#include "common/records.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace common {
namespace {

// Takes the port in host order and stores it in network order, as sockaddr_in requires. The
// address must be a dotted IPv4 string, since the result of inet_pton is not checked.
sockaddr_in endpoint(const char* address, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  inet_pton(AF_INET, address, &sin.sin_addr);
  sin.sin_port = htons(port);
  return sin;
}

// Two absent endpoints are equal, and an absent one never equals a present one. Comparing the
// three fields rather than the raw memory keeps the padding in sockaddr_in out of the result.
bool same(const std::optional<sockaddr_in>& a, const std::optional<sockaddr_in>& b) {
  if (!a || !b) return !a && !b;
  return a->sin_family == b->sin_family && a->sin_addr.s_addr == b->sin_addr.s_addr &&
         a->sin_port == b->sin_port;
}

// The rate 65536 is 0x00010000, which goes out as 0, 0, 1, 0, so a wrong byte order would show in
// the wire comparison. The tests change single fields of this sample where they need another
// format.
media_fmt alaw() {
  media_fmt format;
  format.name = "alaw";
  format.payload_type = 8;
  format.rate = 65536;
  format.clock = 8000;
  format.frame_bytes = 80;
  format.frame_samples = 80;
  format.frames_per_packet = 2;
  format.frame_ms = 10;
  return format;
}

// Leaves out vad and params, which do not travel on the wire, so a format that has them set still
// matches its decoded copy.
void expect_same(const media_fmt& got, const media_fmt& want) {
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.payload_type, want.payload_type);
  EXPECT_EQ(got.rate, want.rate);
  EXPECT_EQ(got.clock, want.clock);
  EXPECT_EQ(got.frame_bytes, want.frame_bytes);
  EXPECT_EQ(got.frame_samples, want.frame_samples);
  EXPECT_EQ(got.frames_per_packet, want.frames_per_packet);
  EXPECT_EQ(got.frame_ms, want.frame_ms);
}

TEST(MediaFmt, EncodesItsExactWireFormAndKeepsGatewayFieldsOff) {
  media_fmt format = alaw();
  format.vad = true;
  format.params = media_params{{"annexb", "no"}};
  std::array<std::uint8_t, media_fmt_size> wire;
  wire.fill(0xee);  // the reserved bytes must be written, not left as found
  // 51 bytes are 32 for the name, 1 for the payload type, 4 for the rate, 1 reserved, 4 for the
  // clock, four 2-byte fields and 1 more reserved.
  ASSERT_EQ(encode_media_fmt(format, wire), 51);

  std::array<std::uint8_t, media_fmt_size> expected{};
  const std::uint8_t tail[] = {8,    0,    0,  1, 0,            // payload type, rate 65536
                               0,                               // reserved
                               0x40, 0x1f, 0,  0,               // clock 8000
                               80,   0,    80, 0, 2, 0, 10, 0,  // frame bytes, samples, count, ms
                               0};                              // reserved
  std::copy(std::begin("alaw"), std::end("alaw") - 1, expected.begin());
  std::copy(std::begin(tail), std::end(tail), expected.begin() + 32);
  EXPECT_EQ(wire, expected);

  media_fmt decoded;
  // Old values are planted here because the wire carries neither field: the decoder has to reset
  // both, or a reused record would keep settings from an earlier format.
  decoded.vad = true;
  decoded.params = media_params{{"stale", "1"}};
  ASSERT_EQ(decode_media_fmt(wire, decoded), 51);
  expect_same(decoded, format);
  EXPECT_FALSE(decoded.vad);
  EXPECT_FALSE(decoded.params);
}

TEST(MediaFmt, NamesOfEveryLengthRoundTrip) {
  // A name of 32 characters fills the field and leaves no room for a closing zero, so the decoder
  // must stop at the field's width as well as at a zero.
  for (const std::string& name : {std::string("g"), std::string(31, 'x'), std::string(32, 'y')}) {
    media_fmt format = alaw();
    format.name = name;
    std::array<std::uint8_t, media_fmt_size> wire;
    ASSERT_EQ(encode_media_fmt(format, wire), 51) << name;
    media_fmt decoded;
    ASSERT_EQ(decode_media_fmt(wire, decoded), 51) << name;
    EXPECT_EQ(decoded.name, name);
  }
  // A longer name is cut to the field.
  media_fmt format = alaw();
  format.name = std::string(40, 'z');
  std::array<std::uint8_t, media_fmt_size> wire;
  ASSERT_EQ(encode_media_fmt(format, wire), 51);
  media_fmt decoded;
  ASSERT_EQ(decode_media_fmt(wire, decoded), 51);
  EXPECT_EQ(decoded.name, std::string(32, 'z'));
}

TEST(MediaFmt, RefusesShortAreasAndNamelessFormats) {
  std::array<std::uint8_t, 60> wire{};
  // 50 is one byte below the record size. The nameless format further down is refused although its
  // area has 60 bytes, so there the cause is the name and not the room.
  EXPECT_EQ(encode_media_fmt(alaw(), std::span(wire).first(50)), -1);
  media_fmt nameless = alaw();
  nameless.name.clear();
  EXPECT_EQ(encode_media_fmt(nameless, wire), -1);
  media_fmt decoded = alaw();
  EXPECT_EQ(decode_media_fmt(std::span(wire).first(50), decoded), -1);
  EXPECT_EQ(decoded.name, "alaw");  // untouched
}

// A result of 0 means a match and -1 means none. Equal payload types match whatever the names, as
// with type 0, and equal names match across different types. Two formats that share type 255 still
// need equal names, as rfc2833 and t38fax show.
TEST(MediaFmt, ComparesByFixedPayloadTypeElseByName) {
  const auto format = [](std::uint8_t type, const char* name) {
    media_fmt f;
    f.payload_type = type;
    f.name = name;
    return f;
  };
  const struct {
    media_fmt a, b;
    int result;
  } cases[] = {
      {format(0, "ulaw"), format(0, "other"), 0},
      {format(0, "ulaw"), format(8, "ulaw"), 0},
      {format(0, "ulaw"), format(8, "alaw"), -1},
      {format(255, "rfc2833"), format(255, "rfc2833"), 0},
      {format(255, "rfc2833"), format(255, "t38fax"), -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_fmt_compare(c.a, c.b), c.result) << c.a.name << " " << c.b.name;
  }
}

TEST(MediaFmt, CopyCountsTheParametersItCopies) {
  media_fmt source = alaw();
  media_fmt destination;
  // Returns the number of parameters, so 0 here reports a source without any and not a failure.
  EXPECT_EQ(media_fmt_copy(destination, source), 0);
  source.params = media_params{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  EXPECT_EQ(media_fmt_copy(destination, source), 3);
  // Changing the source after the copy shows that the destination holds its own parameters.
  source.params->front().second = "changed";
  EXPECT_EQ(destination.params->front().second, "1");
}

TEST(Sin, TravelsAsAddressAndPortInNetworkOrder) {
  std::array<std::uint8_t, sin_size> wire;
  ASSERT_EQ(encode_sin(endpoint("192.168.1.2", 5004), wire), 6);
  // Port 5004 is 0x138c and goes out high byte first, unlike the integers in the other records,
  // which are little-endian.
  EXPECT_EQ(wire, (std::array<std::uint8_t, 6>{192, 168, 1, 2, 0x13, 0x8c}));
  EXPECT_TRUE(same(decode_sin(wire), endpoint("192.168.1.2", 5004)));

  // Only both parts zero means absent.
  const std::array<std::uint8_t, 6> port_only = {0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(same(decode_sin(port_only), endpoint("0.0.0.0", 1)));
  ASSERT_EQ(encode_sin(endpoint("0.0.0.0", 0), wire), 6);
  EXPECT_EQ(wire, (std::array<std::uint8_t, 6>{}));
  EXPECT_FALSE(decode_sin(wire));
}

TEST(ChannelInfo, EncodesItsExactWireForm) {
  channel_info info;
  info.id = 1;
  info.key = 0x01020304;
  info.mode = mode_send | mode_play;
  info.local_rtp = endpoint("10.0.0.1", 4000);
  info.remote_rtp = endpoint("192.168.1.2", 5004);
  std::array<std::uint8_t, 100> wire;
  // Without a format the record is 4 bytes of id, 4 of key, 1 of mode and four endpoints of 6
  // bytes: 9 + 24 = 33. Absent endpoints still take their 6 bytes, so the offsets stay fixed.
  ASSERT_EQ(encode_channel_info(info, wire), 33);
  const std::array<std::uint8_t, 33> expected = {1,   0,   0, 0, 4,    3,
                                                 2,   1,   3,                 // id, key, mode
                                                 10,  0,   0, 1, 0x0f, 0xa0,  // local RTP
                                                 0,   0,   0, 0, 0,    0,     // local RTCP: absent
                                                 192, 168, 1, 2, 0x13, 0x8c,  // remote RTP
                                                 0,   0,   0, 0, 0,    0};    // remote RTCP: absent
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wire.begin()));

  info.format = alaw();
  // The format goes at the end: 33 + 51 = 84. No flag announces it, so the decoder tells by the
  // length whether one is there. That is why the span is cut to 84 before decoding.
  ASSERT_EQ(encode_channel_info(info, wire), 84);
  channel_info decoded;
  ASSERT_EQ(decode_channel_info(std::span(wire).first(84), decoded), 84);
  EXPECT_EQ(decoded.id, 1u);
  EXPECT_EQ(decoded.key, 0x01020304u);
  EXPECT_EQ(decoded.mode, 3);
  EXPECT_TRUE(same(decoded.local_rtp, info.local_rtp));
  EXPECT_FALSE(decoded.local_rtcp);
  EXPECT_TRUE(same(decoded.remote_rtp, info.remote_rtp));
  EXPECT_FALSE(decoded.remote_rtcp);
  ASSERT_TRUE(decoded.format);
  expect_same(*decoded.format, alaw());
}

TEST(ChannelInfo, AllAbsentIsThirtyThreeBytesAndComesBackAbsent) {
  channel_info info;
  info.id = 7;
  info.local_rtcp = endpoint("0.0.0.0", 0);  // the unspecified endpoint is no endpoint
  std::array<std::uint8_t, 33> wire;
  wire.fill(0xee);
  ASSERT_EQ(encode_channel_info(info, wire), 33);
  // The endpoints start at offset 9. With the buffer filled with 0xee beforehand, zeros here prove
  // that absent endpoints are written and not skipped.
  EXPECT_TRUE(std::all_of(wire.begin() + 9, wire.end(), [](std::uint8_t b) { return b == 0; }));

  channel_info decoded;
  // Both fields start out set, so the checks below also prove that decoding clears what the wire
  // says is absent.
  decoded.remote_rtp = endpoint("1.2.3.4", 5);
  decoded.format = alaw();
  ASSERT_EQ(decode_channel_info(wire, decoded), 33);
  EXPECT_EQ(decoded.id, 7u);
  EXPECT_FALSE(decoded.local_rtp || decoded.local_rtcp || decoded.remote_rtp ||
               decoded.remote_rtcp);
  EXPECT_FALSE(decoded.format);
}

TEST(ChannelInfo, RefusesWhatDoesNotFit) {
  channel_info info;
  info.format = alaw();
  std::array<std::uint8_t, 100> wire;
  ASSERT_EQ(encode_channel_info(info, wire), 84);
  EXPECT_EQ(encode_channel_info(info, std::span(wire).first(83)), -1);
  // 32 is one byte below the shortest record, the one without a format.
  EXPECT_EQ(encode_channel_info(channel_info{}, std::span(wire).first(32)), -1);

  // A format needs all its 51 bytes; a failed decode leaves the record as it was.
  for (std::size_t length : {0u, 32u, 34u, 50u, 83u}) {
    // Lengths 0 and 32 miss the fixed part, while 34, 50 and 83 start a format without completing
    // it. 33 is not in the list because it is a complete record without a format.
    channel_info decoded;
    decoded.id = 99;
    EXPECT_EQ(decode_channel_info(std::span(wire).first(length), decoded), -1) << length;
    EXPECT_EQ(decoded.id, 99u);
    EXPECT_FALSE(decoded.format);
  }
  // Whatever follows the format is taken as part of the record.
  channel_info decoded;
  // The result is 90 and not 84, so it cannot be used to find where the record ends. The caller
  // has to pass a span that holds one record.
  EXPECT_EQ(decode_channel_info(std::span(wire).first(90), decoded), 90);
}

TEST(ChannelInfo, RefusesEndpointsThatAreNotIPv4) {
  for (const sa_family_t family : {AF_INET6, AF_UNIX}) {
    channel_info info;
    // Address and port are zero here, which for AF_INET would encode as an absent endpoint. The
    // family alone causes the refusal.
    sockaddr_in other{};
    other.sin_family = family;
    info.remote_rtp = other;
    std::array<std::uint8_t, 100> wire;
    EXPECT_EQ(encode_channel_info(info, wire), -1) << family;
    std::array<std::uint8_t, sin_size> sin;
    EXPECT_EQ(encode_sin(other, sin), -1) << family;
  }
}

// Names the formats f0, f1 and so on, so a test can tell from a name which ones survived and in
// what order.
device_info device_with(std::size_t formats) {
  device_info device;
  device.kind = device_kind::audio;
  device.name = "dsp0";
  for (std::size_t i = 0; i < formats; ++i) {
    media_fmt format = alaw();
    format.name = "f" + std::to_string(i);
    device.formats.push_back(format);
  }
  return device;
}

TEST(DeviceInfo, RoundTripsEveryKind) {
  for (const auto kind :
       {device_kind::audio, device_kind::video, device_kind::input, device_kind::data}) {
    device_info device = device_with(2);
    device.kind = kind;
    std::vector<std::uint8_t> wire(200);
    // The fixed part is 1 byte of kind, 32 of name and 1 of format count, 34 in all. The count
    // marks the end, so decoding all 200 bytes below still returns 34 + 102 = 136.
    ASSERT_EQ(encode_device_info(device, wire), 34 + 2 * 51) << kind;
    device_info decoded;
    ASSERT_EQ(decode_device_info(wire, decoded), 34 + 2 * 51) << kind;
    EXPECT_EQ(decoded.kind, kind);
    EXPECT_EQ(decoded.name, "dsp0");
    ASSERT_EQ(decoded.formats.size(), 2u);
    EXPECT_EQ(decoded.formats[1].name, "f1");
  }
}

TEST(DeviceInfo, RefusesUnknownKinds) {
  device_info device = device_with(0);
  device.kind = "modem";
  std::array<std::uint8_t, 34> wire;
  EXPECT_EQ(encode_device_info(device, wire), -1);
  for (const std::uint8_t code : {0, 5, 255}) {
    wire.fill(0);
    wire[0] = code;
    device_info decoded;
    EXPECT_EQ(decode_device_info(wire, decoded), -1) << int{code};
  }
  // 17 formats need 34 + 17 * 51 = 901 bytes. With 2000 available, the refusal comes from the
  // limit of sixteen and not from lack of room.
  std::vector<std::uint8_t> large(2000);
  EXPECT_EQ(encode_device_info(device_with(17), large), -1);
}

TEST(DeviceInfo, KeepsAtMostSixteenFormats) {
  // The encoder will not write more than sixteen, so the count is forged.
  std::vector<std::uint8_t> wire(34 + 20 * 51);
  ASSERT_EQ(encode_device_info(device_with(16), wire), 34 + 16 * 51);
  // Repeats the first four formats behind the sixteenth, so the forged count of 20 is backed by
  // twenty complete formats. The decoder then stops by its own limit, after 850 of the 1054 bytes.
  std::copy_n(wire.begin() + 34, 4 * 51, wire.begin() + 34 + 16 * 51);
  wire[33] = 20;
  device_info decoded;
  EXPECT_EQ(decode_device_info(wire, decoded), 34 + 16 * 51);
  EXPECT_EQ(decoded.formats.size(), 16u);
}

TEST(DeviceInfo, TruncatedLastFormatKeepsThoseBefore) {
  std::vector<std::uint8_t> wire(34 + 3 * 51);
  ASSERT_EQ(encode_device_info(device_with(3), wire), 34 + 3 * 51);
  device_info decoded;
  // Only the third format is cut, yet the result is -1 while the first two stay in the record.
  // This differs from decode_channel_info, which leaves its target as it was, so callers must go
  // by the result and not by the contents.
  EXPECT_EQ(decode_device_info(std::span(wire).first(wire.size() - 1), decoded), -1);
  ASSERT_EQ(decoded.formats.size(), 2u);
  EXPECT_EQ(decoded.formats[1].name, "f1");
}

TEST(MediaGatewayInfo, RoundTripsWithZeroReservedWord) {
  media_gateway_info info;
  info.name = "simple voxd";
  info.devices = {device_with(1), device_with(2)};
  info.devices[1].kind = device_kind::input;
  std::vector<std::uint8_t> wire(400, 0xee);
  const int length = encode_media_gateway_info(info, wire);
  // The head is 32 bytes of name, 2 reserved and 1 of device count. With devices of 85 and 136
  // bytes the total is 256. The 0xee fill makes the zero checks on the reserved bytes meaningful.
  ASSERT_EQ(length, 35 + (34 + 51) + (34 + 2 * 51));
  EXPECT_EQ(wire[32], 0);
  EXPECT_EQ(wire[33], 0);
  EXPECT_EQ(wire[34], 2);

  media_gateway_info decoded;
  ASSERT_EQ(decode_media_gateway_info(std::span(wire).first(length), decoded), length);
  EXPECT_EQ(decoded.name, "simple voxd");
  ASSERT_EQ(decoded.devices.size(), 2u);
  EXPECT_EQ(decoded.devices[1].kind, device_kind::input);
  EXPECT_EQ(decoded.devices[1].formats.size(), 2u);

  // A cut second device leaves the first one only.
  EXPECT_EQ(decode_media_gateway_info(std::span(wire).first(length - 1), decoded), -1);
  EXPECT_EQ(decoded.devices.size(), 1u);
  EXPECT_EQ(decode_media_gateway_info(std::span(wire).first(34), decoded), -1);
  EXPECT_EQ(encode_media_gateway_info(info, std::span(wire).first(length - 1)), -1);
}

}  // namespace
}  // namespace common
