#include "sipua/sipmsg.h"

#include <arpa/inet.h>

#include <chrono>

#include "platform/store.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/contact.h"
#include "sipua/digest.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/rfc3264.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/settings.h"

namespace sipua {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view default_port_text = "5060";
constexpr std::string_view mac_key = "MAC0%-";  // the key's own name, not a format
constexpr std::size_t max_rpid_length = 127;
constexpr auto reg_mode_lookup_timeout = 5s;

char* dup(std::string_view text) {
  char* copy = static_cast<char*>(osip_malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  return copy;
}

std::string_view or_empty(const char* text) { return text == nullptr ? std::string_view{} : text; }

message_ptr new_message() {
  osip_message_t* m = nullptr;
  if (osip_message_init(&m) != 0) return nullptr;
  return message_ptr(m);
}

// A "sip:" URI built from its fields, so no part can carry parameters or headers into another.
// A configured server is "host[:port]"; its port goes to the URI's port field, so the host
// field holds a host alone and the request is sent to that port.
uri_ptr make_uri(std::string_view user, std::string_view host, std::string_view port = {}) {
  if (const auto colon = host.find(':'); port.empty() && colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  osip_uri_t* uri = nullptr;
  if (osip_uri_init(&uri) != 0) return nullptr;
  osip_uri_set_scheme(uri, dup("sip"));
  if (!user.empty()) osip_uri_set_username(uri, dup(user));
  osip_uri_set_host(uri, dup(host));
  if (!port.empty()) osip_uri_set_port(uri, dup(port));
  return uri_ptr(uri);
}

// A From or To: an optional quoted display name and a URI.
from_ptr make_address(std::string_view display, uri_ptr uri) {
  osip_from_t* header = nullptr;
  if (!uri || osip_from_init(&header) != 0) return nullptr;
  if (!display.empty()) {
    std::string quoted = "\"";
    for (const char c : display)
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) quoted += c;
    quoted += '"';
    osip_from_set_displayname(header, dup(quoted));
  }
  osip_from_set_url(header, uri.release());
  return from_ptr(header);
}

void add_tag(osip_from_t& header) { osip_from_set_tag(&header, dup(osip_call_id_new_random())); }

from_ptr clone_address(const osip_from_t* source) {
  osip_from_t* copy = nullptr;
  if (source == nullptr || osip_from_clone(source, &copy) != 0) return nullptr;
  return from_ptr(copy);
}

std::string branch_via(const phone& p, bool rport) {
  return "SIP/2.0/UDP " + p.contact_address + (rport ? ";rport" : "") + ";branch=z9hG4bK" +
         std::to_string(osip_build_random_number());
}

std::string user_agent_of(const phone& p) {
  return p.user_agent.empty() ? std::string(default_user_agent) : p.user_agent;
}

int set_call_id(osip_message_t& m, std::string_view number, const phone& p) {
  const std::string text = std::string(number) + "@" + get_client_ip(p.contact_address);
  return osip_message_set_call_id(&m, text.c_str());
}

int set_cseq(osip_message_t& m, int number, std::string_view method) {
  const std::string text = std::to_string(number) + " " + std::string(method);
  return osip_message_set_cseq(&m, text.c_str());
}

void set_header(osip_message_t& m, const char* name, const std::string& value) {
  osip_message_set_header(&m, name, value.c_str());
}

void add_mac(osip_message_t& m) {
  if (!config().fast_crypt) return;
  set_header(m, "MAC", platform::getsyscfg(mac_key).value_or(""));
}

// The start line and the headers every request carries: Max-Forwards, Via, User-Agent.
message_ptr new_request(std::string_view method, uri_ptr uri, const phone& p, bool rport) {
  message_ptr m = new_message();
  if (!m || !uri) return nullptr;
  osip_message_set_method(m.get(), dup(method));
  osip_message_set_version(m.get(), dup("SIP/2.0"));
  osip_message_set_uri(m.get(), uri.release());
  osip_message_set_status_code(m.get(), 0);
  set_header(*m, "Max-Forwards", std::to_string(p.max_forwards));
  if (osip_message_set_via(m.get(), branch_via(p, rport).c_str()) != 0) return nullptr;
  set_header(*m, "User-Agent", user_agent_of(p));
  return m;
}

int add_contact_uri(osip_message_t& m, std::string_view user, const phone& p,
                    std::string_view params = {}) {
  // Built from fields: a user part from the network cannot close the brackets.
  osip_contact_t* header = nullptr;
  if (osip_contact_init(&header) != 0) return -1;
  const std::string host = get_client_ip(p.contact_address);
  const auto colon = p.contact_address.find(':');
  const std::string port =
      colon == std::string::npos ? std::string() : p.contact_address.substr(colon + 1);
  uri_ptr uri = make_uri(user, host, port);
  if (!uri) {
    osip_contact_free(header);
    return -1;
  }
  osip_contact_set_url(header, uri.release());
  if (params == "expires=0") {
    osip_contact_param_add(header, dup("expires"), dup("0"));
  } else if (params.starts_with("expires=")) {
    osip_contact_param_add(header, dup("expires"), dup(params.substr(8)));
  } else if (params == "transport=udp") {
    osip_uri_uparam_add(header->url, dup("transport"), dup("udp"));
  }
  osip_list_add(&m.contacts, header, -1);
  return 0;
}

const char* user_of(const osip_from_t* header) {
  return header != nullptr && header->url != nullptr ? header->url->username : nullptr;
}

alias* account_of_call(call& c) {
  if (c.account != nullptr) return c.account;
  line& l = c.owner();
  if (l.account != nullptr) return l.account;
  return get_registered_alias(l.owner());
}

// To, From and Call-ID of a request inside the dialog.
int fill_from_dialog(osip_message_t& m, const osip_dialog_t& d) {
  from_ptr to = clone_address(d.remote_uri);
  from_ptr from = clone_address(d.local_uri);
  if (!to || !from || d.call_id == nullptr) return -1;
  m.to = to.release();
  m.from = from.release();
  return osip_message_set_call_id(&m, d.call_id);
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
  if (config().reg_mode == 1) {
    // A host that does not resolve stays as written: the registrar may know it.
    if (auto address = p.owner().resolver.instant_go(aor_host, reg_mode_lookup_timeout, true)) {
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &*address, text, sizeof text) != nullptr) aor_host = text;
    }
  }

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
  osip_uri_uparam_add(request_uri.get(), dup("transport"), dup("udp"));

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
  osip_uri_set_scheme(to_uri, dup(t.scheme != nullptr ? t.scheme : "sip"));
  if (t.username != nullptr) osip_uri_set_username(to_uri, dup(t.username));
  if (t.password != nullptr) osip_uri_set_password(to_uri, dup(t.password));
  osip_uri_set_host(to_uri, dup(or_empty(t.host)));
  if (t.port != nullptr) osip_uri_set_port(to_uri, dup(t.port));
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
    set_header(*m, replaces->gname, value);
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
      from = make_address("Anonymous",
                          make_uri(config().pmode == 1 ? calling : "anonymous", account->domain));
    } else {
      uri_ptr uri = make_uri(calling, account->domain, port);
      if (uri) osip_uri_uparam_add(uri.get(), dup("user"), dup("phone"));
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
  osip_message_t* raw = nullptr;
  if (osip_message_init(&raw) != 0) return -1;
  message_ptr shell(raw);
  if (request_fill_request_uri_from_dialog(nullptr, *shell, d) != 0) return -1;
  uri_ptr uri(shell->req_uri);
  shell->req_uri = nullptr;
  osip_uri_uparam_add(uri.get(), dup("transport"), dup("udp"));
  message_ptr m = new_request("INVITE", std::move(uri), p, false);
  if (!m || fill_from_dialog(*m, d) != 0) return -1;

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
  osip_message_t* raw = nullptr;
  if (osip_message_init(&raw) != 0) return -1;
  message_ptr shell(raw);
  if (request_fill_request_uri_from_dialog(account, *shell, d) != 0) return -1;
  uri_ptr uri(shell->req_uri);
  shell->req_uri = nullptr;
  message_ptr m = new_request("ACK", std::move(uri), p, true);
  if (!m || fill_from_dialog(*m, d) != 0) return -1;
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
  if (invite == nullptr || invite->req_uri == nullptr || invite->cseq == nullptr) return -1;
  auto* top = static_cast<osip_via_t*>(osip_list_get(&invite->vias, 0));
  if (top == nullptr) return -1;

  message_ptr m = new_message();
  if (!m) return -1;
  osip_uri_t* uri = nullptr;
  if (osip_uri_clone(invite->req_uri, &uri) != 0) return -1;
  osip_message_set_method(m.get(), dup("CANCEL"));
  osip_message_set_version(m.get(), dup("SIP/2.0"));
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
  osip_message_t* raw = nullptr;
  if (osip_message_init(&raw) != 0) return -1;
  message_ptr shell(raw);
  if (request_fill_request_uri_from_dialog(account, *shell, d) != 0) return -1;
  uri_ptr uri(shell->req_uri);
  shell->req_uri = nullptr;
  message_ptr m = new_request("BYE", std::move(uri), p, false);
  if (!m || fill_from_dialog(*m, d) != 0) return -1;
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

  osip_uri_t* uri = nullptr;
  if (osip_uri_clone(request.req_uri, &uri) != 0) return -1;
  message_ptr m = new_request("BYE", uri_ptr(uri), p, false);
  if (!m) return -1;
  from_ptr to = clone_address(request.to);
  from_ptr from = clone_address(request.from);
  if (!to || !from) return -1;
  m->to = to.release();
  m->from = from.release();
  osip_call_id_t* call_id = nullptr;
  if (osip_call_id_clone(request.call_id, &call_id) != 0) return -1;
  m->call_id = call_id;
  if (set_cseq(*m, std::atoi(or_empty(request.cseq->number).data()) + 1, "BYE") != 0) return -1;
  osip_message_set_content_length(m.get(), "0");
  add_contact_uri(*m, or_empty(user_of(m->from)), p);
  set_route(*m, p);

  osip_proxy_authenticate_t* proxy_challenge = nullptr;
  osip_www_authenticate_t* www_challenge = nullptr;
  osip_message_get_proxy_authenticate(&response, 0, &proxy_challenge);
  osip_message_get_www_authenticate(&response, 0, &www_challenge);
  const int answered =
      proxy_challenge != nullptr ? add_proxy_auth2(*m, account, nullptr, *number, *proxy_challenge)
      : www_challenge != nullptr ? add_www_auth2(*m, account, nullptr, *number, *www_challenge)
                                 : -1;
  if (answered != 0) return -1;
  osip_transaction_t* t = p.start_nict(std::move(m));
  if (t == nullptr) return -1;
  account.bye_transaction = t;
  return 0;
}

