#include "sipua/sipmsg_parts.h"

#include "platform/store.h"
#include "sipua/alias.h"
#include "sipua/call.h"
#include "sipua/contact.h"
#include "sipua/digest.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/settings.h"
#include "sipua/sipmsg.h"

namespace sipua::sipmsg_parts {

namespace {

constexpr std::string_view mac_key = "MAC0%-";  // the key's own name, not a format

std::string branch_via(const phone& p, bool rport) {
  return "SIP/2.0/UDP " + p.contact_address + (rport ? ";rport" : "") + ";branch=z9hG4bK" +
         std::to_string(osip_build_random_number());
}

}  // namespace

std::string_view or_empty(const char* text) { return text == nullptr ? std::string_view{} : text; }

message_ptr new_message() {
  osip_message_t* m = nullptr;
  if (osip_message_init(&m) != 0) return nullptr;
  return message_ptr(m);
}

uri_ptr make_uri(std::string_view user, std::string_view host, std::string_view port) {
  if (const auto colon = host.find(':'); port.empty() && colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  osip_uri_t* uri = nullptr;
  if (osip_uri_init(&uri) != 0) return nullptr;
  osip_uri_set_scheme(uri, stack_copy("sip"));
  if (!user.empty()) osip_uri_set_username(uri, stack_copy(user));
  osip_uri_set_host(uri, stack_copy(host));
  if (!port.empty()) osip_uri_set_port(uri, stack_copy(port));
  return uri_ptr(uri);
}

from_ptr make_address(std::string_view display, uri_ptr uri) {
  osip_from_t* header = nullptr;
  if (!uri || osip_from_init(&header) != 0) return nullptr;
  if (!display.empty()) {
    std::string quoted = "\"";
    for (const char c : display)
      if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) quoted += c;
    quoted += '"';
    osip_from_set_displayname(header, stack_copy(quoted));
  }
  osip_from_set_url(header, uri.release());
  return from_ptr(header);
}

void add_tag(osip_from_t& header) {
  osip_from_set_tag(&header, stack_copy(osip_call_id_new_random()));
}

from_ptr clone_address(const osip_from_t* source) {
  osip_from_t* copy = nullptr;
  if (source == nullptr || osip_from_clone(source, &copy) != 0) return nullptr;
  return from_ptr(copy);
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

message_ptr new_request(std::string_view method, uri_ptr uri, const phone& p, bool rport) {
  message_ptr m = new_message();
  if (!m || !uri) return nullptr;
  osip_message_set_method(m.get(), stack_copy(method));
  osip_message_set_version(m.get(), stack_copy("SIP/2.0"));
  osip_message_set_uri(m.get(), uri.release());
  osip_message_set_status_code(m.get(), 0);
  set_header(*m, "Max-Forwards", std::to_string(p.max_forwards));
  if (osip_message_set_via(m.get(), branch_via(p, rport).c_str()) != 0) return nullptr;
  set_header(*m, "User-Agent", user_agent_of(p));
  return m;
}

int add_contact_uri(osip_message_t& m, std::string_view user, const phone& p,
                    std::string_view params) {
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
    osip_contact_param_add(header, stack_copy("expires"), stack_copy("0"));
  } else if (params.starts_with("expires=")) {
    osip_contact_param_add(header, stack_copy("expires"), stack_copy(params.substr(8)));
  } else if (params == "transport=udp") {
    osip_uri_uparam_add(header->url, stack_copy("transport"), stack_copy("udp"));
  }
  osip_list_add(&m.contacts, header, -1);
  return 0;
}

void set_body(osip_message_t& m, std::string_view type, std::string_view body) {
  osip_message_set_content_type(&m, std::string(type).c_str());
  osip_message_set_body2(m, body);
  osip_message_set_content_length(&m, std::to_string(body.size()).c_str());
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

int fill_from_dialog(osip_message_t& m, const osip_dialog_t& d) {
  from_ptr to = clone_address(d.remote_uri);
  from_ptr from = clone_address(d.local_uri);
  if (!to || !from || d.call_id == nullptr) return -1;
  m.to = to.release();
  m.from = from.release();
  return osip_message_set_call_id(&m, d.call_id);
}

message_ptr new_dialog_request(std::string_view method, const phone& p, const osip_dialog_t& d,
                               dialog_request_options options) {
  // The stack fills the Request-URI of a whole message; an empty one lends it and gives it back.
  osip_message_t* raw = nullptr;
  if (osip_message_init(&raw) != 0) return nullptr;
  message_ptr shell(raw);
  if (request_fill_request_uri_from_dialog(options.account, *shell, d) != 0) return nullptr;
  uri_ptr uri(shell->req_uri);
  shell->req_uri = nullptr;
  if (options.udp_transport)
    osip_uri_uparam_add(uri.get(), stack_copy("transport"), stack_copy("udp"));
  message_ptr m = new_request(method, std::move(uri), p, options.rport);
  if (!m || fill_from_dialog(*m, d) != 0) return nullptr;
  return m;
}

message_ptr new_retry(std::string_view method, const osip_message_t& request, const phone& p) {
  if (request.req_uri == nullptr || request.call_id == nullptr) return nullptr;
  osip_uri_t* uri = nullptr;
  if (osip_uri_clone(request.req_uri, &uri) != 0) return nullptr;
  message_ptr m = new_request(method, uri_ptr(uri), p, false);
  if (!m) return nullptr;
  from_ptr to = clone_address(request.to);
  from_ptr from = clone_address(request.from);
  osip_call_id_t* call_id = nullptr;
  if (!to || !from || osip_call_id_clone(request.call_id, &call_id) != 0) return nullptr;
  m->to = to.release();
  m->from = from.release();
  m->call_id = call_id;
  return m;
}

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

}  // namespace sipua::sipmsg_parts
