#include "sipua/osip-additions/rfc3264.h"

#include <osipparser2/osip_port.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "sipua/runtime/text.h"

namespace sipua {

namespace {

constexpr std::size_t max_audio_codecs = 100;

bool iequals_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The encoding part of an rtpmap value: what follows its first blank ("PCMU/8000").
std::string_view encoding_of(std::string_view rtpmap) {
  const auto blank = rtpmap.find(' ');
  return blank == std::string_view::npos ? std::string_view{} : rtpmap.substr(blank + 1);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Codec families whose names are written many ways ("G7231", "G723.1", "G729a") agree on the
// number alone.
bool same_encoding(std::string_view ours, std::string_view theirs) {
  if (ours.empty() || theirs.empty()) return false;
  if (iequals_prefix(ours, theirs)) return true;
  for (const std::string_view family : {"723", "729"})
    if (contains(ours, family) && contains(theirs, family)) return true;
  return false;
}

// The offer's rtpmap value for one payload of one media line ("18 G729/8000"), or none.
std::string offered_rtpmap(sdp_message_t& remote, int media_index, const std::string& payload) {
  for (int k = 0;; ++k) {
    const char* name = sdp_message_a_att_field_get(&remote, media_index, k);
    if (name == nullptr) return {};
    if (!iequals(name, "rtpmap")) continue;
    const char* value = sdp_message_a_att_value_get(&remote, media_index, k);
    if (value == nullptr) continue;
    const std::string_view text(value);
    if (text.substr(0, text.find(' ')) == payload) return std::string(text);
  }
}

const std::vector<rfc3264_media>* local_for(const osip_rfc3264& context, std::string_view media) {
  if (media == "audio") return &context.audio;
  if (media == "video") return &context.video;
  if (media == "image") return &context.t38;
  if (media == "application") return &context.application;
  return nullptr;
}

}  // namespace

int osip_rfc3264_add_audio_media(osip_rfc3264& context, const rfc3264_media& media) {
  if (context.audio.size() >= max_audio_codecs || media.payloads.empty()) return -1;
  context.audio.push_back(media);
  return 0;
}

const rfc3264_media* osip_rfc3264_find_audio(const osip_rfc3264& context,
                                             const std::string& payload,
                                             const std::string& rtpmap) {
  for (const rfc3264_media& codec : context.audio) {
    if (!rtpmap.empty()) {
      for (const std::string& ours : codec.rtpmaps)
        if (same_encoding(encoding_of(ours), encoding_of(rtpmap))) return &codec;
    } else if (!codec.payloads.empty() && iequals(codec.payloads.front(), payload)) {
      return &codec;
    }
  }
  return nullptr;
}

std::vector<rfc3264_match> osip_rfc3264_match(const osip_rfc3264& context, sdp_message_t& remote) {
  std::vector<rfc3264_match> answer;
  for (int m = 0; !sdp_message_endof_media(&remote, m); ++m) {
    rfc3264_match match;
    const char* media = sdp_message_m_media_get(&remote, m);
    const auto* local = media == nullptr ? nullptr : local_for(context, media);
    for (int p = 0; local != nullptr; ++p) {
      const char* offered = sdp_message_m_payload_get(&remote, m, p);
      if (offered == nullptr) break;
      const std::string payload(offered);
      int found = -1;
      if (local == &context.audio) {
        const rfc3264_media* codec =
            osip_rfc3264_find_audio(context, payload, offered_rtpmap(remote, m, payload));
        if (codec != nullptr) found = static_cast<int>(codec - context.audio.data());
      } else {
        // Fax and other media lines are accepted by kind; their payload is the offer's.
        if (!local->empty()) found = 0;
      }
      if (found < 0) continue;
      if (match.offer_index < 0) match.offer_index = found;
      match.payloads.push_back(payload);
    }
    answer.push_back(std::move(match));
  }
  return answer;
}

std::string osip_call_id_new_random() { return std::to_string(osip_build_random_number()); }

}  // namespace sipua
