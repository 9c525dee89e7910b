#include "sipua/sipmsg.h"

#include <ctime>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/contact.h"
#include "sipua/digest.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/settings.h"
#include "sipua/sipmsg_parts.h"

// The messages outside any call: the message-summary subscription, MESSAGE, the out-of-dialog
// NOTIFY and OPTIONS.
namespace sipua {

using namespace sipmsg_parts;

namespace {
constexpr std::size_t max_tag_length = 32;
constexpr std::size_t max_message_text = 1023;
constexpr std::string_view summary_event = "message-summary";
constexpr std::string_view summary_type = "application/simple-message-summary";

std::string server_of(const alias& account) {
  return !account.server.empty() ? account.server : account.owner().owner().server;
}

std::string home_of(const alias& account) {
  return !account.domain.empty() ? account.domain : account.server;
}

// The number's own address: its display name and number at the account's home.
from_ptr own_address(const alias& account, const contact& number) {
  return make_address(number.display_name, make_uri(number.dial_digits, home_of(account)));
}

int outside_call_basics(osip_message_t& m, std::string_view method, contact& number,
                        const phone& p) {
  if (set_call_id(m, number.call_id_number(), p) != 0) return -1;
  if (set_cseq(m, ++number.cseq, method) != 0) return -1;
  return 0;
}

// A request outside any call from the number's own address: To the given address, a fresh From
// tag, the number's Call-ID and next CSeq, our Contact and the account's route.
message_ptr new_outside_request(std::string_view method, alias& account, contact& number,
                                std::string_view request_user, from_ptr to) {
  const phone& p = account.owner().owner();
  message_ptr m = new_request(method, make_uri(request_user, server_of(account)), p, false);
  from_ptr from = own_address(account, number);
  if (!m || !to || !from) return nullptr;
  add_tag(*from);
  m->to = to.release();
  m->from = from.release();
  if (outside_call_basics(*m, method, number, p) != 0) return nullptr;
  add_contact_uri(*m, number.dial_digits, p);
  set_route_by_alias(*m, account);
  return m;
}

std::string gmt_date_with_zone() {
  const std::time_t shifted = std::time(nullptr) + std::time_t{get_timezone()} * 3600;
  std::tm broken{};
  gmtime_r(&shifted, &broken);
  char text[64] = {};
  std::strftime(text, sizeof text, "%a,  %d  %b  %Y  %H:%M:%S GMT", &broken);
  return text;
}

int subscribe_tail(osip_message_t& m, alias& account, contact& number, const phone& p) {
  add_contact_uri(m, number.dial_digits, p);
  set_header(m, "Event", std::string(summary_event));
  set_header(m, "Expires", std::to_string(account.subscription_expires));
  osip_message_set_accept(&m, std::string(summary_type).c_str());
  osip_message_set_content_length(&m, "0");
  set_route_by_alias(m, account);
  return 0;
}

}  // namespace

int build_subscribe_msg(message_ptr& out, alias& account) {
  out.reset();
  phone& p = account.owner().owner();
  contact* number = account.contacts.first();
  const std::string server = server_of(account);
  if (number == nullptr || server.empty()) return -1;
  message_ptr m = new_request("SUBSCRIBE", make_uri(number->dial_digits, server), p, false);
  if (!m) return -1;
  from_ptr to = own_address(account, *number);
  from_ptr from = own_address(account, *number);
  if (!to || !from) return -1;
  if (!account.subscription_remote_tag.empty())
    osip_to_set_tag(to.get(),
                    stack_copy(account.subscription_remote_tag.substr(0, max_tag_length)));
  if (account.subscription_local_tag.empty())
    account.subscription_local_tag = osip_call_id_new_random();
  osip_from_set_tag(from.get(),
                    stack_copy(account.subscription_local_tag.substr(0, max_tag_length)));
  m->to = to.release();
  m->from = from.release();
  // Date stands first among the other headers.
  osip_header_t* date = nullptr;
  if (osip_header_init(&date) != 0) return -1;
  date->hname = stack_copy("Date");
  date->hvalue = stack_copy(gmt_date_with_zone());
  osip_list_add(&m->headers, date, 0);
  if (outside_call_basics(*m, "SUBSCRIBE", *number, p) != 0) return -1;
  subscribe_tail(*m, account, *number, p);
  out = std::move(m);
  return 0;
}

int build_subscribe_msg_with_auth(const osip_message_t& request, const osip_message_t& response,
                                  alias& account) {
  phone& p = account.owner().owner();
  contact* number = account.contacts.first();
  if (number == nullptr || request.req_uri == nullptr || request.call_id == nullptr) return -1;
  message_ptr m = new_retry("SUBSCRIBE", request, p);
  if (!m) return -1;
  if (set_cseq(*m, ++number->cseq, "SUBSCRIBE") != 0) return -1;
  subscribe_tail(*m, account, *number, p);
  if (answer_challenge_once(*m, response, account, nullptr, *number) != 0) return -1;
  osip_transaction_t* t = p.start_nict(std::move(m));
  if (t == nullptr) return -1;
  account.subscribe_transaction = t;
  return 0;
}

int build_message_msg(message_ptr& out, alias& account, contact* given, std::string_view target,
                      std::string_view body) {
  out.reset();
  contact* number = given != nullptr ? given : account.contacts.first();
  if (number == nullptr || server_of(account).empty()) return -1;
  message_ptr m = new_outside_request("MESSAGE", account, *number, target,
                                      make_address({}, make_uri(target, home_of(account))));
  if (!m) return -1;
  set_body(*m, "text/plain", body.substr(0, max_message_text));
  out = std::move(m);
  return 0;
}

int build_message_msg_with_auth(const osip_message_t& request, const osip_message_t& response,
                                alias& account, contact& number) {
  phone& p = account.owner().owner();
  osip_body_t* body = nullptr;
  if (osip_message_get_body(&request, 0, &body) != 0 || body == nullptr || body->body == nullptr)
    return -1;
  message_ptr m = new_retry("MESSAGE", request, p);
  if (!m || set_cseq(*m, ++number.cseq, "MESSAGE") != 0) return -1;
  add_contact_uri(*m, number.dial_digits, p);
  set_route_by_alias(*m, account);
  set_body(*m, "text/plain", std::string_view(body->body, body->length));
  osip_www_authenticate_t* proxy_challenge = nullptr;
  osip_www_authenticate_t* www_challenge = nullptr;
  osip_message_get_proxy_authenticate(&response, 0, &proxy_challenge);
  osip_message_get_www_authenticate(&response, 0, &www_challenge);
  const int answered =
      proxy_challenge != nullptr ? add_proxy_auth(*m, account, nullptr, number, *proxy_challenge)
      : www_challenge != nullptr ? add_www_auth(*m, account, nullptr, number, *www_challenge)
                                 : -1;
  if (answered != 0) return -1;
  return p.start_nict(std::move(m)) != nullptr ? 0 : -1;
}

int build_notify_msg2(message_ptr& out, alias& account, contact* given, std::string_view target,
                      std::string_view event, std::string_view content_type,
                      std::string_view body) {
  out.reset();
  contact* number = given != nullptr ? given : account.contacts.first();
  if (number == nullptr || server_of(account).empty()) return -1;
  message_ptr m =
      new_outside_request("NOTIFY", account, *number, target, own_address(account, *number));
  if (!m) return -1;
  set_header(*m, "Event", std::string(event));
  if (body.empty())
    osip_message_set_content_length(m.get(), "0");
  else
    set_body(*m, content_type, body);
  out = std::move(m);
  return 0;
}

int build_options_msg(message_ptr& out, alias& account, contact& number) {
  out.reset();
  if (server_of(account).empty()) return -1;
  const std::string_view user = config().link_test ? std::string_view() : number.dial_digits;
  message_ptr m =
      new_outside_request("OPTIONS", account, number, user, own_address(account, number));
  if (!m) return -1;
  out = std::move(m);
  return 0;
}

}  // namespace sipua
