// Answers to offers, the codec that the gateway is told, fax parameters and key payloads.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "sipua/call.h"
#include "sipua/call_media.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/rfc3264.h"
#include "sipua/voxdcli.h"

namespace sipua {
namespace {

sdp_ptr parse(const std::string& text) {
  sdp_message_t* raw = nullptr;
  sdp_message_init(&raw);
  sdp_ptr sdp(raw);
  if (sdp_message_parse(raw, text.c_str()) != 0) return nullptr;
  return sdp;
}

std::string text_of(sdp_message_t& sdp) {
  char* raw = nullptr;
  sdp_message_to_str(&sdp, &raw);
  osip_text owned(raw);
  return raw != nullptr ? raw : "";
}

std::string offer(std::string_view media) {
  return "v=0\r\no=peer 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n" +
         std::string(media);
}

osip_rfc3264 codecs_pcmu_g729_event() {
  osip_rfc3264 context;
  add_media(context, 0, "PCMU/8000");
  add_media(context, 18, "G729/8000");
  add_media(context, 101, "telephone-event/8000");
  return context;
}

sockaddr_in local_address() {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(40002);
  ::inet_aton("192.168.1.5", &local.sin_addr);
  return local;
}

TEST(Answer, TakesTheFirstSharedAudioLineAndDeclinesTheRest) {
  const struct {
    std::string_view name, media;
    int dtmf_pt;
    std::string_view expected;  // the answer's m-lines and rtpmaps; empty: no answer
  } cases[] = {
      {"video first", "m=video 5000 RTP/AVP 31\r\nm=audio 4000 RTP/AVP 0\r\n", -1,
       "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
      {"two audio lines", "m=audio 4000 RTP/AVP 18 0\r\nm=audio 4002 RTP/AVP 0\r\n", -1,
       "m=audio 40002 RTP/AVP 18 0\r\na=rtpmap:18 G729/8000\r\na=rtpmap:0 PCMU/8000\r\n"
       "m=audio 0 RTP/AVP 0\r\n"},
      {"port and keys on the matched line", "m=audio 4000 RTP/AVP 8\r\nm=audio 4002 RTP/AVP 0\r\n",
       101,
       "m=audio 0 RTP/AVP 8\r\nm=audio 40002 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
       "a=rtpmap:101 telephone-event/8000\r\n"},
      {"dynamic number kept",
       "m=audio 4000 RTP/AVP 96 101\r\na=rtpmap:96 G729/8000\r\n"
       "a=rtpmap:101 telephone-event/8000\r\n",
       101,
       "m=audio 40002 RTP/AVP 96 101\r\na=rtpmap:96 G729/8000\r\n"
       "a=rtpmap:101 telephone-event/8000\r\n"},
      {"secure line skipped", "m=audio 4000 RTP/SAVP 0\r\nm=audio 4002 RTP/AVP 0\r\n", -1,
       "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"},
      {"keys alone", "m=audio 4000 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\n", 101, ""},
      {"unknown codecs", "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 opus/48000/2\r\n", 101, ""},
      {"video alone", "m=video 5000 RTP/AVP 31\r\n", -1, ""},
  };
  const osip_rfc3264 context = codecs_pcmu_g729_event();
  for (const auto& c : cases) {
    sdp_ptr remote = parse(offer(c.media));
    ASSERT_TRUE(remote) << c.name;
    sdp_ptr answer = sdp_build_answer(context, *remote, local_address(), {}, c.dtmf_pt);
    if (c.expected.empty()) {
      EXPECT_FALSE(answer) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name;
    const std::string text = text_of(*answer);
    EXPECT_EQ(text.substr(text.find("m=")), c.expected) << c.name;
  }
}

TEST(Answer, OriginAndSessionFollowTheAgentText) {
  const struct {
    std::string_view agent, origin, session;
  } cases[] = {
      {"", "o=Ombrix ", "s=Ombrix Session\r\n"},
      {"Gate Box 2", "o=Gate_Box_2 ", "s=Gate Box 2\r\n"},
  };
  const osip_rfc3264 context = codecs_pcmu_g729_event();
  for (const auto& c : cases) {
    sdp_ptr remote = parse(offer("m=audio 4000 RTP/AVP 0\r\n"));
    sdp_ptr answer = sdp_build_answer(context, *remote, local_address(), c.agent, -1);
    ASSERT_TRUE(answer);
    const std::string text = text_of(*answer);
    EXPECT_NE(text.find(c.origin), std::string::npos) << text;
    EXPECT_NE(text.find(" IN IP4 192.168.1.5\r\ns="), std::string::npos) << text;
    EXPECT_NE(text.find(c.session), std::string::npos) << text;
    EXPECT_NE(text.find("c=IN IP4 192.168.1.5\r\n"), std::string::npos) << text;
  }
}

TEST(CodecChoice, RowPayloadClockAndPacketSize) {
  const struct {
    std::string_view media;
    std::string_view name;
    int payload, frames;
  } cases[] = {
      {"m=audio 4000 RTP/AVP 18 0\r\n", "g729", 18, 0},
      {"m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 PCMA/8000\r\n", "alaw", 97, 0},
      {"m=audio 4000 RTP/AVP 101 0\r\na=rtpmap:101 telephone-event/8000\r\n", "ulaw", 0, 0},
      {"m=audio 4000 RTP/AVP 0\r\na=ptime:20\r\n", "ulaw", 0, 20},
      {"m=audio 4000 RTP/AVP 18\r\na=ptime:20\r\n", "g729", 18, 2},
      {"m=audio 4000 RTP/AVP 3\r\na=ptime:20\r\n", "gsm", 3, 1},
      {"m=audio 4000 RTP/AVP 18\r\na=ptime:5\r\n", "g729", 18, 1},
      {"m=audio 4000 RTP/AVP 18\r\na=ptime:0\r\n", "g729", 18, 0},
      {"m=image 4000 udptl t38\r\nm=audio 4002 RTP/AVP 8\r\n", "alaw", 8, 0},
  };
  for (const auto& c : cases) {
    sdp_ptr sdp = parse(offer(c.media));
    ASSERT_TRUE(sdp) << c.media;
    const auto choice = choose_codec(*sdp);
    ASSERT_TRUE(choice) << c.media;
    const common::media_fmt format = audio_fmt(*choice);
    EXPECT_EQ(format.name, c.name) << c.media;
    EXPECT_EQ(format.payload_type, c.payload) << c.media;
    EXPECT_EQ(format.clock, 8000u) << c.media;
    EXPECT_EQ(format.frames_per_packet, c.frames) << c.media;
  }
  sdp_ptr unknown = parse(offer("m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 opus/48000\r\n"));
  EXPECT_FALSE(choose_codec(*unknown));
}

TEST(Endpoint, MediaAddressElseSessionAddress) {
  sdp_ptr own = parse(
      "v=0\r\no=p 1 1 IN IP4 1.1.1.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
      "c=IN IP4 10.0.0.7\r\n");
  sdp_ptr shared = parse(offer("m=audio 4000 RTP/AVP 0\r\n"));
  sdp_ptr none =
      parse("v=0\r\no=p 1 1 IN IP4 1.1.1.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n");
  ASSERT_TRUE(own && shared && none);
  EXPECT_STREQ(sdp_media_endpoint(*own, "audio")->host, "10.0.0.7");
  EXPECT_STREQ(sdp_media_endpoint(*shared, "audio")->host, "10.0.0.9");
  const auto bare = sdp_media_endpoint(*none, "audio");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->host, nullptr);
  EXPECT_EQ(bare->port, 4000);
  EXPECT_FALSE(sdp_media_endpoint(*shared, "image"));
}

TEST(T38Format, ReadsEveryImageLine) {
  sdp_ptr sdp =
      parse(offer("m=image 4000 udptl t38\r\na=T38FaxVersion:0\r\na=T38FaxMaxBuffer:200\r\n"
                  "a=T38FaxUdpEC:t38UDPFEC\r\nm=image 4002 udptl t38\r\na=t38faxversion:3\r\n"
                  "a=T38FaxMaxDatagram:0x110\r\na=T38FaxUdpEC:t38UDPRedundancy\r\n"));
  ASSERT_TRUE(sdp);
  common::media_fmt format;
  format.payload_type = 0;
  get_t38_fmt_from_sdp(*sdp, format);
  EXPECT_EQ(format.payload_type, 3);
  EXPECT_EQ(format.frame_bytes, 200);
  EXPECT_EQ(format.frame_samples, 272);
  EXPECT_EQ(format.frames_per_packet, 0);
}

TEST(Rfc2833, KeysAndTheirFivePayloads) {
  EXPECT_FALSE(rfc2833_create_event('A'));
  EXPECT_FALSE(rfc2833_create_event(' '));
  EXPECT_EQ(rfc2833_create_event('7')->code, 7);
  EXPECT_EQ(rfc2833_create_event('*')->code, 10);
  auto event = rfc2833_create_event('#');
  ASSERT_TRUE(event);
  const std::array<std::array<std::uint8_t, 4>, 5> expected = {{{11, 7, 0, 160},
                                                                {11, 7, 1, 64},
                                                                {11, 0x87, 1, 224},
                                                                {11, 0x87, 1, 224},
                                                                {11, 0x87, 1, 224}}};
  for (const auto& want : expected) {
    std::array<std::uint8_t, 4> got{};
    std::size_t length = 0;
    EXPECT_EQ(rfc2833_fill_buffer(*event, got, length), want[2] * 256 + want[3]);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(got, want);
  }
  std::array<std::uint8_t, 4> after{};
  std::size_t length = 0;
  EXPECT_EQ(rfc2833_fill_buffer(*event, after, length), -1);
}

}  // namespace
}  // namespace sipua
