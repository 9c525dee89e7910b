#include <gtest/gtest.h>

#include <string>

#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/osip-additions/rfc3264.h"
#include "sipua/proxy.h"
#include "sipua/resolv.h"

namespace sipua {
namespace {

message_ptr parse(const std::string& text) {
  static const bool ready = (parser_init(), true);
  (void)ready;
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  message_ptr owned(m);
  EXPECT_EQ(osip_message_parse(m, text.c_str(), text.size()), 0) << text;
  return owned;
}

std::string request(const std::string& uri, const std::string& routes) {
  return "OPTIONS " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n" +
         routes +
         "From: <sip:100@a>;tag=1\r\nTo: <sip:200@b>\r\nCall-ID: 1@a\r\nCSeq: 2 OPTIONS\r\n"
         "Content-Length: 0\r\n\r\n";
}

TEST(Routing, DestinationFollowsLooseAndStrictRoutes) {
  const struct {
    std::string uri, routes, host;
    int port;
  } cases[] = {
      {"sip:200@10.0.0.9", "", "10.0.0.9", 5060},
      {"sip:200@10.0.0.9:5080", "Route: <sip:10.0.0.1;lr>\r\n", "10.0.0.1", 5060},
      {"sip:200@10.0.0.9", "Route: <sip:10.0.0.1:5070;LR>\r\n", "10.0.0.1", 5070},
      {"sip:200@10.0.0.9:5080", "Route: <sip:10.0.0.1>\r\n", "10.0.0.1", 5060},
  };
  for (const auto& c : cases) {
    message_ptr m = parse(request(c.uri, c.routes));
    std::string host = "proposed";
    int port = 1;
    ASSERT_EQ(sipmsg_get_destination(*m, host, port), 0) << c.uri << c.routes;
    EXPECT_EQ(host, c.host) << c.routes;
    EXPECT_EQ(port, c.port) << c.routes;
  }
}

TEST(Routing, StrictRewriteWorksOnACopyAndOnce) {
  message_ptr stored = parse(request("sip:200@10.0.0.9:5080", "Route: <sip:10.0.0.1>\r\n"));
  ASSERT_TRUE(needs_strict_route(*stored));
  for (int attempt = 0; attempt < 2; ++attempt) {  // a retransmission sees the original again
    osip_message_t* copy = nullptr;
    ASSERT_EQ(osip_message_clone(stored.get(), &copy), 0);
    message_ptr sent(copy);
    ASSERT_EQ(strict_route_rewrite(*sent), 0);
    EXPECT_STREQ(sent->req_uri->host, "10.0.0.1");
    auto* last = static_cast<osip_route_t*>(osip_list_get(&sent->routes, 0));
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->url->host, "10.0.0.9");
    EXPECT_STREQ(last->url->port, "5080");
    EXPECT_EQ(osip_list_size(&sent->routes), 1);
  }
  EXPECT_STREQ(stored->req_uri->host, "10.0.0.9");
}

TEST(Routing, SmallHelpers) {
  EXPECT_TRUE(is_ipaddr("1.2.3.4"));
  EXPECT_TRUE(is_ipaddr("192*168*1*20"));
  EXPECT_FALSE(is_ipaddr("1.2.3"));
  EXPECT_FALSE(is_ipaddr("1.2.3.4.5"));
  EXPECT_EQ(get_reason(183), "Ringing");
  EXPECT_EQ(get_reason(500), "Unknown");
  EXPECT_EQ(get_client_ip("192.168.1.5:5060"), "192.168.1.5");
  EXPECT_EQ(get_client_ip("192.168.1.5"), "192.168.1.5");
}

TEST(Routing, DialogRouteSetKeepsItsOrderAndTagFollowsAnswer) {
  osip_dialog_t dialog{};
  osip_list_init(&dialog.route_set);
  for (const char* hop : {"<sip:a;lr>", "<sip:b;lr>"}) {
    osip_route_t* r = nullptr;
    osip_route_init(&r);
    osip_route_parse(r, hop);
    osip_list_add(&dialog.route_set, r, -1);
  }
  osip_to_init(&dialog.remote_uri);
  osip_to_parse(dialog.remote_uri, "<sip:200@b>;tag=old");
  message_ptr m = parse(request("sip:200@b", ""));
  ASSERT_EQ(request_fill_route_from_dialog(*m, dialog), 0);
  EXPECT_STREQ(static_cast<osip_route_t*>(osip_list_get(&m->routes, 0))->url->host, "a");
  EXPECT_STREQ(static_cast<osip_route_t*>(osip_list_get(&m->routes, 1))->url->host, "b");

  message_ptr answer = parse(
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\nFrom: <sip:1@a>;tag=1\r\n"
      "To: <sip:200@b>;tag=new\r\nCall-ID: 1@a\r\nCSeq: 2 INVITE\r\nContent-Length: 0\r\n\r\n");
  sipmsg_dialog_update_tag_as_uac(dialog, *answer);
  EXPECT_STREQ(dialog.remote_tag, "new");
  osip_generic_param_t* tag = nullptr;
  ASSERT_EQ(osip_to_get_tag(dialog.remote_uri, &tag), 0);
  EXPECT_STREQ(tag->gvalue, "new");
  osip_list_special_free(&dialog.route_set, reinterpret_cast<void (*)(void*)>(osip_route_free));
  osip_to_free(dialog.remote_uri);
  osip_free(dialog.remote_tag);
}

TEST(Rfc3264, MatchesInOfferOrderWithTheOffersNumbers) {
  osip_rfc3264 context;
  osip_rfc3264_add_audio_media(context, {"audio", {"18"}, {"18 G729a/8000"}});
  osip_rfc3264_add_audio_media(context, {"audio", {"0"}, {"0 PCMU/8000/1"}});
  osip_rfc3264_add_audio_media(context, {"audio", {"4"}, {"4 G7231/8000"}});
  const std::string offer =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 96 0 4 8\r\na=rtpmap:96 G729/8000\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:4 G723/8000\r\nm=video 5000 RTP/AVP 31\r\n";
  sdp_message_t* sdp = nullptr;
  sdp_message_init(&sdp);
  sdp_ptr owned(sdp);
  ASSERT_EQ(sdp_message_parse(sdp, offer.c_str()), 0);
  const auto answer = osip_rfc3264_match(context, *sdp);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].offer_index, 0);  // the G729 family, though the offer numbers it 96
  EXPECT_EQ(answer[0].payloads, (std::vector<std::string>{"96", "0", "4"}));
  EXPECT_EQ(answer[1].offer_index, -1);
  EXPECT_TRUE(answer[1].payloads.empty());
  EXPECT_EQ(osip_rfc3264_find_audio(context, "0", ""), &context.audio[1]);
  EXPECT_FALSE(osip_call_id_new_random().empty());
}

