#include "sipua/sipmsg.h"

#include <arpa/inet.h>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/call_media.h"
#include "sipua/contact.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/settings.h"
#include "sipua/sipmsg_parts.h"

// The call's own messages: REGISTER, INVITE and re-INVITE, ACK, CANCEL and BYE, and the
// responses.
namespace sipua {

using namespace sipmsg_parts;

namespace {

constexpr std::string_view default_port_text = "5060";
constexpr std::size_t max_rpid_length = 127;
constexpr std::string_view anonymous_name = "Anonymous";

// The header goes ahead of those the request has: a transfer target's Replaces leads them.
void set_header_first(osip_message_t& m, const char* name, const std::string& value) {
  set_header(m, name, value);
  const int last = osip_list_size(&m.headers) - 1;
  if (last <= 0) return;
  void* header = osip_list_get(&m.headers, last);
  osip_list_remove(&m.headers, last);
  osip_list_add(&m.headers, header, 0);
}

// The host of "host[:port]" as a dotted address, for registrars that want one in the
// address-of-record. A dotted host needs no lookup; one that does not resolve stays as
// written, since the registrar may know the name.
std::string dotted_host(phone& p, const std::string& host_port) {
  sockaddr_in address{};
  char text[INET_ADDRSTRLEN] = {};
  if (!sdp_c_addr_resolver(p, host_port, address, nullptr) ||
      inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr)
    return host_port;
  const auto colon = host_port.find(':');
  return colon == std::string::npos ? std::string(text) : text + host_port.substr(colon);
}

}  // namespace

std::optional<std::string>& one_shot_calling_number() {
  static std::optional<std::string> number;
  return number;
}

int build_register_msg(message_ptr& out, alias& account, const std::string* target, contact* chosen,
                       from_ptr from) {
  out.reset();
  phone& p = account.owner().owner();

  std::string registrar;
  uri_ptr redirect;
  if (target != nullptr) {
    osip_uri_t* parsed = nullptr;
    if (osip_uri_init(&parsed) != 0) return -1;
    redirect.reset(parsed);
    if (osip_uri_parse(parsed, target->c_str()) != 0 || parsed->host == nullptr) return -1;
    registrar = parsed->host;
  } else if (!account.server.empty()) {
    registrar = account.server;
  } else if (!p.server.empty()) {
    registrar = p.server;
  } else {
    return -1;
  }

  const std::string* number_text =
      chosen != nullptr ? &chosen->dial_digits : get_dial_digits(account);
  if (number_text == nullptr) return -1;
  contact* number = get_contact_by_dial_digits(account, *number_text);
  if (number == nullptr) return -1;
  const std::string number_digits = *number_text;

  std::string aor_host = redirect ? registrar : account.domain;
  if (config().reg_mode == 1) aor_host = dotted_host(p, aor_host);

  message_ptr m = new_request("REGISTER", make_uri({}, registrar), p, false);
  if (!m) return -1;
  from_ptr to = make_address(number->display_name, make_uri(number_digits, aor_host));
  if (!to) return -1;
  if (!from) {
    from = clone_address(to.get());
    if (!from) return -1;
    add_tag(*from);
  }
  m->to = to.release();
  m->from = from.release();
  if (set_call_id(*m, number->call_id_number(), p) != 0) return -1;
  if (set_cseq(*m, ++number->cseq, "REGISTER") != 0) return -1;

  if (!config().reg_send_star) {
    const bool leaving = account.state == alias_state::deregistering;
    if (leaving)
      add_contact_uri(*m, number_digits, p, "expires=0");
    else if (account.current_expires > 0)
      add_contact_uri(*m, number_digits, p, "expires=" + std::to_string(account.current_expires));
    else
      add_contact_uri(*m, number_digits, p);
    if (config().exp_mode == 0 && (account.current_expires > 0 || leaving))
      set_header(*m, "Expires", std::to_string(account.current_expires));
  }
  add_mac(*m);
  osip_message_set_content_length(m.get(), "0");
  set_route_by_alias(*m, account);
  out = std::move(m);
  return 0;
}

int build_invite_msg(message_ptr& out, phone& p, line& l, std::string_view target,
                     const std::string* call_id, from_ptr from, bool anonymous) {
  out.reset();
  alias* account = l.account != nullptr ? l.account : get_registered_alias(l.owner());
  if (account == nullptr && config().p2p != 0) account = l.owner().accounts.first();
  if (account == nullptr) return -1;

  osip_to_t* parsed = nullptr;
  if (osip_to_init(&parsed) != 0) return -1;
  from_ptr callee(parsed);
  const std::string target_text(target);
  if (osip_to_parse(parsed, target_text.c_str()) != 0 || parsed->url == nullptr) return -1;
  const osip_uri_t& t = *parsed->url;
  const std::string_view port = t.port != nullptr ? std::string_view(t.port) : default_port_text;

  uri_ptr request_uri = t.host != nullptr ? make_uri(or_empty(t.username), t.host, port)
                                          : make_uri(or_empty(t.username), account->proxy);
  if (!request_uri) return -1;
  osip_uri_uparam_add(request_uri.get(), stack_copy("transport"), stack_copy("udp"));

  call* active = l.active.get();
  contact* number =
      active != nullptr && active->number != nullptr ? active->number : account->contacts.first();
  if (number == nullptr) return -1;
  std::optional<std::string>& once = one_shot_calling_number();
  const std::string calling = once ? *once : number->dial_digits;
  once.reset();  // one INVITE only, whether it could be built or not

  message_ptr m = new_request("INVITE", std::move(request_uri), p, true);
  if (!m) return -1;

  // The To names the callee by scheme, user, password, host and port alone.
  osip_uri_t* to_uri = nullptr;
  if (osip_uri_init(&to_uri) != 0) return -1;
  uri_ptr reduced(to_uri);
  osip_uri_set_scheme(to_uri, stack_copy(t.scheme != nullptr ? t.scheme : "sip"));
  if (t.username != nullptr) osip_uri_set_username(to_uri, stack_copy(t.username));
  if (t.password != nullptr) osip_uri_set_password(to_uri, stack_copy(t.password));
  osip_uri_set_host(to_uri, stack_copy(or_empty(t.host)));
  if (t.port != nullptr) osip_uri_set_port(to_uri, stack_copy(t.port));
  from_ptr to = make_address({}, std::move(reduced));
  if (!to) return -1;
  m->to = to.release();

  osip_uri_header_t* replaces = nullptr;
  if (osip_uri_header_get_byname(const_cast<osip_list_t*>(&t.url_headers),
                                 const_cast<char*>("replaces"), &replaces) == 0 &&
      replaces != nullptr && replaces->gname != nullptr && replaces->gvalue != nullptr) {
    // The stack unescaped the value; a line end in it would start a header of its own.
    std::string value = replaces->gvalue;
    std::erase_if(value, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    set_header_first(*m, replaces->gname, value);
  }

  const std::string& identity = l.rpid;
  const bool forward_identity = !identity.empty() && config().cid_fw_mode != 0;
  if (!from) {
    if (config().proxy && forward_identity) {
      from = make_address(identity, make_uri(identity, p.contact_address));
    } else if (config().proxy) {
      from = make_address({}, make_uri(calling, p.contact_address));
    } else if (forward_identity) {
      from = make_address(identity, make_uri(identity, account->domain, port));
    } else if (anonymous) {
      from =
          make_address({}, make_uri(config().pmode == 1 ? calling : "anonymous", account->domain));
      // The display name is the bare token, not a quoted string.
      if (from) osip_from_set_displayname(from.get(), stack_copy(anonymous_name));
    } else {
      uri_ptr uri = make_uri(calling, account->domain, port);
      if (uri) osip_uri_uparam_add(uri.get(), stack_copy("user"), stack_copy("phone"));
      from = make_address(number->display_name, std::move(uri));
    }
    if (!from) return -1;
    add_tag(*from);
  }
  m->from = from.release();

  if (call_id != nullptr) {
    if (osip_message_set_call_id(m.get(), call_id->c_str()) != 0) return -1;
  } else if (set_call_id(*m, osip_call_id_new_random(), p) != 0) {
    return -1;
  }
  if (set_cseq(*m, ++number->invite_cseq, "INVITE") != 0) return -1;

  if (!identity.empty()) {
    std::string rpid = "\"" + identity + "\" <sip:" + identity + "@" + account->domain +
                       ">;party=calling;screen=no;privacy=off";
    rpid.resize(std::min(rpid.size(), max_rpid_length));
    set_header(*m, "Remote-Party-ID", rpid);
  }
  add_contact_uri(*m, forward_identity ? identity : calling, p);
  osip_message_set_allow(m.get(), std::string(allow_text).c_str());
  set_route_by_alias(*m, *account);
  add_mac(*m);
  out = std::move(m);
  return 0;
}

namespace {

int build_reinvite(message_ptr& out, phone& p, call& c, alias& account, const line* with_rpid) {
  out.reset();
  if (!c.dialog) return -1;
  osip_dialog_t& d = *c.dialog;
  message_ptr m = new_dialog_request("INVITE", p, d, {.udp_transport = true});
  if (!m) return -1;

  contact* number = c.number != nullptr ? c.number : account.contacts.first();
  if (number == nullptr) return -1;
  int cseq = 0;
  if (d.local_cseq == -1) {
    cseq = ++number->invite_cseq;
  } else {
    cseq = ++d.local_cseq;
    number->invite_cseq = d.local_cseq;
  }
  if (set_cseq(*m, cseq, "INVITE") != 0) return -1;
  if (with_rpid != nullptr && !with_rpid->rpid.empty()) {
    std::string rpid = "\"" + with_rpid->rpid + "\"<sip:" + number->dial_digits + "@" +
                       account.domain + ">;party=calling;screen=no;privacy=off";
    rpid.resize(std::min(rpid.size(), max_rpid_length));
    set_header(*m, "Remote-Party-ID", rpid);
  }
  add_contact_uri(*m, number->dial_digits, p, "transport=udp");
  add_mac(*m);
  if (request_fill_route_from_dialog(*m, d) != 0) return -1;
  out = std::move(m);
  return 0;
}

}  // namespace

int build_reinvite_msg(message_ptr& out, phone& p, line& l, alias& account) {
  out.reset();
  if (!l.active) return -1;
  return build_reinvite(out, p, *l.active, account, &l);
}

int build_reinvite_msg2(message_ptr& out, phone& p, call& c, alias& account) {
  return build_reinvite(out, p, c, account, nullptr);
}

int build_ack_msg(message_ptr& out, phone& p, call& c) {
  out.reset();
  alias* account = account_of_call(c);
  if (!c.dialog || account == nullptr) return -1;
  osip_dialog_t& d = *c.dialog;
  message_ptr m = new_dialog_request("ACK", p, d, {.account = account, .rport = true});
  if (!m) return -1;
  const int cseq = c.ack_cseq != 0 ? c.ack_cseq : d.local_cseq;
  c.ack_cseq = 0;
  if (set_cseq(*m, cseq, "ACK") != 0) return -1;
  osip_message_set_content_length(m.get(), "0");
  if (request_fill_route_from_dialog(*m, d) != 0) return -1;
  if (c.proxy_authorization) {
    osip_authorization_t* copy = nullptr;
    if (osip_authorization_clone(c.proxy_authorization.get(), &copy) == 0)
      osip_list_add(&m->proxy_authorizations, copy, 0);
  }
  add_contact_uri(*m, or_empty(user_of(m->from)), p);
  out = std::move(m);
  return 0;
}

int build_cancel_msg(message_ptr& out, phone& p, call& c) {
  out.reset();
  if (c.invite_transaction == nullptr) return -1;
  const osip_message_t* invite =
      c.invite_transaction->orig_request != nullptr ? c.invite_transaction->orig_request : c.invite;
  if (invite == nullptr) return -1;
  return build_cancel_msg(out, p, *invite);
}

int build_cancel_msg(message_ptr& out, phone& p, const osip_message_t& request) {
  out.reset();
  const osip_message_t* invite = &request;
  if (invite->req_uri == nullptr || invite->cseq == nullptr) return -1;
  auto* top = static_cast<osip_via_t*>(osip_list_get(&invite->vias, 0));
  if (top == nullptr) return -1;

  message_ptr m = new_message();
  if (!m) return -1;
  osip_uri_t* uri = nullptr;
  if (osip_uri_clone(invite->req_uri, &uri) != 0) return -1;
  osip_message_set_method(m.get(), stack_copy("CANCEL"));
  osip_message_set_version(m.get(), stack_copy("SIP/2.0"));
  osip_message_set_uri(m.get(), uri);
  from_ptr to = clone_address(invite->to);
  from_ptr from = clone_address(invite->from);
  if (!to || !from || invite->call_id == nullptr) return -1;
  m->to = to.release();
  m->from = from.release();
  osip_call_id_t* call_id = nullptr;
  if (osip_call_id_clone(invite->call_id, &call_id) != 0) return -1;
  m->call_id = call_id;
  if (set_cseq(*m, std::atoi(or_empty(invite->cseq->number).data()), "CANCEL") != 0) return -1;
  set_header(*m, "Max-Forwards", std::to_string(p.max_forwards));
  osip_via_t* via = nullptr;
  if (osip_via_clone(top, &via) != 0) return -1;
  osip_list_add(&m->vias, via, -1);
  set_header(*m, "User-Agent", user_agent_of(p));
  osip_message_set_content_length(m.get(), "0");
  for (int i = 0;; ++i) {
    auto* route = static_cast<osip_route_t*>(osip_list_get(&invite->routes, i));
    if (route == nullptr) break;
    osip_route_t* copy = nullptr;
    if (osip_route_clone(route, &copy) != 0) return -1;
    osip_list_add(&m->routes, copy, -1);
  }
  out = std::move(m);
  return 0;
}

int build_bye_msg(message_ptr& out, phone& p, call& c) {
  out.reset();
  alias* account = account_of_call(c);
  if (!c.dialog || account == nullptr) return -1;
  osip_dialog_t& d = *c.dialog;
  message_ptr m = new_dialog_request("BYE", p, d, {.account = account});
  if (!m) return -1;
  int cseq = 0;
  if (d.local_cseq == -1) {
    if (c.number != nullptr)
      cseq = ++c.number->invite_cseq;
    else
      cseq = d.remote_cseq = d.remote_cseq + 1;
  } else {
    cseq = ++d.local_cseq;
    if (c.number != nullptr) ++c.number->invite_cseq;
  }
  if (set_cseq(*m, cseq, "BYE") != 0) return -1;
  osip_message_set_content_length(m.get(), "0");
  if (request_fill_route_from_dialog(*m, d) != 0) return -1;
  add_contact_uri(*m, or_empty(user_of(m->from)), p);
  set_route(*m, p);
  out = std::move(m);
  return 0;
}

int build_bye_msg_with_auth(const osip_message_t& request, const osip_message_t& response,
                            const osip_message_t& naming, alias& account) {
  phone& p = account.owner().owner();
  contact* number = nullptr;
  if (const char* user = user_of(naming.from)) number = account.find_contact(user);
  if (number == nullptr && config().cid_fw_mode != 0) number = account.current;
  if (number == nullptr) return -1;
  account.bye_transaction = nullptr;
  if (request.req_uri == nullptr || request.cseq == nullptr || request.call_id == nullptr)
    return -1;

  message_ptr m = new_retry("BYE", request, p);
  if (!m) return -1;
  if (set_cseq(*m, std::atoi(or_empty(request.cseq->number).data()) + 1, "BYE") != 0) return -1;
  osip_message_set_content_length(m.get(), "0");
  add_contact_uri(*m, or_empty(user_of(m->from)), p);
  set_route(*m, p);
  if (answer_challenge_once(*m, response, account, nullptr, *number) != 0) return -1;
  osip_transaction_t* t = p.start_nict(std::move(m));
  if (t == nullptr) return -1;
  account.bye_transaction = t;
  return 0;
}

namespace {

message_ptr new_response(const osip_message_t& request, const phone& p, int status) {
  message_ptr m = new_message();
  if (!m) return nullptr;
  osip_message_set_version(m.get(), stack_copy("SIP/2.0"));
  osip_message_set_status_code(m.get(), status);
  osip_message_set_reason_phrase(m.get(), stack_copy(get_reason(status)));
  from_ptr to = clone_address(request.to);
  from_ptr from = clone_address(request.from);
  osip_call_id_t* call_id = nullptr;
  osip_cseq_t* cseq = nullptr;
  if (!to || !from || request.call_id == nullptr || request.cseq == nullptr) return nullptr;
  m->to = to.release();
  m->from = from.release();
  if (osip_call_id_clone(request.call_id, &call_id) != 0) return nullptr;
  m->call_id = call_id;
  if (osip_cseq_clone(request.cseq, &cseq) != 0) return nullptr;
  m->cseq = cseq;
  if (vias_copy(request, *m) != 0) return nullptr;
  set_header(*m, "User-Agent", user_agent_of(p));
  osip_message_set_content_length(m.get(), "0");
  return m;
}

}  // namespace

int build_response_msg(message_ptr& out, const osip_message_t& request, phone& p, int status) {
  out.reset();
  message_ptr m = new_response(request, p, status);
  if (!m || record_routes_copy(request, *m) != 0) return -1;
  set_route2(*m, p, request);
  out = std::move(m);
  return 0;
}

int build_3xx_msg(message_ptr& out, const osip_message_t& request, alias& account, int status) {
  out.reset();
  phone& p = account.owner().owner();
  message_ptr m = new_response(request, p, status);
  if (!m) return -1;
  osip_contact_t* header = nullptr;
  if (osip_contact_init(&header) != 0) return -1;
  uri_ptr uri = make_uri(account.forward_number, account.server);
  if (!uri) {
    osip_contact_free(header);
    return -1;
  }
  osip_contact_set_url(header, uri.release());
  osip_list_add(&m->contacts, header, -1);
  if (record_routes_copy(request, *m) != 0) return -1;
  set_route_by_alias(*m, account);
  out = std::move(m);
  return 0;
}

}  // namespace sipua
