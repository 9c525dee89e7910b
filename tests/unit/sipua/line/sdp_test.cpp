// The line's codec list from its gateway's report, the codecs in force for its call, and the
// hold offer made from a local SDP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "line_fixture.h"
#include "sipua/alias.h"
#include "sipua/call.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/osip-additions/rfc3264.h"

namespace sipua::testing {
namespace {

// The sdp_ptr takes the raw message before the parse, so a text that fails to parse is still
// freed. The view is copied into a string because the parser reads up to a zero byte, which a
// string_view need not have.
sdp_ptr parse_sdp(std::string_view text) {
  sdp_message_t* raw = nullptr;
  EXPECT_EQ(sdp_message_init(&raw), 0);
  sdp_ptr sdp(raw);
  EXPECT_EQ(sdp_message_parse(sdp.get(), std::string(text).c_str()), 0) << text;
  return sdp;
}

std::string text_of(sdp_message_t& sdp) {
  char* raw = nullptr;
  EXPECT_EQ(sdp_message_to_str(&sdp, &raw), 0);
  // Takes over the library's allocation. The returned string is built from raw before this local
  // is destroyed, so the copy comes before the free.
  osip_text owned(raw);
  return raw ? raw : "";
}

common::media_fmt format(std::string_view name) {
  common::media_fmt f;
  f.name = name;
  return f;
}

TEST_F(line_test, CodecListTakesEachKnownAudioFormatOnceInTheGatewaysOrder) {
  config().outband_dtmf_type = 1;
  config().dtmf_pt = 101;
  common::media_gateway_info info;
  // Traced through: alaw gives 8 PCMA, nonesuch is unknown and gives nothing, ulaw gives 0 PCMU,
  // its repeat in fxs2 adds no second entry, and g729 gives 18. The closing telephone-event entry
  // is reported by no device; its 101 is the dtmf_pt set above.
  info.devices.push_back({"audio", "fxs", {format("alaw"), format("nonesuch"), format("ulaw")}});
  info.devices.push_back({"video", "cam", {format("g729")}});
  info.devices.push_back({"Audio", "fxs2", {format("ulaw"), format("g729")}});
  the_line->media_info = info;
  EXPECT_EQ(line_media_init(*the_line), 0);
  std::vector<std::string> rtpmaps;
  for (const rfc3264_media& m : the_line->codecs.audio) rtpmaps.push_back(m.rtpmaps.front());
  EXPECT_EQ(rtpmaps, (std::vector<std::string>{"8 PCMA/8000", "0 PCMU/8000", "18 G729/8000",
                                               "101 telephone-event/8000"}));
  // A second report builds the list afresh rather than growing it.
  line_media_init(*the_line);
  EXPECT_EQ(the_line->codecs.audio.size(), 4u);
}

TEST(LineSdp, HoldOfferIsNewerSendOnlyAndNamesNoAddress) {
  const struct {
    std::string_view session_connection;
  } cases[] = {{"c=IN IP4 192.0.2.5\r\n"}, {""}};
  // With or without a session connection line in the source, the offer must carry one that reads
  // 0.0.0.0.
  for (const auto& c : cases) {
    sdp_ptr local = parse_sdp("v=0\r\no=Ombrix 5 7 IN IP4 192.0.2.5\r\ns=Ombrix Session\r\n" +
                              std::string(c.session_connection) +
                              "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
    sdp_ptr hold = line_create_hold_sdp(*local);
    ASSERT_TRUE(hold);
    EXPECT_STREQ(hold->o_sess_version, "8");
    // The call also writes to its argument: from version 7 the offer gets 8 and the source moves
    // on to 9, so a later body made from the source is newer than the hold offer.
    EXPECT_STREQ(local->o_sess_version, "9");
    const std::string text = text_of(*hold);
    EXPECT_NE(text.find("c=IN IP4 0.0.0.0\r\n"), std::string::npos) << text;
    // The address is searched together with the start of the t= line because the o= line may still
    // hold it; there it is followed by s=, so only a leftover c= line can match.
    EXPECT_EQ(text.find("192.0.2.5\r\nt="), std::string::npos) << text;
    EXPECT_NE(text.find("a=sendonly\r\n"), std::string::npos) << text;
    // The source keeps its own address.
    EXPECT_EQ(text_of(*local).find("0.0.0.0"), std::string::npos);
  }
}

TEST_F(line_test, BodiesNeedACallWithAChannel) {
  sdp_ptr remote = parse_sdp(
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0\r\n");
  // The remote body is well formed, so these refusals come from the missing call and not from the
  // SDP.
  EXPECT_FALSE(line_create_sdp(*the_line));
  EXPECT_FALSE(line_create_t38_sdp(*the_line));
  EXPECT_FALSE(line_create_local_sdp(*the_line, *remote));
  the_line->active = call_create(*the_line);  // no gateway: no channel
  EXPECT_FALSE(line_create_sdp(*the_line));
  EXPECT_FALSE(line_create_sdp_with_call(*the_line, *the_line->active));
  EXPECT_FALSE(line_create_t38_sdp(*the_line));
  EXPECT_FALSE(line_create_local_sdp(*the_line, *remote));
  // A refused T.38 body must leave the call unmarked.
  EXPECT_FALSE(the_line->active->t38);
}

TEST_F(line_test, CodecsInForceAreThoseOfTheCallsAccountWithAliasCodec) {
  alias& account = the_line->owner().accounts.push_back(std::make_unique<alias>(the_line->owner()));
  account.codecs = std::make_unique<osip_rfc3264>();
  add_media(*account.codecs, 18, "G729/8000");
  EXPECT_EQ(&line_codec_context(*the_line), &the_line->codecs) << "no call yet";
  the_line->active = call_create(*the_line);
  the_line->active->account = &account;
  EXPECT_EQ(&line_codec_context(*the_line), &the_line->codecs) << "without --alias-codec";
  config().alias_codec = true;
  // Comparing addresses shows that the account's own list is used, not a copy of it. It takes both
  // the option and a call with an account to get here.
  EXPECT_EQ(&line_codec_context(*the_line), account.codecs.get());
}

}  // namespace
}  // namespace sipua::testing
