#include "sipua/retransmit.h"

#include <chrono>
#include <string>

#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/settings.h"
#include "sipua/transport.h"

namespace sipua {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds keep_time = 10s;
constexpr std::chrono::seconds ringing_margin = 10s;
constexpr auto answer_repeat = 500ms;
constexpr auto ringing_repeat = 60000ms;
constexpr int status_ok = 200;
constexpr int status_ringing = 180;

monotonic_clock::time_point now_plus(std::chrono::seconds delay) {
  return monotonic_clock::now() + delay;
}

bool expired(monotonic_clock::time_point deadline) { return deadline < monotonic_clock::now(); }

std::string_view tag_of(const osip_from_t* header) {
  osip_generic_param_t* tag = nullptr;
  if (header == nullptr || osip_from_get_tag(const_cast<osip_from_t*>(header), &tag) != 0 ||
      tag == nullptr || tag->gvalue == nullptr)
    return {};
  return tag->gvalue;
}

std::string_view cseq_number_of(const osip_message_t& m) {
  return m.cseq != nullptr && m.cseq->number != nullptr ? std::string_view(m.cseq->number)
                                                        : std::string_view{};
}

// Every tag compared must be present; an absent one never matches.
bool same(std::string_view a, std::string_view b) { return !a.empty() && a == b; }

bool is_request(const osip_message_t& m, std::string_view method) {
  return m.sip_method != nullptr && std::string_view(m.sip_method).starts_with(method);
}

int send_stored(app& a, osip_message_t& message, const std::string& host, int port) {
  std::string text;
  if (osip_message_to_str_route(message, text, config().disable_route_field != 0) != 0 ||
      text.empty())
    return -1;
  return msg_send(a, text, host, port);
}

void drop_resend(app& a, std::unique_ptr<resend_msg> item) {
  if (item) ktimer_reset<&transport_resend>(a.timers, item.get());
}

}  // namespace

bool resend_msg_ack_cmp(const resend_msg& item, const osip_message_t& ack) {
  const osip_message_t& stored = *item.message;
  return same(tag_of(stored.to), tag_of(ack.to)) && same(tag_of(stored.from), tag_of(ack.from)) &&
         same(cseq_number_of(stored), cseq_number_of(ack));
}

bool resend_msg_cancel_cmp(const resend_msg& item, const osip_message_t& cancel) {
  const osip_message_t& stored = *item.message;
  return same(tag_of(stored.from), tag_of(cancel.from)) &&
         same(cseq_number_of(stored), cseq_number_of(cancel));
}

bool rerecv_msg_inv_resp_cmp(const rerecv_msg& item, const osip_message_t& response) {
  const osip_message_t& stored = *item.message;
  return is_request(stored, "ACK") && same(tag_of(stored.to), tag_of(response.to)) &&
         same(tag_of(stored.from), tag_of(response.from)) &&
         same(cseq_number_of(stored), cseq_number_of(response));
}

bool rerecv_msg_inv_cmp(const rerecv_msg& item, osip_message_t& request) {
  if (!is_request(*item.message, "INVITE")) return false;
  std::string stored, received;
  if (osip_message_to_str(*item.message, stored) != 0 ||
      osip_message_to_str(request, received) != 0)
    return false;
  return stored == received;
}

int resend_add(app& a, const osip_message_t& response, std::string_view host, int port) {
  const int status = response.status_code;
  const bool answer = status >= 200 && status < 300;
  if (!answer && status != status_ringing) return 0;
  // The stack sends the last answer again for every repeated INVITE; one repetition each.
  if (a.phone.resends.search([&](const resend_msg& i) {
        return i.message->status_code == status && resend_msg_ack_cmp(i, response);
      }) != nullptr)
    return 0;
  osip_message_t* copy = nullptr;
  if (osip_message_clone(&response, &copy) != 0) return -1;
  auto item = std::make_unique<resend_msg>();
  item->message.reset(copy);
  item->host = host;
  item->port = port;
  item->owner = &a;
  const auto ringing_keep =
      std::chrono::duration_cast<std::chrono::seconds>(config().unanswer_exp) - ringing_margin;
  item->deadline = now_plus(answer ? keep_time : ringing_keep);
  resend_msg& kept = a.phone.resends.push(std::move(item));
  return ktimer_set<&transport_resend>(a.timers, answer ? answer_repeat : ringing_repeat, &kept);
}

