// What the phone's media operations are made of: thin wrappers over the gateway client, the
// session's cipher names, RFC 2833 key payloads, the resolution of SDP hosts, and the reading
// of codecs and fax parameters out of SDP bodies.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/records.h"
#include "sipua/voxdcli.h"

namespace sipua {

class phone;
class line;
class call;
class alias;

// Each returns -1 without a client, else the client's result.
int voxd_create_session(voxdcli* client, int argument);
int voxd_close_session(voxdcli* client, int session);
int voxd_open_channel(voxdcli* client, int session, const common::channel_info& channel);
int voxd_close_channel(voxdcli* client, int session, std::uint32_t id);
const common::channel_info* voxd_get_channel_info(voxdcli* client, int session, std::uint32_t id);
int voxd_set_channel_info(voxdcli* client, int session, std::uint32_t id,
                          const common::channel_info& channel);
int voxd_set_channel_enable(voxdcli* client, int session, std::uint32_t id, channel_enable mode);
int voxd_send_event(voxdcli* client, const media_event& event);
int voxd_set_session_attr(voxdcli* client, int session, std::string_view name,
                          std::string_view value);

// The session's cipher, one setter per option; each the result of its last request, or 0 when
// its option is off. They run in this order, so the last "crypt" value wins.
int fast_crypt_set_session_attr(line& l, call& c);
int vos_crypt_set_session_attr(line& l, call& c);
int n2c_crypt_set_session_attr(line& l, call& c);
int ecm_crypt_set_session_attr(line& l, call& c);
int xor_crypt_set_session_attr(line& l, call& c);
void set_crypt_session_attrs(call& c);

// One key as RFC 2833 payloads: 160, 320, then three ends of 480.
struct rfc2833_event {
  std::uint8_t code = 0;
  int steps = 0;
  std::uint8_t volume = 7;
};
inline constexpr std::size_t rfc2833_payload_size = 4;
std::optional<rfc2833_event> rfc2833_create_event(char key);  // "0"-"9", "*", "#"
// Writes the next payload; its duration, or -1 after the fifth.
int rfc2833_fill_buffer(rfc2833_event& event, std::span<std::uint8_t, rfc2833_payload_size> out,
                        std::size_t& length);

// The address of an SDP host: dotted, cached, looked up for at most 5 s, or the account's proxy.
// false leaves the address as it was.
bool sdp_c_addr_resolver(phone& p, std::string_view host, sockaddr_in& address,
                         const alias* account);

// The codec that an SDP body names for the gateway: the row of the first audio line that names
// a known codec, first by static number, then by rtpmap name. The payload is the number that
// the body uses for it.
struct codec_choice {
  const voxd_item* row = nullptr;
  int payload = -1;
  std::uint32_t clock = 0;
  int ptime = 0;  // 0: none given
};
std::optional<codec_choice> choose_codec(sdp_message_t& sdp);
// The gateway format for a choice: name, payload, clock and frames per packet.
common::media_fmt audio_fmt(const codec_choice& choice);
// The T.38 parameters of every "image" line; later lines override earlier ones.
void get_t38_fmt_from_sdp(sdp_message_t& sdp, common::media_fmt& format);
// The first line of that media: its connection address (else the session's) and port. None
// without such a line, a port or any connection address.
struct sdp_endpoint {
  const char* host = nullptr;
  int port = 0;
};
std::optional<sdp_endpoint> sdp_media_endpoint(sdp_message_t& sdp, std::string_view media);

}  // namespace sipua
