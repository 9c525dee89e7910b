#include "sipua/call.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/contact.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/rfc3264.h"
#include "sipua/runtime/log.h"
#include "sipua/runtime/text.h"
#include "sipua/settings.h"
#include "sipua/transfer.h"
#include "sipua/voxdcli.h"

namespace sipua {

namespace {

constexpr std::string_view default_origin_user = "Ombrix";
constexpr std::string_view default_session_name = "Ombrix Session";
constexpr std::string_view telephone_event = "telephone-event";
constexpr std::string_view declined_port = "0";

bool icontains(std::string_view text, std::string_view part) {
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i)
    if (::strncasecmp(text.data() + i, part.data(), part.size()) == 0) return true;
  return false;
}

std::string dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// The offer's rtpmap value for one payload of one media line ("97 PCMA/8000"), or empty.
std::string offered_rtpmap(sdp_message_t& offer, int media, std::string_view payload) {
  for (int k = 0;; ++k) {
    const char* name = sdp_message_a_att_field_get(&offer, media, k);
    if (name == nullptr) return {};
    const char* value = sdp_message_a_att_value_get(&offer, media, k);
    if (!iequals(name, "rtpmap") || value == nullptr) continue;
    const std::string_view text(value);
    if (text.substr(0, text.find(' ')) == payload) return std::string(text);
  }
}

// Our rtpmap for a payload that the offer names by number only (static types).
std::string own_rtpmap(const osip_rfc3264& context, std::string_view payload) {
  for (const rfc3264_media& codec : context.audio)
    if (!codec.payloads.empty() && codec.payloads.front() == payload && !codec.rtpmaps.empty())
      return codec.rtpmaps.front();
  return {};
}

// Video and secure RTP lines are left out of our answers: the gateway carries neither.
bool answerable(sdp_message_t& offer, int m) {
  const auto* media = static_cast<const sdp_media_t*>(osip_list_get(&offer.m_medias, m));
  return media != nullptr && media->m_media != nullptr && media->m_proto != nullptr &&
         !never_answered(*media);
}

const std::string& agent_of(const call& c) { return c.owner().application().phone.user_agent; }

}  // namespace

const osip_rfc3264& call_codec_context(const call& c) {
  if (config().alias_codec && c.account != nullptr && c.account->codecs) return *c.account->codecs;
  return c.owner().codecs;
}

call::call(line& owner) : dtmf_pt(config().dtmf_pt), owner_(&owner) {}

void call::mark_connected() {
  connect_time = std::time(nullptr);
  connected_at = monotonic_clock::now();
}

void call::mark_ended() {
  end_time = std::time(nullptr);
  ended_at = monotonic_clock::now();
}

long call::seconds_connected() const {
  if (connect_time == 0) return 0;
  const auto until = end_time != 0 ? ended_at : monotonic_clock::now();
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(until - connected_at).count());
}

void call::detach() {
  close_media();
  owner_->rpid.clear();
  if (number != nullptr && number->active_calls > 0) --number->active_calls;
  number = nullptr;
}

std::unique_ptr<call> call_create(line& l) {
  auto made = std::make_unique<call>(l);
  l.ui_cmd("T_OB_DTMF 0");
  ++l.call_counter;
  return made;
}

voxdcli* call::media_client() {
  voxdcli* client = owner_->media_client.get();
  if (media_session >= 0 && (client == nullptr || client->serial() != media_client_serial))
    media_session = -1;
  return client;
}

const common::channel_info* call::get_channel_info() {
  voxdcli* client = media_client();
  if (client == nullptr || media_session < 0) return nullptr;
  return client->get_channel_info(media_session, channel_id);
}

int call::create_session() {
  close_media();  // a call holds one session at a time
  voxdcli* client = media_client();
  if (client == nullptr) return -1;
  const int session = client->create_session(0);
  if (session < 0) return -1;
  media_session = session;
  media_client_serial = client->serial();
  channel_id = call_channel_id;
  return 0;
}

int call::open_channel() {
  voxdcli* client = media_client();
  if (client == nullptr || media_session < 0) return -1;
  common::channel_info channel;
  channel.id = call_channel_id;
  channel.key = call_session_key;
  channel.mode = channel_mode_both;
  // The gateway sends RTCP towards the server until it learns the far end.
  if (const auto& server = owner_->application().phone.server_address) channel.remote_rtcp = server;
  if (client->open_channel(media_session, channel) < 0) {
    // A session without its channel is of no use and one of few: give it back at once.
    close_media();
    return -1;
  }
  return 0;
}

int call::reopen_channel() {
  voxdcli* client = media_client();
  if (client == nullptr || media_session < 0) return -1;
  const common::channel_info* old = client->get_channel_info(media_session, channel_id);
  if (old == nullptr) return -1;
  common::channel_info channel;
  channel.id = channel_id == call_channel_id ? call_channel_id + 1 : call_channel_id;
  channel.key = old->key;
  channel.mode = old->mode;
  channel.remote_rtcp = old->remote_rtcp;
  if (client->open_channel(media_session, channel) < 0) return -1;
  client->close_channel(media_session, channel_id);
  channel_id = channel.id;
  return 0;
}

