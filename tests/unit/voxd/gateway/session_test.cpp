/*
 * Drives one control session through a socket pair, from raw bytes to replies. The tests cover how
 * frames are cut out of the stream, which error each bad request gets, how attributes are set and
 * what is released when the client leaves. A reply has the request's code plus one, while errors
 * start with 0 and leave the session open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes.h"
#include "voxd/gateway/media_channel.h"

namespace voxd::testing {
namespace {

using bytes = std::vector<std::uint8_t>;

TEST(MediaSession, SplitRequestIsDispatchedOnceWhenWhole) {
  session_fixture f;
  // Length 1, body {1}: the information request, cut into single bytes.
  const bytes frame = {1, 0, voxd_message_type::get_info};
  // Each byte arrives in a read of its own, so the session has to keep a partial length and a
  // partial body between calls.
  for (const std::uint8_t byte : frame) {
    EXPECT_TRUE(f.reply().empty());
    f.write_raw(std::span(&byte, 1));
  }
  const bytes body = f.reply();
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body[0], voxd_message_type::get_info + 1);
  common::media_gateway_info info;
  ASSERT_GT(common::decode_media_gateway_info(std::span(body).subspan(1), info), 0);
  EXPECT_EQ(info.name, "simple voxd");
  ASSERT_EQ(info.devices.size(), 1u);
  EXPECT_EQ(info.devices[0].formats.at(0).name, "alaw");
  EXPECT_TRUE(f.reply().empty());  // exactly one reply
}

TEST(MediaSession, EmptyFrameIsSkippedAndOversizedFrameCloses) {
  session_fixture f;
  // One write holds two frames: length 0, then a whole information request. The single reply
  // belongs to the second.
  f.write_raw(bytes{0, 0, 1, 0, voxd_message_type::get_info});
  EXPECT_EQ(f.reply().at(0), voxd_message_type::get_info + 1);
  EXPECT_FALSE(f.session->closing());

  // The length alone, 0x0401, ends the session; no body is awaited and no reply is sent.
  f.write_raw(bytes{0x01, 0x04});  // 1025: more than the body buffer
  EXPECT_TRUE(f.session->closing());
  EXPECT_TRUE(f.reply().empty());
}

TEST(MediaSession, UnknownAndShortRequestsGetTheirErrorAndTheSessionGoesOn) {
  session_fixture f;
  // A body too short for its fields is invalid, while a well-formed one that names channel 7 fails
  // later, at the lookup. So {9, 1} and {9, 7, 0, 0, 0} get different errors.
  const struct {
    bytes body;
    std::string error;
  } cases[] = {
      {{0}, "unknown request"},
      {{2}, "unknown request"},
      {{16}, "unknown request"},
      {{255}, "unknown request"},
      {{3, 1, 2}, "invalid request"},
      {{5, 1, 0, 0}, "invalid request"},
      {{7, 1, 0, 0, 0}, "invalid request"},
      {{9, 1}, "invalid request"},
      {{11, 0, 5, 0, 1}, "invalid request"},                   // says 5 data bytes, has 1
      {{13, 6, 1, 0, 0, 0, 3, 0, 8, '1'}, "invalid request"},  // says 3, has 2
      {{15, 9, 'c', 'r'}, "invalid request"},
      {{15, 1, 'x', 4, 'a'}, "invalid request"},
      {{9, 7, 0, 0, 0}, "invalid channel id"},
      {{5, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "invalid channel id"},
      {{11, 0, 0, 0}, "request event not support"},
      {{13, 6, 7, 0, 0, 0, 2, 0, 8, '1'}, "process request failed"},  // no channel 7
  };
  for (const auto& c : cases) {
    f.request(c.body);
    EXPECT_EQ(f.error_text(), c.error) << "code " << int(c.body[0]);
    EXPECT_FALSE(f.session->closing());
  }
  f.request(bytes{voxd_message_type::get_info});
  EXPECT_EQ(f.reply().at(0), voxd_message_type::get_info + 1);
}

TEST(MediaSession, AttributesAreExactAndCaseCounts) {
  session_fixture f;
  const struct {
    std::string name, value;
    int result;
  } cases[] = {
      {"crypt", "", 0},      {"crypt", "x-acrypt", -1},
      {"dtmfstart", "1", 0}, {"callReferenceValue", "70000", 0},
      {"Crypt", "", -1},     {"volume", "3", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.session->set_attr(c.name, c.value), c.result) << c.name << "=" << c.value;
  EXPECT_EQ(f.session->dtmf_start(), 1);
  // The value is cut to 16 bits: 70000 becomes 4464.
  EXPECT_EQ(f.session->call_reference(), 70000 & 0xffff);

  // Over the wire: name and value with their own lengths.
  f.request(bytes{15, 9, 'd', 't', 'm', 'f', 's', 't', 'a', 'r', 't', 1, '0'});
  EXPECT_EQ(f.reply(), bytes{16});
  EXPECT_EQ(f.session->dtmf_start(), 0);
  f.request(bytes{15, 5, 'c', 'r', 'y', 'p', 't', 3, 'A', 'V', 'X'});
  EXPECT_EQ(f.error_text(), "process request failed");
}

TEST(MediaSession, ClientThatGoesAwayEndsTheSession) {
  session_fixture f;
  f.open(1, 0);
  f.client.reset();
  // Reading the end of the stream just marks the session as closing.
  f.session->recv(framework::mask_readable);
  EXPECT_TRUE(f.session->closing());
  // The release is what takes the session out and, with it, closes the device line and destroys
  // the transport.
  f.gateway->release(*f.session);
  EXPECT_TRUE(f.gateway->sessions().empty());
  EXPECT_FALSE(f.device->lines.at(0).open);
  EXPECT_TRUE(fake_transport::made.empty());
}

}  // namespace
}  // namespace voxd::testing
