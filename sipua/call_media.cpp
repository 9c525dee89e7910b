// The media of one call on its line's gateway: session, channel, cipher names, key events.
#include "sipua/call_media.h"

#include <arpa/inet.h>

#include <chrono>
#include <string>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/line/line.h"
#include "sipua/phone.h"
#include "sipua/resolv.h"
#include "sipua/runtime/log.h"
#include "sipua/settings.h"

namespace sipua {

using namespace std::chrono_literals;

namespace {

constexpr auto sdp_host_lookup_limit = 5s;
constexpr std::string_view fast_cipher = "X-ACrypt";

// RFC 2833 payload steps: durations in timestamp units, the last three marked as the end.
constexpr struct {
  std::uint16_t duration;
  bool end;
} rfc2833_steps[] = {{160, false}, {320, false}, {480, true}, {480, true}, {480, true}};
constexpr std::uint8_t rfc2833_end_bit = 0x80;
constexpr std::uint8_t rfc2833_volume_mask = 0x3F;
constexpr std::uint8_t rfc2833_star = 10, rfc2833_pound = 11;

int set_attr(call& c, std::string_view name, std::string_view value) {
  return voxd_set_session_attr(c.media_client(), c.media_session, name, value);
}

}  // namespace

int voxd_create_session(voxdcli* client, int argument) {
  return client != nullptr ? client->create_session(argument) : -1;
}
int voxd_close_session(voxdcli* client, int session) {
  return client != nullptr ? client->close_session(session) : -1;
}
int voxd_open_channel(voxdcli* client, int session, const common::channel_info& channel) {
  return client != nullptr ? client->open_channel(session, channel) : -1;
}
int voxd_close_channel(voxdcli* client, int session, std::uint32_t id) {
  return client != nullptr ? client->close_channel(session, id) : -1;
}
const common::channel_info* voxd_get_channel_info(voxdcli* client, int session, std::uint32_t id) {
  return client != nullptr ? client->get_channel_info(session, id) : nullptr;
}
int voxd_set_channel_info(voxdcli* client, int session, std::uint32_t id,
                          const common::channel_info& channel) {
  return client != nullptr ? client->set_channel_info(session, id, channel) : -1;
}
int voxd_set_channel_enable(voxdcli* client, int session, std::uint32_t id, channel_enable mode) {
  return client != nullptr ? client->enable_channel(session, id, mode) : -1;
}
int voxd_send_event(voxdcli* client, const media_event& event) {
  return client != nullptr ? client->send_event(event) : -1;
}
int voxd_set_session_attr(voxdcli* client, int session, std::string_view name,
                          std::string_view value) {
  return client != nullptr ? client->set_session_attr(session, name, value) : -1;
}

int fast_crypt_set_session_attr(line&, call& c) {
  if (!config().fast_crypt || !c.remote_sdp) return 0;
  const char* key_type = sdp_message_k_keytype_get(c.remote_sdp.get(), 0);
  if (key_type == nullptr) return 0;
  return set_attr(c, "crypt", key_type == fast_cipher ? fast_cipher : std::string_view{});
}

int vos_crypt_set_session_attr(line&, call& c) {
  if (!config().vos_crypt) return 0;
  set_attr(c, "callReferenceValue", c.vos_key.empty() ? std::string_view("0") : c.vos_key);
  return set_attr(c, "crypt", "VOS2000");
}

int n2c_crypt_set_session_attr(line&, call& c) {
  return config().n2c_crypt ? set_attr(c, "crypt", "N2C") : 0;
}

int ecm_crypt_set_session_attr(line&, call& c) {
  return config().ecm_crypt ? set_attr(c, "crypt", "ECM") : 0;
}

int xor_crypt_set_session_attr(line&, call& c) {
  return config().xor_crypt ? set_attr(c, "crypt", "XOR") : 0;
}

void set_crypt_session_attrs(call& c) {
  line& l = c.owner();
  fast_crypt_set_session_attr(l, c);
  vos_crypt_set_session_attr(l, c);
  n2c_crypt_set_session_attr(l, c);
  ecm_crypt_set_session_attr(l, c);
  xor_crypt_set_session_attr(l, c);
}

int phone::open_media(call& c) {
  if (c.create_session() != 0) return -1;
  set_crypt_session_attrs(c);
  return c.open_channel();
}

int phone::enable_media(call& c) {
  if (c.media_client() == nullptr) return -1;
  set_crypt_session_attrs(c);
  return voxd_set_channel_enable(c.media_client(), c.media_session, c.channel_id,
                                 channel_enable::start) == 0
             ? 0
             : -1;
}

int phone::disable_media(call& c) {
  return voxd_set_channel_enable(c.media_client(), c.media_session, c.channel_id,
                                 channel_enable::stop) == 0
             ? 0
             : -1;
}

int phone::enable_media_conf(call& c) {
  voxdcli* client = c.media_client();
  if (voxd_set_channel_enable(client, c.media_session, c.channel_id, channel_enable::stop) != 0)
    return -1;
  return voxd_set_channel_enable(client, c.media_session, c.channel_id,
                                 channel_enable::conference) == 0
             ? 0
             : -1;
}

int phone::close_channel(call& c) {
  return voxd_close_channel(c.media_client(), c.media_session, c.channel_id) == 0 ? 0 : -1;
}

int phone::close_media(call& c) { return c.close_media(); }

int phone::set_rfc2833_channel_info(call& c) {
  if (!c.remote_sdp || c.media_client() == nullptr) return -1;
  const int payload = get_sdp_payload_type(*c.remote_sdp, "audio", "telephone-event");
  if (payload < 0) return -1;
  common::channel_info channel;
  channel.id = c.channel_id;
  channel.key = call_session_key;
  common::media_fmt format;
  format.name = "rfc2833";
  format.payload_type = static_cast<std::uint8_t>(payload);
  channel.format = format;
  return voxd_set_channel_info(c.media_client(), c.media_session, c.channel_id, channel) == 0 ? 0
                                                                                              : -1;
}

bool sdp_c_addr_resolver(phone& p, std::string_view host, sockaddr_in& address,
                         const alias* account) {
  const std::string name(host.substr(0, host.find(':')));
  if (::inet_aton(name.c_str(), &address.sin_addr) != 0) return true;
  resolver& dns = p.owner().resolver;
  if (const auto cached = dns.lookup(name)) {
    address.sin_addr = *cached;
    return true;
  }
  if (const auto found = dns.instant_go(name, sdp_host_lookup_limit, true)) {
    address.sin_addr = *found;
    return true;
  }
  if (account != nullptr) {
    const std::string proxy(account->proxy.substr(0, account->proxy.find(':')));
    if (::inet_aton(proxy.c_str(), &address.sin_addr) != 0) return true;
    if (const auto cached = dns.lookup(proxy)) {
      address.sin_addr = *cached;
      return true;
    }
  }
  SIPUA_DEBUG("cannot resolve %s", name.c_str());
  return false;
}

std::optional<rfc2833_event> rfc2833_create_event(char key) {
  rfc2833_event event;
  if (key >= '0' && key <= '9')
    event.code = static_cast<std::uint8_t>(key - '0');
  else if (key == '*')
    event.code = rfc2833_star;
  else if (key == '#')
    event.code = rfc2833_pound;
  else
    return std::nullopt;
  return event;
}

int rfc2833_fill_buffer(rfc2833_event& event, std::span<std::uint8_t, rfc2833_payload_size> out,
                        std::size_t& length) {
  if (event.steps < 0 || static_cast<std::size_t>(event.steps) >= std::size(rfc2833_steps))
    return -1;
  const auto& step = rfc2833_steps[event.steps++];
  out[0] = event.code;
  out[1] = static_cast<std::uint8_t>((step.end ? rfc2833_end_bit : 0) |
                                     (event.volume & rfc2833_volume_mask));
  out[2] = static_cast<std::uint8_t>(step.duration >> 8);
  out[3] = static_cast<std::uint8_t>(step.duration & 0xFF);
  length = rfc2833_payload_size;
  return step.duration;
}

}  // namespace sipua
