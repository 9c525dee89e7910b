// The SIP stack's wiring to our callbacks, and the sending of what it gives us: strict routes
// rewritten, telephone events with their raw body, our INVITE answers repeated.
#include "sipua/callback.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sipua/app.h"
#include "sipua/osip-additions/rfc3264.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/retransmit.h"
#include "sipua/settings.h"
#include "sipua/transport.h"

namespace sipua {

app* app_of(osip_transaction_t* t) {
  return t == nullptr ? nullptr : static_cast<app*>(osip_transaction_get_your_instance(t));
}

std::string_view method_of(const osip_message_t& m) {
  return m.cseq != nullptr && m.cseq->method != nullptr ? std::string_view(m.cseq->method)
                                                        : std::string_view{};
}

int phone_set_callback(phone& p) {
  osip_t* stack = p.stack.get();
  if (stack == nullptr) return -1;
  osip_set_cb_send_message(stack, send_msg);
  for (const int kind : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION,
                         OSIP_NICT_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION})
    osip_set_kill_transaction_callback(stack, kind, kill_transaction);
  osip_set_message_callback(stack, OSIP_NICT_STATUS_2XX_RECEIVED, nict_status_2xx_received);
  osip_set_message_callback(stack, OSIP_NICT_STATUS_4XX_RECEIVED, nict_status_4xx_received);
  osip_set_message_callback(stack, OSIP_NICT_STATUS_5XX_RECEIVED, nict_status_err_received);
  osip_set_message_callback(stack, OSIP_NICT_STATUS_6XX_RECEIVED, nict_status_err_received);
  osip_set_message_callback(stack, OSIP_ICT_STATUS_1XX_RECEIVED, ict_status_1xx_received);
  osip_set_message_callback(stack, OSIP_ICT_STATUS_2XX_RECEIVED, ict_status_2xx_received);
  osip_set_message_callback(stack, OSIP_ICT_STATUS_3XX_RECEIVED, ict_status_3xx_received);
  osip_set_message_callback(stack, OSIP_ICT_STATUS_4XX_RECEIVED, ict_status_4xx_received);
  osip_set_message_callback(stack, OSIP_ICT_STATUS_5XX_RECEIVED, ict_status_err_received);
  osip_set_message_callback(stack, OSIP_ICT_STATUS_6XX_RECEIVED, ict_status_err_received);
  osip_set_message_callback(stack, OSIP_IST_INVITE_RECEIVED, ist_invite_received);
  osip_set_message_callback(stack, OSIP_NIST_REGISTER_RECEIVED, nist_register_received);
  osip_set_message_callback(stack, OSIP_NIST_BYE_RECEIVED, nist_bye_received);
  osip_set_message_callback(stack, OSIP_NIST_CANCEL_RECEIVED, nist_cancel_received);
  osip_set_message_callback(stack, OSIP_NIST_INFO_RECEIVED, nist_info_received);
  osip_set_message_callback(stack, OSIP_NIST_OPTIONS_RECEIVED, nist_options_received);
  osip_set_message_callback(stack, OSIP_NIST_SUBSCRIBE_RECEIVED, nist_subscribe_received);
  osip_set_message_callback(stack, OSIP_NIST_NOTIFY_RECEIVED, nist_notify_received);
  osip_set_message_callback(stack, OSIP_NIST_UNKNOWN_REQUEST_RECEIVED,
                            nist_unknown_request_received);
  return 0;
}

namespace {

constexpr std::string_view retry_after_seconds = "5";
constexpr int default_sip_port = 5060;

bool is_dotted(const std::string& host, in_addr& address) {
  return inet_aton(host.c_str(), &address) != 0;
}

bool is_telephone_event(osip_message_t& message) {
  constexpr std::string_view telephone_event = "audio/telephone-event";
  char* text = nullptr;
  if (message.content_type == nullptr ||
      osip_content_type_to_str(message.content_type, &text) != 0 || text == nullptr)
    return false;
  const std::string type(text);
  osip_free(text);
  return type.size() >= telephone_event.size() &&
         strncasecmp(type.c_str(), telephone_event.data(), telephone_event.size()) == 0;
}

}  // namespace

