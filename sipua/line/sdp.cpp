// The line's codec list, built from what its media gateway reports, and the SDP bodies that a
// line offers and answers with: audio, T.38 and hold.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/line/line.h"
#include "sipua/runtime/log.h"
#include "sipua/runtime/text.h"
#include "sipua/settings.h"
#include "sipua/voxdcli.h"

namespace sipua {

int add_media(osip_rfc3264& context, int payload, std::string_view rtpmap) {
  const std::string number = std::to_string(payload);
  context.audio.push_back({"audio", {number}, {number + " " + std::string(rtpmap)}});
  return 0;
}

int line_media_init(line& l) {
  l.codecs = {};
  voxd_map_reset();
  if (l.media_info) {
    for (const auto& device : l.media_info->devices) {
      if (::strcasecmp(device.kind.c_str(), "audio") != 0) continue;
      for (const auto& format : device.formats) {
        const voxd_item* row = find_voxd_item_by_voxd(format.name);
        if (!row || voxd_item_offered(*row)) continue;
        voxd_item_offer(*row, format.name);
        add_media(l.codecs, row->payload, row->sdp_name);
      }
    }
  }
  if (config().outband_dtmf_type == 1)
    add_media(l.codecs, config().dtmf_pt, "telephone-event/8000");
  for (const auto& media : l.codecs.audio) SIPUA_DEBUG("%s", media.rtpmaps.front().c_str());
  return 0;
}

namespace {

// The leading decimal number of an attribute value, or -1.
int leading_payload(const char* value) {
  if (!value || *value < '0' || *value > '9') return -1;
  return std::atoi(value);
}

const std::string& agent_of(const line& l) { return l.application().phone.user_agent; }

// The hold offer names no address, so the peer stops sending.
constexpr std::string_view hold_address = "0.0.0.0";

// portd keeps each port's link at a fixed path by hardware index; index 1 is the GSM line.
void add_attribute(sdp_message_t& sdp, int media, std::string_view name, std::string_view value) {
  sdp_message_a_attribute_add(&sdp, media, osip_strdup(std::string(name).c_str()),
                              value.empty() ? nullptr : osip_strdup(std::string(value).c_str()));
}

}  // namespace

int answer_dtmf_payload(const call& c, sdp_message_t& offer) {
  if (config().outband_dtmf_type == 1) return c.dtmf_pt;
  // A caller of the GSM line keys its password, and the port hears only keys sent as events:
  // the offered ones are taken whatever this gateway sends its own keys as.
  if (is_gsm_port_line(c.owner())) return get_sdp_payload_type(offer, "audio", "telephone-event");
  return -1;
}

const osip_rfc3264& line_codec_context(const line& l) {
  return l.active ? call_codec_context(*l.active) : l.codecs;
}

int filter_sdp(sdp_message_t& sdp) {
  for (int m = 0; sdp_message_m_media_get(&sdp, m) != nullptr; ++m) {
    if (!iequals(sdp_message_m_media_get(&sdp, m), "audio")) continue;
    for (int a = 0; sdp_message_a_att_field_get(&sdp, m, a) != nullptr; ++a) {
      if (!iequals(sdp_message_a_att_field_get(&sdp, m, a), "rtpmap")) continue;
      const char* value = sdp_message_a_att_value_get(&sdp, m, a);
      if (!value || !std::strstr(value, "telephone-event")) continue;
      add_attribute(sdp, m, "fmtp", std::to_string(leading_payload(value)) + " 0-15");
      break;
    }
    if (gi_set_ptime > 0) add_attribute(sdp, m, "ptime", std::to_string(gi_set_ptime));
  }
  return 0;
}

int sdp_get_ptime(sdp_message_t& sdp) {
  for (int m = 0; sdp_message_m_media_get(&sdp, m) != nullptr; ++m) {
    if (!iequals(sdp_message_m_media_get(&sdp, m), "audio")) continue;
    for (int a = 0; sdp_message_a_att_field_get(&sdp, m, a) != nullptr; ++a) {
      if (!iequals(sdp_message_a_att_field_get(&sdp, m, a), "ptime")) continue;
      const int ptime = leading_payload(sdp_message_a_att_value_get(&sdp, m, a));
      if (ptime > 0) return ptime;
    }
  }
  return 0;
}

int get_sdp_payload_type(sdp_message_t& sdp, std::string_view media, std::string_view codec) {
  const std::string name(codec);
  for (int m = 0; sdp_message_m_media_get(&sdp, m) != nullptr; ++m) {
    if (!iequals(sdp_message_m_media_get(&sdp, m), media)) continue;
    for (int a = 0; sdp_message_a_att_field_get(&sdp, m, a) != nullptr; ++a) {
      if (!iequals(sdp_message_a_att_field_get(&sdp, m, a), "rtpmap")) continue;
      const char* value = sdp_message_a_att_value_get(&sdp, m, a);
      if (value && std::strstr(value, name.c_str())) return leading_payload(value);
    }
  }
  return -1;
}

void sdp_set_acrypt_key(sdp_message_t& answer, sdp_message_t* remote) {
  if (!config().fast_crypt || !remote) return;
  const char* method = sdp_message_k_keytype_get(remote, 0);
  if (!method || std::strcmp(method, "X-ACrypt") != 0) return;
  // Setting the key line again would drop the one the answer already carries without freeing it.
  const char* own = sdp_message_k_keytype_get(&answer, 0);
  if (own != nullptr && std::strcmp(own, "X-ACrypt") == 0) return;
  sdp_message_k_key_set(&answer, 0, osip_strdup("X-ACrypt"), nullptr);
}

bool never_answered(const sdp_media_t& media) {
  return iequals(media.m_media, "video") || iequals(media.m_proto, "RTP/SAVP");
}

void media_port_set(sdp_message_t& sdp) {
  for (int m = 0; sdp_message_m_media_get(&sdp, m) != nullptr;) {
    sdp_media_t* media = static_cast<sdp_media_t*>(osip_list_get(&sdp.m_medias, m));
    if (never_answered(*media)) {
      osip_list_remove(&sdp.m_medias, m);
      sdp_media_free(media);
      continue;  // the next m-line now has this index
    }
    sdp_message_m_port_set(&sdp, m, osip_strdup("0"));
    ++m;
  }
}

namespace {

// The channel's local RTP address, or none after the named debug line.
const sockaddr_in* local_rtp_of(call& c) {
  const common::channel_info* channel = c.get_channel_info();
  if (channel == nullptr) {
    SIPUA_DEBUG("cannot get channel info");
    return nullptr;
  }
  if (!channel->local_rtp) {
    SIPUA_DEBUG("get channel info error!");
    return nullptr;
  }
  return &*channel->local_rtp;
}

sdp_ptr new_sdp() {
  sdp_message_t* raw = nullptr;
  if (sdp_message_init(&raw) != 0) {
    SIPUA_DEBUG("sdp message init error!");
    return nullptr;
  }
  return sdp_ptr(raw);
}

// The m-line of that media in an offer being built, added with the local port when missing.
int offer_media_line(sdp_message_t& sdp, const rfc3264_media& entry, const std::string& port) {
  int m = 0;
  for (; sdp_message_m_media_get(&sdp, m) != nullptr; ++m)
    if (iequals(sdp_message_m_media_get(&sdp, m), entry.media)) return m;
  if (sdp_message_m_media_add(&sdp, stack_copy(entry.media), stack_copy(port), nullptr,
                              stack_copy("RTP/AVP")) != 0)
    return -1;
  return m;
}

sdp_ptr build_offer(line& l, call& c, const osip_rfc3264& codecs, bool with_key) {
  const sockaddr_in* local = local_rtp_of(c);
  if (local == nullptr) return nullptr;
  sdp_ptr offer = new_sdp();
  if (!offer) return nullptr;
  const std::string port = std::to_string(ntohs(local->sin_port));
  for (const rfc3264_media& entry : codecs.audio) {
    if (entry.payloads.empty() || entry.rtpmaps.empty()) continue;
    const int m = offer_media_line(*offer, entry, port);
    if (m < 0) return nullptr;
    sdp_message_m_payload_add(offer.get(), m, stack_copy(entry.payloads.front()));
    add_attribute(*offer, m, "rtpmap", entry.rtpmaps.front());
  }
  if (sdp_set_session(*offer, agent_of(l), local->sin_addr) != 0) return nullptr;
  if (with_key && config().fast_crypt && sdp_message_m_media_get(offer.get(), 0) != nullptr)
    sdp_message_k_key_set(offer.get(), 0, stack_copy("X-ACrypt"), nullptr);
  filter_sdp(*offer);
  return offer;
}

void set_text(char*& field, std::string_view text) {
  osip_free(field);
  field = stack_copy(text);
}

}  // namespace

sdp_ptr line_create_sdp(line& l) {
  if (!l.active) {
    SIPUA_DEBUG("current call is NULL");
    return nullptr;
  }
  return build_offer(l, *l.active, line_codec_context(l), true);
}

sdp_ptr line_create_sdp_with_call(line& l, call& c) {
  return build_offer(l, c, call_codec_context(c), false);
}

sdp_ptr line_create_local_sdp(line& l, sdp_message_t& remote) {
  if (!l.active) {
    SIPUA_DEBUG("current call is NULL");
    return nullptr;
  }
  return l.active->create_local_sdp(remote);
}

sdp_ptr line_create_t38_sdp(line& l) {
  if (!l.active) {
    SIPUA_DEBUG("current call is NULL");
    return nullptr;
  }
  return l.active->create_t38_sdp();
}

sdp_ptr line_create_hold_sdp(sdp_message_t& sdp) {
  sdp_message_t* raw = nullptr;
  if (sdp_message_clone(&sdp, &raw) != 0) return nullptr;
  sdp_ptr hold(raw);
  const long version = sdp.o_sess_version ? std::atol(sdp.o_sess_version) + 1 : 1;
  set_text(hold->o_sess_version, std::to_string(version));
  // A body without a session-level connection gets one, or the hold would go unseen.
  if (sdp_connection_t* connection = sdp_message_connection_get(hold.get(), -1, 0))
    set_text(connection->c_addr, hold_address);
  else
    sdp_message_c_connection_add(hold.get(), -1, stack_copy("IN"), stack_copy("IP4"),
                                 stack_copy(hold_address), nullptr, nullptr);
  // The next offer made from the source must be newer than this one.
  set_text(sdp.o_sess_version, std::to_string(version + 1));
  if (sdp_message_m_media_get(hold.get(), 0) != nullptr)
    sdp_message_a_attribute_add(hold.get(), 0, stack_copy("sendonly"), nullptr);
  return hold;
}

}  // namespace sipua