int call::open_media() {
  if (create_session() != 0) return -1;
  return open_channel();
}

int call::close_media() {
  if (voxdcli* client = media_client(); client != nullptr && media_session >= 0)
    client->close_session(media_session);
  media_session = -1;
  return 0;
}

bool call::matches_dialog_as_uas(osip_message_t& request) const {
  return dialog && osip_dialog_match_as_uas(dialog.get(), &request) == 0;
}

bool call::matches_dialog_as_uac(osip_message_t& response) const {
  return dialog && osip_dialog_match_as_uac(dialog.get(), &response) == 0;
}

void call_end(call& c) {
  c.detach();
  line& l = c.owner();
  std::unique_ptr<call> owned;
  if (l.active.get() == &c) owned = std::move(l.active);
  if (!owned) owned = l.pending.remove_get(static_cast<const call*>(&c));
  for (const auto& session : l.transfers)
    if (std::unique_ptr<call> held = session->release(c)) owned = std::move(held);
  // owned frees the call here, once, whichever of the three kept it.
}

std::string_view remote_user(const call& c) {
  if (!c.dialog || c.dialog->remote_uri == nullptr || c.dialog->remote_uri->url == nullptr ||
      c.dialog->remote_uri->url->username == nullptr)
    return {};
  return c.dialog->remote_uri->url->username;
}

bool called_us(const call& c) { return c.dialog && c.dialog->type == CALLEE; }

bool is_t38(const line& l, sdp_message_t& sdp) {
  if (!l.t38_allowed) return false;
  for (int m = 0; !sdp_message_endof_media(&sdp, m); ++m)
    if (iequals(sdp_message_m_media_get(&sdp, m), "image")) return true;
  return false;
}

