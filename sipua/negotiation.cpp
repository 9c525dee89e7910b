// From the two SDP bodies of a call to its gateway channel: codec, packet size, far end, fax.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/call_media.h"
#include "sipua/line/line.h"
#include "sipua/phone.h"
#include "sipua/runtime/log.h"
#include "sipua/runtime/text.h"
#include "sipua/settings.h"

namespace sipua {

namespace {

constexpr std::string_view t38_codec_name = "t38fax";
constexpr std::uint32_t t38_transferred_tcf = 1;
constexpr std::uint32_t default_clock = 8000;

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The clock after "/" in an encoding name ("PCMA/8000"), else 0.
std::uint32_t clock_of(std::string_view encoding) {
  const auto slash = encoding.find('/');
  if (slash == std::string_view::npos) return 0;
  return static_cast<std::uint32_t>(
      std::strtoul(std::string(encoding.substr(slash + 1)).c_str(), nullptr, 10));
}

// The encoding name of one payload's rtpmap on a media line, or empty.
std::string rtpmap_encoding(sdp_message_t& sdp, int media, std::string_view payload) {
  for (int k = 0;; ++k) {
    const char* name = sdp_message_a_att_field_get(&sdp, media, k);
    if (name == nullptr) return {};
    const char* value = sdp_message_a_att_value_get(&sdp, media, k);
    if (!iequals(name, "rtpmap") || value == nullptr) continue;
    const std::string_view text(value);
    const auto blank = text.find(' ');
    if (blank != std::string_view::npos && text.substr(0, blank) == payload)
      return std::string(text.substr(blank + 1));
  }
}

int first_ptime(sdp_message_t& sdp, int media) {
  for (int k = 0;; ++k) {
    const char* name = sdp_message_a_att_field_get(&sdp, media, k);
    if (name == nullptr) return 0;
    const char* value = sdp_message_a_att_value_get(&sdp, media, k);
    if (iequals(name, "ptime") && value != nullptr) return std::atoi(value);
  }
}

std::optional<codec_choice> choose_in_media(sdp_message_t& sdp, int m) {
  codec_choice choice;
  for (int p = 0;; ++p) {
    const char* payload = sdp_message_m_payload_get(&sdp, m, p);
    if (payload == nullptr) break;
    if (!all_digits(payload)) continue;
    if (const voxd_item* row = find_voxd_item_by_pt(std::atoi(payload))) {
      choice.row = row;
      choice.payload = row->payload;
      choice.clock = clock_of(rtpmap_encoding(sdp, m, payload));
      break;
    }
  }
  for (int k = 0; choice.row == nullptr; ++k) {
    const char* name = sdp_message_a_att_field_get(&sdp, m, k);
    if (name == nullptr) break;
    const char* value = sdp_message_a_att_value_get(&sdp, m, k);
    if (!iequals(name, "rtpmap") || value == nullptr) continue;
    const std::string_view text(value);
    const auto blank = text.find(' ');
    if (blank == std::string_view::npos || !all_digits(text.substr(0, blank))) continue;
    const std::string_view encoding = text.substr(blank + 1);
    if (const voxd_item* row = find_voxd_item_by_sdp(encoding)) {
      choice.row = row;
      // The far end sends the number that it named, not the table's static one.
      choice.payload = std::atoi(std::string(text.substr(0, blank)).c_str());
      choice.clock = clock_of(encoding);
    }
  }
  if (choice.row == nullptr) return std::nullopt;
  if (choice.clock == 0) choice.clock = clock_of(choice.row->sdp_name);
  if (choice.clock == 0) choice.clock = default_clock;
  choice.ptime = first_ptime(sdp, m);
  return choice;
}

std::optional<sockaddr_in> endpoint(phone& p, call& c, sdp_message_t& sdp, std::string_view media,
                                    bool resolve) {
  const auto found = sdp_media_endpoint(sdp, media);
  if (!found) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(found->port));
  // Without any connection address the far end stays unknown (0.0.0.0), as on hold.
  if (found->host != nullptr) {
    if (resolve)
      sdp_c_addr_resolver(p, found->host, address, c.account);
    else
      ::inet_aton(found->host, &address.sin_addr);
  }
  return address;
}

sockaddr_in rtcp_of(sockaddr_in rtp) {
  rtp.sin_port = htons(static_cast<std::uint16_t>(ntohs(rtp.sin_port) + 1));
  return rtp;
}

common::media_fmt t38_fmt(sdp_message_t& sdp, int role) {
  common::media_fmt format;
  format.payload_type = 0;
  get_t38_fmt_from_sdp(sdp, format);
  format.name = std::string(t38_codec_name);
  format.rate = static_cast<std::uint32_t>(role);
  format.clock = t38_transferred_tcf;
  return format;
}

// A far end behind NAT announces its private address in SDP; with NAT forwarding its voice is
// sent to the host of its contact, which the signalling already reached.
void follow_contact(phone& p, call& c, sockaddr_in& remote) {
  if (!config().nat_fw || !c.dialog || !c.dialog->remote_contact_uri) return;
  const osip_uri_t* url = c.dialog->remote_contact_uri->url;
  if (url != nullptr && url->host != nullptr) sdp_c_addr_resolver(p, url->host, remote, c.account);
}

// Gives the call's channel its far end (RTCP on the next port), its own end when known, and the
// format; both directions. 0, or -1 when the gateway refused it.
int send_channel(call& c, sockaddr_in remote, std::optional<sockaddr_in> local,
                 common::media_fmt format) {
  common::channel_info channel;
  channel.id = c.channel_id;
  channel.key = call_session_key;
  channel.mode = channel_mode_both;
  if (local) {
    channel.local_rtp = *local;
    channel.local_rtcp = rtcp_of(*local);
  }
  channel.remote_rtp = remote;
  channel.remote_rtcp = rtcp_of(remote);
  channel.format = std::move(format);
  const int sent = voxd_set_channel_info(c.media_client(), c.media_session, c.channel_id, channel);
  return sent == 0 ? 0 : -1;
}

int start_channel(call& c) {
  const int started = voxd_set_channel_enable(c.media_client(), c.media_session, c.channel_id,
                                              channel_enable::start);
  return started == 0 ? 0 : -1;
}

// A fresh answer to the far end's offer, only to learn the codec that we would choose.
sdp_ptr answer_for_choice(call& c) {
  if (!c.remote_sdp) return nullptr;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  return sdp_build_answer(call_codec_context(c), *c.remote_sdp, any, {}, -1);
}

}  // namespace