int rerecv_add_copy(app& a, const osip_message_t& request) {
  osip_message_t* copy = nullptr;
  if (osip_message_clone(&request, &copy) != 0) return -1;
  auto item = std::make_unique<rerecv_msg>();
  item->message.reset(copy);
  item->owner = &a;
  item->deadline = now_plus(keep_time);
  a.phone.rerecvs.push(std::move(item));
  return 0;
}

int rerecv_add_ack(app& a, osip_message_t* ack, std::string_view host, int port) {
  if (ack == nullptr) return -1;
  auto item = std::make_unique<rerecv_msg>();
  item->message.reset(ack);
  item->host = host;
  item->port = port;
  item->owner = &a;
  item->deadline = now_plus(keep_time);
  return rerecv_send(a.phone.rerecvs.push(std::move(item)));
}

int transport_resend(resend_msg* item) {
  if (item == nullptr || item->owner == nullptr || expired(item->deadline)) return 0;
  send_stored(*item->owner, *item->message, item->host, item->port);
  return 1;
}

int rerecv_send(const rerecv_msg& item) {
  if (item.owner != nullptr && !item.host.empty())
    send_stored(*item.owner, *item.message, item.host, item.port);
  return 0;
}

int transport_resend_filter(app& a, osip_message_t& message) {
  auto& list = a.phone.resends;
  while (auto stale = list.remove_get([](const resend_msg& i) { return expired(i.deadline); }))
    drop_resend(a, std::move(stale));
  if (is_request(message, "ACK")) {
    int result = 0;
    while (auto item = list.remove_get(
               [&](const resend_msg& i) { return resend_msg_ack_cmp(i, message); })) {
      const bool ok = item->message->status_code == status_ok;
      drop_resend(a, std::move(item));
      if (ok) result = transport_process_ack(a, message);
    }
    return result;
  }
  if (is_request(message, "CANCEL"))
    // A CANCEL that crosses our 200 leaves the call standing, so the 200 is still repeated
    // until its ACK; only a ringing answer stops.
    drop_resend(a, list.remove_get([&](const resend_msg& i) {
      return i.message->status_code < status_ok && resend_msg_cancel_cmp(i, message);
    }));
  return 0;
}

int transport_rerecv_filter(app& a, osip_message_t& message) {
  auto& list = a.phone.rerecvs;
  while (list.remove([](const rerecv_msg& i) { return expired(i.deadline); }) == 0) {
  }
  if (message.status_code != 0) {
    if (message.cseq == nullptr || message.cseq->method == nullptr ||
        std::string_view(message.cseq->method) != "INVITE")
      return 0;
    const rerecv_msg* item =
        list.search([&](const rerecv_msg& i) { return rerecv_msg_inv_resp_cmp(i, message); });
    if (item == nullptr) return 0;
    rerecv_send(*item);
    return 1;
  }
  if (is_request(message, "INVITE"))
    return list.search([&](const rerecv_msg& i) { return rerecv_msg_inv_cmp(i, message); }) !=
                   nullptr
               ? 1
               : 0;
  return 0;
}

int transport_process_ack(app& a, osip_message_t& ack) {
  phone& p = a.phone;
  call* c = p.search_call_by_dialog_uas(ack);
  const bool current = c != nullptr && c->owner().active.get() == c;
  if (current && c->invite_had_sdp && !p.stun_server.empty() &&
      c->owner().state != line_state::held) {
    p.init_media(*c, true, false);
    return 1;
  }
  osip_body_t* body = nullptr;
  if (osip_message_get_body(&ack, 0, &body) != 0 || body == nullptr) return 0;
  const osip_content_type_t* type = ack.content_type;
  if (type == nullptr || type->type == nullptr || type->subtype == nullptr ||
      osip_strcasecmp(type->type, "application") != 0 || osip_strcasecmp(type->subtype, "sdp") != 0)
    return 1;
  sdp_message_t* parsed = nullptr;
  if (sdp_message_init(&parsed) != 0) return 0;
  sdp_ptr sdp(parsed);
  if (body->body == nullptr || sdp_message_parse2(*parsed, {body->body, body->length}) != 0)
    return 0;
  if (!current) return 0;
  if (c->invite_had_sdp) return 1;
  // A late offer: the INVITE had none, so the ACK carries the answer.
  c->remote_sdp = std::move(sdp);
  p.init_media(*c, false, false);
  return 0;
}

}  // namespace sipua