int call_cmp(const call* a, const call* b) {
  if (a == nullptr || b == nullptr) return 0;
  const auto id = [](const call* c) -> const char* {
    return c->dialog && c->dialog->call_id ? c->dialog->call_id : "";
  };
  const int order = std::strcmp(id(a), id(b));
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int call_simple_cmp(const call* a, const call* b) { return a == b ? 0 : 1; }

int call_search_inv_trans_cmp(const call& c, const osip_transaction_t* t) {
  if (c.invite_transaction != t) return 1;
  SIPUA_DEBUG("invite transaction matched");
  return 0;
}

int call_search_reinv_trans_cmp(const call& c, const osip_transaction_t* t) {
  if (c.reinvite_transaction != t) return 1;
  SIPUA_DEBUG("re-invite transaction matched");
  return 0;
}

int call_dialog_uas_cmp(const call& c, osip_message_t& request) {
  return c.matches_dialog_as_uas(request) ? 0 : 1;
}

int call_dialog_uac_cmp(const call& c, osip_message_t& response) {
  return c.matches_dialog_as_uac(response) ? 0 : 1;
}

int call_contact_cmp(const call& c, const contact* number) { return c.number == number ? 0 : 1; }

std::string sdp_origin_user(std::string_view agent) {
  if (agent.empty()) return std::string(default_origin_user);
  std::string user(agent);
  for (char& ch : user)
    if (ch == ' ' || ch == '\t') ch = '_';
  return user;
}

std::string sdp_session_name(std::string_view agent) {
  return std::string(agent.empty() ? default_session_name : agent);
}

int sdp_set_session(sdp_message_t& sdp, std::string_view agent, const in_addr& local) {
  const std::string now = std::to_string(std::time(nullptr));
  const std::string address = dotted(local);
  if (sdp_message_v_version_set(&sdp, stack_copy("0")) != 0 ||
      sdp_message_o_origin_set(&sdp, stack_copy(sdp_origin_user(agent)), stack_copy(now),
                               stack_copy(now), stack_copy("IN"), stack_copy("IP4"),
                               stack_copy(address)) != 0 ||
      sdp_message_s_name_set(&sdp, stack_copy(sdp_session_name(agent))) != 0 ||
      sdp_message_c_connection_add(&sdp, -1, stack_copy("IN"), stack_copy("IP4"),
                                   stack_copy(address), nullptr, nullptr) != 0 ||
      sdp_message_t_time_descr_add(&sdp, stack_copy("0"), stack_copy("0")) != 0)
    return -1;
  return 0;
}

sdp_ptr sdp_build_answer(const osip_rfc3264& context, sdp_message_t& offer,
                         const sockaddr_in& local, std::string_view agent, int dtmf_pt) {
  const std::vector<rfc3264_match> matches = osip_rfc3264_match(context, offer);
  int chosen = -1;
  for (std::size_t m = 0; m < matches.size() && chosen < 0; ++m) {
    const int at = static_cast<int>(m);
    if (iequals(sdp_message_m_media_get(&offer, at), "audio") && answerable(offer, at) &&
        !matches[m].payloads.empty())
      chosen = at;
  }
  if (chosen < 0) {
    SIPUA_DEBUG("no match audio codec");
    return nullptr;
  }
  const std::vector<std::string>& agreed = matches[static_cast<std::size_t>(chosen)].payloads;
  std::vector<std::string> rtpmaps;
  bool has_event = false, has_voice = false;
  for (const std::string& payload : agreed) {
    std::string rtpmap = offered_rtpmap(offer, chosen, payload);
    if (rtpmap.empty()) rtpmap = own_rtpmap(context, payload);
    (icontains(rtpmap, telephone_event) ? has_event : has_voice) = true;
    rtpmaps.push_back(std::move(rtpmap));
  }
  if (!has_voice) {
    // Keys alone carry no call.
    SIPUA_DEBUG("only dtmf payload matched!");
    return nullptr;
  }

  sdp_message_t* raw = nullptr;
  if (sdp_message_init(&raw) != 0) return nullptr;
  sdp_ptr answer(raw);
  if (sdp_set_session(*answer, agent, local.sin_addr) != 0) return nullptr;
  sdp_media_t* taken = nullptr;
  int position = 0;
  for (int m = 0; !sdp_message_endof_media(&offer, m); ++m) {
    const char* media = sdp_message_m_media_get(&offer, m);
    const char* proto = sdp_message_m_proto_get(&offer, m);
    if (media == nullptr || proto == nullptr) continue;
    if (sdp_message_m_media_add(answer.get(), stack_copy(media), stack_copy(declined_port), nullptr,
                                stack_copy(proto)) != 0)
      return nullptr;
    if (m == chosen) {
      taken = static_cast<sdp_media_t*>(osip_list_get(&answer->m_medias, position));
      for (std::size_t i = 0; i < agreed.size(); ++i) {
        sdp_message_m_payload_add(answer.get(), position, stack_copy(agreed[i]));
        if (!rtpmaps[i].empty())
          sdp_message_a_attribute_add(answer.get(), position, stack_copy("rtpmap"),
                                      stack_copy(rtpmaps[i]));
      }
      if (!has_event && dtmf_pt >= 0) {
        const std::string number = std::to_string(dtmf_pt);
        sdp_message_m_payload_add(answer.get(), position, stack_copy(number));
        sdp_message_a_attribute_add(answer.get(), position, stack_copy("rtpmap"),
                                    stack_copy(number + " telephone-event/8000"));
      }
    } else if (const char* first = sdp_message_m_payload_get(&offer, m, 0)) {
      // A declined line still names a format of the offer.
      sdp_message_m_payload_add(answer.get(), position, stack_copy(first));
    }
    ++position;
  }
  // Video and secure lines go and every line is declined; the one that matched, wherever it
  // stands now, carries our port.
  media_port_set(*answer);
  osip_free(taken->m_port);
  taken->m_port = stack_copy(std::to_string(ntohs(local.sin_port)));
  return answer;
}

sdp_ptr call::create_local_sdp(sdp_message_t& offer) {
  if (const int ptime = sdp_get_ptime(offer); ptime > 0) gi_set_ptime = ptime;
  if (is_t38(*owner_, offer)) return create_t38_sdp();
  const common::channel_info* channel = get_channel_info();
  if (channel == nullptr || !channel->local_rtp) {
    SIPUA_DEBUG("cannot get channel info");
    return nullptr;
  }
  const int dtmf = answer_dtmf_payload(*this, offer);
  sdp_ptr answer = sdp_build_answer(call_codec_context(*this), offer, *channel->local_rtp,
                                    agent_of(*this), dtmf);
  if (!answer) return nullptr;
  if (sdp_message_m_media_get(answer.get(), 0) == nullptr) {
    SIPUA_DEBUG("no media found!");
    return nullptr;
  }
  sdp_set_acrypt_key(*answer, &offer);
  filter_sdp(*answer);
  return answer;
}

sdp_ptr call::create_t38_sdp() {
  const common::channel_info* channel = get_channel_info();
  if (channel == nullptr || !channel->local_rtp) {
    SIPUA_DEBUG("cannot get channel info");
    return nullptr;
  }
  sdp_message_t* raw = nullptr;
  if (sdp_message_init(&raw) != 0) return nullptr;
  sdp_ptr offer(raw);
  const std::string port = std::to_string(ntohs(channel->local_rtp->sin_port));
  if (sdp_message_m_media_add(offer.get(), stack_copy("image"), stack_copy(port), nullptr,
                              stack_copy("udptl")) != 0 ||
      sdp_message_m_payload_add(offer.get(), 0, stack_copy("t38")) != 0 ||
      sdp_set_session(*offer, agent_of(*this), channel->local_rtp->sin_addr) != 0)
    return nullptr;
  if (config().fast_crypt) sdp_message_k_key_set(offer.get(), 0, stack_copy("X-ACrypt"), nullptr);
  t38 = true;
  return offer;
}

}  // namespace sipua