std::string stateless_tag(const osip_message_t& request, int status) {
  // FNV-1a over what names the transaction, keyed once per run so that nobody can foresee it.
  static const std::uint32_t key = osip_build_random_number();
  constexpr std::uint32_t fnv_basis = 2166136261u, fnv_prime = 16777619u;
  std::uint32_t hash = fnv_basis ^ key;
  const auto mix = [&hash](const char* text) {
    for (const char* c = text != nullptr ? text : ""; *c != '\0'; ++c)
      hash = (hash ^ static_cast<std::uint8_t>(*c)) * fnv_prime;
    hash = (hash ^ 0xffu) * fnv_prime;  // a separator, so "ab"+"c" differs from "a"+"bc"
  };
  osip_via_t* via = nullptr;
  osip_generic_param_t* branch = nullptr;
  if (osip_message_get_via(&request, 0, &via) >= 0 && via != nullptr)
    osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
  mix(branch != nullptr ? branch->gvalue : nullptr);
  mix(request.call_id != nullptr ? request.call_id->number : nullptr);
  mix(request.call_id != nullptr ? request.call_id->host : nullptr);
  mix(request.cseq != nullptr ? request.cseq->number : nullptr);
  osip_generic_param_t* from_tag = nullptr;
  if (request.from != nullptr) osip_from_get_tag(request.from, &from_tag);
  mix(from_tag != nullptr ? from_tag->gvalue : nullptr);
  mix(std::to_string(status).c_str());
  return std::to_string(hash);
}

int send_stateless(app& a, osip_message_t& response) {
  char* via_host = nullptr;
  int port = default_sip_port;
  osip_response_get_destination(&response, &via_host, &port);
  std::string host = via_host != nullptr ? via_host : "";
  osip_free(via_host);
  if (sipmsg_get_destination(response, host, port) != 0 || host.empty()) return -1;
  std::string text;
  if (cal_message_len(response, text) <= 0) return -1;
  return msg_send(a, text, host, port);
}

bool answer_without_transaction(app& a, osip_message_t& request) {
  const std::string_view method = request.sip_method != nullptr ? request.sip_method : "";
  if (method == "OPTIONS") {
    options_answer(nullptr, a.phone, request);
    return true;
  }
  if (method == "INVITE") {
    const int refusal = invite_refusal(a, request);
    if (refusal < 1) return false;
    answer_invite_refusal(nullptr, a.phone, request, refusal);
    return true;
  }
  return false;
}

void answer_come_back_later(app& a, const osip_message_t& request) {
  answer_request(nullptr, request, a.phone, 503, true, [](osip_message_t& m) {
    osip_message_set_header(&m, "Retry-After", retry_after_seconds.data());
  });
}

int cal_message_len(osip_message_t& message, std::string& out) {
  out.clear();
  const bool omit_route = config().disable_route_field != 0;
  if (is_telephone_event(message)) {
    // The body is raw bytes: its length is known from the header, never from a zero byte.
    if (osip_message_to_str2_route(message, out, omit_route) != 0) return -1;
    if (out.find("Content-Length:     4") == std::string::npos) return -1;
    return static_cast<int>(out.size());
  }
  if (osip_message_to_str_route(message, out, omit_route) != 0) return -1;
  return out.empty() ? -1 : static_cast<int>(out.size());
}

int send_msg(osip_transaction_t* t, osip_message_t* m, char* host, int port, int) {
  app* a = app_of(t);
  if (a == nullptr || m == nullptr) return -1;
  std::string destination = host != nullptr ? host : "";
  int destination_port = port;
  if (sipmsg_get_destination(*m, destination, destination_port) != 0 || destination.empty())
    return -1;

  // A strict router gets the request rewritten; the stored request stays as built, so a
  // retransmission is rewritten from the original and not rotated again.
  message_ptr rewritten;
  osip_message_t* outgoing = m;
  if (m->status_code == 0 && needs_strict_route(*m)) {
    osip_message_t* copy = nullptr;
    if (osip_message_clone(m, &copy) != 0) return -1;
    rewritten.reset(copy);
    if (strict_route_rewrite(*copy) != 0) return -1;
    outgoing = copy;
  }
  std::string text;
  if (cal_message_len(*outgoing, text) <= 0) return -1;
  msg_send(*a, text, destination, destination_port);
  // The stack sends our answers to an INVITE once; we repeat 180 and 2xx until acknowledged.
  if (t != nullptr && m->status_code != 0 && t->orig_request != nullptr &&
      t->orig_request->sip_method != nullptr &&
      std::string_view(t->orig_request->sip_method) == "INVITE")
    resend_add(*a, *m, destination, destination_port);

  // The stack doubles timer E towards its own fixed ceiling; ours doubles from T1 to T2.
  if (t != nullptr) osip_nict_adjust_timer_e(*t);
  return 0;
}

int msg_send(app& a, std::span<const char> text, std::string_view host, int port) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  const std::string name(host);
  in_addr address{};
  if (is_dotted(name, address)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    return a.sockets.sendto(a.phone.sip_socket, bytes, to);
  }
  return a.sockets.dns_sendto(a.phone.sip_socket, bytes, name, static_cast<std::uint16_t>(port),
                              a.resolver);
}

}  // namespace sipua