std::optional<codec_choice> choose_codec(sdp_message_t& sdp) {
  for (int m = 0; !sdp_message_endof_media(&sdp, m); ++m) {
    if (!iequals(sdp_message_m_media_get(&sdp, m), "audio")) continue;
    if (auto choice = choose_in_media(sdp, m)) return choice;
  }
  return std::nullopt;
}

common::media_fmt audio_fmt(const codec_choice& choice) {
  const voxd_item& row = *choice.row;
  common::media_fmt format;
  const std::string& full = voxd_item_name(row);
  format.name = full.empty() ? std::string(row.voxd_prefix) : full;
  format.payload_type = static_cast<std::uint8_t>(choice.payload);
  format.clock = choice.clock;
  format.frame_bytes = static_cast<std::uint16_t>(row.frame_bytes);
  format.frame_ms = static_cast<std::uint16_t>(row.frame_ms);
  if (choice.ptime > 0 && row.frame_ms > 0) {
    const int frames = (row.frame_ms / 2 + choice.ptime) / row.frame_ms;
    format.frames_per_packet = static_cast<std::uint16_t>(frames > 0 ? frames : 1);
  } else {
    format.frames_per_packet = static_cast<std::uint16_t>(row.frames_per_packet);
  }
  return format;
}

void get_t38_fmt_from_sdp(sdp_message_t& sdp, common::media_fmt& format) {
  for (int m = 0; !sdp_message_endof_media(&sdp, m); ++m) {
    if (!iequals(sdp_message_m_media_get(&sdp, m), "image")) continue;
    for (int k = 0;; ++k) {
      const char* name = sdp_message_a_att_field_get(&sdp, m, k);
      if (name == nullptr) break;
      const char* value = sdp_message_a_att_value_get(&sdp, m, k);
      if (value == nullptr) continue;
      const long number = std::strtol(value, nullptr, 0);
      if (iequals(name, "T38FaxVersion"))
        format.payload_type = static_cast<std::uint8_t>(number);
      else if (iequals(name, "T38FaxMaxBuffer"))
        format.frame_bytes = static_cast<std::uint16_t>(number);
      else if (iequals(name, "T38FaxMaxDatagram"))
        format.frame_samples = static_cast<std::uint16_t>(number);
      else if (iequals(name, "T38FaxUdpEC") && iequals(value, "t38UDPFEC"))
        format.frames_per_packet = 1;
      else if (iequals(name, "T38FaxUdpEC") && iequals(value, "t38UDPRedundancy"))
        format.frames_per_packet = 0;
    }
  }
}