std::vector<std::uint8_t> a_answer(std::uint16_t id, const std::string& name, bool with_address) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(id >> 8),
                                   static_cast<std::uint8_t>(id),
                                   0x81,
                                   0x80,
                                   0,
                                   1,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0};
  auto put_name = [&](const std::string& n) {
    std::size_t start = 0;
    while (start < n.size()) {
      const auto dot = n.find('.', start);
      const std::string label = n.substr(start, dot == std::string::npos ? n.npos : dot - start);
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      start = dot == std::string::npos ? n.size() : dot + 1;
    }
    out.push_back(0);
  };
  put_name(name);
  out.insert(out.end(), {0, 1, 0, 1});
  out.insert(out.end(), {0xc0, 12});
  if (with_address) {
    out.insert(out.end(), {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 7});
  } else {  // a CNAME to another name, and no A record
    out.insert(out.end(), {0, 5, 0, 1, 0, 0, 0, 60, 0, 4, 1, 'x', 0xc0, 12});
  }
  return out;
}

TEST(Resolver, TakesOnlyOurIdAndAnAddress) {
  const auto good = parse_a_answer(a_answer(0x1234, "sip.test", true), "sip.test", 0x1234);
  ASSERT_TRUE(good);
  EXPECT_EQ(ntohl(good->s_addr), 0x7f000007u);
  EXPECT_FALSE(parse_a_answer(a_answer(0x1234, "sip.test", true), "sip.test", 0x1235));
  EXPECT_FALSE(parse_a_answer(a_answer(0x1234, "sip.test", true), "other.test", 0x1234));
  EXPECT_FALSE(parse_a_answer(a_answer(0x1234, "sip.test", false), "sip.test", 0x1234));
  EXPECT_FALSE(parse_a_answer({}, "sip.test", 0));
}

}  // namespace
}  // namespace sipua
