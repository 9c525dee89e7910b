#include "sipua/sipmsg.h"

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/contact.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/settings.h"
#include "sipua/sipmsg_parts.h"

// The requests inside a call's dialog besides the call's own: REFER, NOTIFY and INFO.
namespace sipua {

using namespace sipmsg_parts;

namespace {
constexpr std::string_view sipfrag_type = "message/sipfrag";
constexpr std::string_view dtmf_relay_type = "application/dtmf-relay";

// A BYE's numbering: the peer opened the dialog (local -1), so our count is the number's or,
// without one, the peer's count moved on.
int bye_like_cseq(osip_dialog_t& d, contact* number) {
  if (d.local_cseq == -1) {
    if (number != nullptr) return ++number->invite_cseq;
    return d.remote_cseq = d.remote_cseq + 1;
  }
  if (number != nullptr) ++number->invite_cseq;
  return ++d.local_cseq;
}

// A re-INVITE's numbering: the number's count follows the dialog's.
int reinvite_like_cseq(osip_dialog_t& d, contact& number) {
  if (d.local_cseq == -1) return ++number.invite_cseq;
  number.invite_cseq = ++d.local_cseq;
  return d.local_cseq;
}

// A header value as the stack writes a To: it is parsed and written again, so the text can
// only ever be one address.
std::optional<std::string> address_text(std::string_view text) {
  osip_to_t* parsed = nullptr;
  if (osip_to_init(&parsed) != 0) return std::nullopt;
  from_ptr owner(parsed);
  if (osip_to_parse(parsed, std::string(text).c_str()) != 0 || parsed->url == nullptr)
    return std::nullopt;
  char* written = nullptr;
  if (osip_to_to_str(parsed, &written) != 0 || written == nullptr) return std::nullopt;
  osip_text result(written);
  return std::string(result.get());
}

std::optional<std::string> bare_uri_text(const osip_from_t* header) {
  if (header == nullptr || header->url == nullptr) return std::nullopt;
  char* written = nullptr;
  if (osip_uri_to_str(header->url, &written) != 0 || written == nullptr) return std::nullopt;
  osip_text result(written);
  return std::string(result.get());
}

std::optional<std::string> header_value(const osip_message_t& m, const char* name) {
  osip_header_t* header = nullptr;
  if (osip_message_header_get_byname(&m, name, 0, &header) < 0 || header == nullptr ||
      header->hvalue == nullptr)
    return std::nullopt;
  return std::string(header->hvalue);
}

}  // namespace

int build_refer_msg(message_ptr& out, phone& p, call& c, std::string_view target,
                    std::optional<std::string_view>, std::optional<std::string_view> request_host) {
  out.reset();
  if (!c.dialog) return -1;
  osip_dialog_t& d = *c.dialog;
  message_ptr m = new_dialog_request("REFER", p, d);
  if (!m) return -1;
  if (request_host) {
    uri_ptr uri = make_uri({}, *request_host);
    if (!uri) return -1;
    osip_uri_free(m->req_uri);
    m->req_uri = uri.release();
    from_ptr to = make_address({}, make_uri({}, p.domain.empty() ? *request_host : p.domain));
    if (!to) return -1;
    if (d.remote_tag != nullptr) osip_to_set_tag(to.get(), stack_copy(d.remote_tag));
    osip_to_free(m->to);
    m->to = to.release();
  }
  if (set_cseq(*m, bye_like_cseq(d, c.number), "REFER") != 0) return -1;
  if (request_fill_route_from_dialog(*m, d) != 0) return -1;
  add_contact_uri(*m, or_empty(user_of(m->from)), p);
  const std::optional<std::string> refer_to = address_text(target);
  const std::optional<std::string> referred_by = bare_uri_text(m->from);
  if (!refer_to || !referred_by) return -1;
  set_header(*m, "Refer-to", *refer_to);
  set_header(*m, "Referred-by", *referred_by);
  set_route(*m, p);
  out = std::move(m);
  return 0;
}

int build_refer_msg_with_auth(const osip_message_t& request, const osip_message_t& response,
                              const osip_message_t&, contact& number, call& c) {
  if (!c.dialog || request.req_uri == nullptr || request.call_id == nullptr) return -1;
  phone& p = c.owner().application().phone;
  alias& account = number.account();
  message_ptr m = new_retry("REFER", request, p);
  if (!m) return -1;
  if (set_cseq(*m, bye_like_cseq(*c.dialog, c.number), "REFER") != 0) return -1;
  add_contact_uri(*m, or_empty(user_of(m->from)), p);
  const std::optional<std::string> refer_to = header_value(request, "refer-to");
  const std::optional<std::string> referred_by = header_value(request, "referred-by");
  if (refer_to) set_header(*m, "Refer-To", *refer_to);
  if (referred_by) set_header(*m, "Referred-By", *referred_by);
  set_header(*m, "Supported", "replaces");
  if (answer_challenge_once(*m, response, account, &c, number) != 0) return -1;
  return p.start_nict(std::move(m)) != nullptr ? 0 : -1;
}

int build_notify_msg(message_ptr& out, phone& p, call& c, std::string_view event,
                     std::string_view state, std::optional<std::string_view> body) {
  out.reset();
  if (!c.dialog) return -1;
  osip_dialog_t& d = *c.dialog;
  message_ptr m = new_dialog_request("NOTIFY", p, d);
  if (!m) return -1;
  int cseq = 0;
  if (d.local_cseq == -1) {
    cseq = bye_like_cseq(d, c.number);
  } else {
    cseq = ++d.local_cseq;
    if (c.number != nullptr) c.number->invite_cseq = d.local_cseq;
  }
  if (set_cseq(*m, cseq, "NOTIFY") != 0) return -1;
  if (request_fill_route_from_dialog(*m, d) != 0) return -1;
  add_contact_uri(*m, or_empty(user_of(m->from)), p);
  set_header(*m, "Event", std::string(event));
  set_header(*m, "Subscription-State", std::string(state));
  if (body)
    set_body(*m, sipfrag_type, *body);
  else
    osip_message_set_content_length(m.get(), "0");
  set_route(*m, p);
  out = std::move(m);
  return 0;
}

int build_info_msg(message_ptr& out, line& l, std::optional<std::string_view> content_type) {
  out.reset();
  if (!l.active || !l.active->dialog) return -1;
  call& c = *l.active;
  osip_dialog_t& d = *c.dialog;
  phone& p = l.owner().owner();
  message_ptr m = new_dialog_request("INFO", p, d);
  if (!m) return -1;
  const char* user = user_of(m->from);
  if (user == nullptr) return -1;
  alias* account = l.owner().search_by_alias(user);
  if (account == nullptr) account = l.account;
  if (account == nullptr) return -1;
  contact* number = c.number != nullptr ? c.number : account->contacts.first();
  if (number == nullptr) return -1;
  add_contact_uri(*m, number->dial_digits, p);
  if (set_cseq(*m, reinvite_like_cseq(d, *number), "INFO") != 0) return -1;
  osip_message_set_content_type(m.get(),
                                std::string(content_type.value_or(dtmf_relay_type)).c_str());
  if (request_fill_route_from_dialog(*m, d) != 0) return -1;
  set_route(*m, p);
  out = std::move(m);
  return 0;
}

}  // namespace sipua
