// Offer/answer matching over the SDP objects, which this stack release does not provide: one
// answer m-line per offered one, matches in offer order, with the offer's payload numbers.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <osipparser2/sdp_message.h>

#include <string>
#include <vector>

namespace sipua {

// A local capability: one audio, video, image or application media line that we can accept.
struct rfc3264_media {
  std::string media;                  // "audio", "image" ...
  std::vector<std::string> payloads;  // our payload numbers, in preference order
  std::vector<std::string> rtpmaps;   // "0 PCMU/8000" ..., parallel to payloads where known
};

// The codec context of a line or an account.
struct osip_rfc3264 {
  std::vector<rfc3264_media> audio, video, t38, application;
};

// For each m-line of the offer, the index of the matched local audio codec or -1.
struct rfc3264_match {
  int offer_index = -1;
  std::vector<std::string> payloads;  // offer's numbers we accept, in offer order
};

int osip_rfc3264_add_audio_media(osip_rfc3264& context, const rfc3264_media& media);
std::vector<rfc3264_match> osip_rfc3264_match(const osip_rfc3264& context, sdp_message_t& remote);
// Finds the local audio codec for an offered payload (and its rtpmap when dynamic).
const rfc3264_media* osip_rfc3264_find_audio(const osip_rfc3264& context,
                                             const std::string& payload, const std::string& rtpmap);

// A new Call-ID number: a random unsigned 32-bit number in decimal.
std::string osip_call_id_new_random();

}  // namespace sipua