namespace {

message_ptr new_response(const osip_message_t& request, const phone& p, int status) {
  message_ptr m = new_message();
  if (!m) return nullptr;
  osip_message_set_version(m.get(), dup("SIP/2.0"));
  osip_message_set_status_code(m.get(), status);
  osip_message_set_reason_phrase(m.get(), dup(get_reason(status)));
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

namespace sipua {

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

int outside_call_basics(osip_message_t& m, const char* method, contact& number, const phone& p) {
  if (set_call_id(m, number.call_id_number(), p) != 0) return -1;
  if (set_cseq(m, ++number.cseq, method) != 0) return -1;
  return 0;
}

void set_body(osip_message_t& m, std::string_view type, std::string_view body) {
  osip_message_set_content_type(&m, std::string(type).c_str());
  osip_message_set_body2(m, body);
  osip_message_set_content_length(&m, std::to_string(body.size()).c_str());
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
    osip_to_set_tag(to.get(), dup(account.subscription_remote_tag.substr(0, max_tag_length)));
  if (account.subscription_local_tag.empty())
    account.subscription_local_tag = osip_call_id_new_random();
  osip_from_set_tag(from.get(), dup(account.subscription_local_tag.substr(0, max_tag_length)));
  m->to = to.release();
  m->from = from.release();
  // Date stands first among the other headers.
  osip_header_t* date = nullptr;
  if (osip_header_init(&date) != 0) return -1;
  date->hname = dup("Date");
  date->hvalue = dup(gmt_date_with_zone());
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
  osip_uri_t* uri = nullptr;
  if (osip_uri_clone(request.req_uri, &uri) != 0) return -1;
  message_ptr m = new_request("SUBSCRIBE", uri_ptr(uri), p, false);
  if (!m) return -1;
  from_ptr to = clone_address(request.to);
  from_ptr from = clone_address(request.from);
  osip_call_id_t* call_id = nullptr;
  if (!to || !from || osip_call_id_clone(request.call_id, &call_id) != 0) return -1;
  m->to = to.release();
  m->from = from.release();
  m->call_id = call_id;
  if (set_cseq(*m, ++number->cseq, "SUBSCRIBE") != 0) return -1;
  subscribe_tail(*m, account, *number, p);
  osip_proxy_authenticate_t* proxy_challenge = nullptr;
  osip_www_authenticate_t* www_challenge = nullptr;
  osip_message_get_proxy_authenticate(&response, 0, &proxy_challenge);
  osip_message_get_www_authenticate(&response, 0, &www_challenge);
  const int answered =
      proxy_challenge != nullptr ? add_proxy_auth2(*m, account, nullptr, *number, *proxy_challenge)
      : www_challenge != nullptr ? add_www_auth2(*m, account, nullptr, *number, *www_challenge)
                                 : -1;
  if (answered != 0) return -1;
  osip_transaction_t* t = p.start_nict(std::move(m));
  if (t == nullptr) return -1;
  account.subscribe_transaction = t;
  return 0;
}

int build_message_msg(message_ptr& out, alias& account, contact* given, std::string_view target,
                      std::string_view body) {
  out.reset();
  phone& p = account.owner().owner();
  contact* number = given != nullptr ? given : account.contacts.first();
  const std::string server = server_of(account);
  if (number == nullptr || server.empty()) return -1;
  message_ptr m = new_request("MESSAGE", make_uri(target, server), p, false);
  if (!m) return -1;
  from_ptr to = make_address({}, make_uri(target, home_of(account)));
  from_ptr from = own_address(account, *number);
  if (!to || !from) return -1;
  add_tag(*from);
  m->to = to.release();
  m->from = from.release();
  if (outside_call_basics(*m, "MESSAGE", *number, p) != 0) return -1;
  add_contact_uri(*m, number->dial_digits, p);
  set_route_by_alias(*m, account);
  set_body(*m, "text/plain", body.substr(0, max_message_text));
  out = std::move(m);
  return 0;
}

int build_notify_msg2(message_ptr& out, alias& account, contact* given, std::string_view target,
                      std::string_view event, std::string_view content_type,
                      std::string_view body) {
  out.reset();
  phone& p = account.owner().owner();
  contact* number = given != nullptr ? given : account.contacts.first();
  const std::string server = server_of(account);
  if (number == nullptr || server.empty()) return -1;
  message_ptr m = new_request("NOTIFY", make_uri(target, server), p, false);
  if (!m) return -1;
  from_ptr to = own_address(account, *number);
  from_ptr from = own_address(account, *number);
  if (!to || !from) return -1;
  add_tag(*from);
  m->to = to.release();
  m->from = from.release();
  if (outside_call_basics(*m, "NOTIFY", *number, p) != 0) return -1;
  add_contact_uri(*m, number->dial_digits, p);
  set_route_by_alias(*m, account);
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
  phone& p = account.owner().owner();
  const std::string server = server_of(account);
  if (server.empty()) return -1;
  message_ptr m = new_request(
      "OPTIONS", make_uri(config().link_test ? std::string() : number.dial_digits, server), p,
      false);
  if (!m) return -1;
  from_ptr to = own_address(account, number);
  from_ptr from = own_address(account, number);
  if (!to || !from) return -1;
  add_tag(*from);
  m->to = to.release();
  m->from = from.release();
  if (outside_call_basics(*m, "OPTIONS", number, p) != 0) return -1;
  add_contact_uri(*m, number.dial_digits, p);
  set_route_by_alias(*m, account);
  out = std::move(m);
  return 0;
}

}  // namespace sipua

namespace sipua {

namespace {

constexpr std::string_view sipfrag_type = "message/sipfrag";
constexpr std::string_view dtmf_relay_type = "application/dtmf-relay";

// A request inside the call's dialog: the Request-URI from the remote target, To, From and
// Call-ID from the dialog, and the three headers that every request carries.
message_ptr new_dialog_request(std::string_view method, phone& p, const osip_dialog_t& d) {
  osip_message_t* raw = nullptr;
  if (osip_message_init(&raw) != 0) return nullptr;
  message_ptr shell(raw);
  if (request_fill_request_uri_from_dialog(nullptr, *shell, d) != 0) return nullptr;
  uri_ptr uri(shell->req_uri);
  shell->req_uri = nullptr;
  message_ptr m = new_request(method, std::move(uri), p, false);
  if (!m || fill_from_dialog(*m, d) != 0) return nullptr;
  return m;
}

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

// The response's first Proxy-Authenticate, else its first WWW-Authenticate, answered for the
// number; -1 without either or when the answer cannot be made.
int answer_challenge_once(osip_message_t& m, const osip_message_t& response, alias& account,
                          call* c, contact& number) {
  osip_proxy_authenticate_t* proxy_challenge = nullptr;
  osip_www_authenticate_t* www_challenge = nullptr;
  osip_message_get_proxy_authenticate(&response, 0, &proxy_challenge);
  osip_message_get_www_authenticate(&response, 0, &www_challenge);
  if (proxy_challenge != nullptr) return add_proxy_auth2(m, account, c, number, *proxy_challenge);
  if (www_challenge != nullptr) return add_www_auth2(m, account, c, number, *www_challenge);
  return -1;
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
    if (d.remote_tag != nullptr) osip_to_set_tag(to.get(), dup(d.remote_tag));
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
  osip_uri_t* uri = nullptr;
  if (osip_uri_clone(request.req_uri, &uri) != 0) return -1;
  message_ptr m = new_request("REFER", uri_ptr(uri), p, false);
  if (!m) return -1;
  from_ptr to = clone_address(request.to);
  from_ptr from = clone_address(request.from);
  osip_call_id_t* call_id = nullptr;
  if (!to || !from || osip_call_id_clone(request.call_id, &call_id) != 0) return -1;
  m->to = to.release();
  m->from = from.release();
  m->call_id = call_id;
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