std::optional<sdp_endpoint> sdp_media_endpoint(sdp_message_t& sdp, std::string_view media) {
  for (int m = 0; !sdp_message_endof_media(&sdp, m); ++m) {
    if (!iequals(sdp_message_m_media_get(&sdp, m), media)) continue;
    const char* port = sdp_message_m_port_get(&sdp, m);
    if (port == nullptr) return std::nullopt;
    sdp_endpoint found;
    found.port = std::atoi(port);
    found.host = sdp_message_c_addr_get(&sdp, m, 0);
    if (found.host == nullptr) found.host = sdp_message_c_addr_get(&sdp, -1, 0);
    return found;
  }
  return std::nullopt;
}

int phone::init_media(call& c, bool use_local, bool no_enable) {
  if (c.media_client() == nullptr || c.media_session < 0 || !c.remote_sdp) return -1;
  set_crypt_session_attrs(c);
  sdp_ptr fresh;
  sdp_message_t* searched = c.local_sdp.get();
  if (!use_local) {
    fresh = answer_for_choice(c);
    searched = fresh.get();
  }
  if (searched == nullptr) return -1;
  const auto choice = choose_codec(*searched);
  if (!choice) {
    SIPUA_DEBUG("no codec for the gateway");
    return -1;
  }
  auto remote = endpoint(*this, c, *c.remote_sdp, "audio", true);
  if (!remote) return -1;
  follow_contact(*this, c, *remote);
  if (send_channel(c, *remote, std::nullopt, audio_fmt(*choice)) != 0) return -1;
  if (!no_enable && start_channel(c) != 0) return -1;
  set_rfc2833_channel_info(c);
  return 0;
}

int phone::set_channel_info(call& c) {
  if (c.media_client() == nullptr || c.media_session < 0 || !c.remote_sdp || !c.local_sdp)
    return -1;
  set_crypt_session_attrs(c);
  const auto choice = choose_codec(*c.remote_sdp);
  if (!choice) {
    SIPUA_DEBUG("no codec for the gateway");
    return -1;
  }
  auto remote = endpoint(*this, c, *c.remote_sdp, "audio", true);
  const auto local = endpoint(*this, c, *c.local_sdp, "audio", false);
  if (!remote || !local) return -1;
  follow_contact(*this, c, *remote);
  if (send_channel(c, *remote, local, audio_fmt(*choice)) != 0) return -1;
  set_rfc2833_channel_info(c);
  return 0;
}

int phone::init_t38_media(call& c, bool use_local, int role) {
  if (c.media_client() == nullptr || c.media_session < 0) return -1;
  sdp_message_t* source = use_local ? c.local_sdp.get() : c.remote_sdp.get();
  if (source == nullptr || !c.remote_sdp) return -1;
  const common::media_fmt format = t38_fmt(*source, role);
  set_crypt_session_attrs(c);
  const auto remote = endpoint(*this, c, *c.remote_sdp, "image", true);
  if (!remote) return -1;
  c.t38 = false;
  if (send_channel(c, *remote, std::nullopt, format) != 0 || start_channel(c) != 0) return -1;
  return 0;
}

int phone::set_t38_channel_info(call& c, int role) {
  if (c.media_client() == nullptr || c.media_session < 0 || !c.remote_sdp) return -1;
  set_crypt_session_attrs(c);
  const auto remote = endpoint(*this, c, *c.remote_sdp, "image", true);
  if (!remote || remote->sin_port == 0) return -1;
  const common::media_fmt format = t38_fmt(*c.remote_sdp, role);
  const auto local = c.local_sdp ? endpoint(*this, c, *c.local_sdp, "image", false) : std::nullopt;
  if (!local || local->sin_port == 0) return -1;
  c.t38 = false;
  return send_channel(c, *remote, local, format);
}

}  // namespace sipua
