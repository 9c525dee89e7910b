#include "sipua/proxy.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>

#include "platform/store.h"
#include "sipua/alias.h"
#include "sipua/group.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/phone.h"
#include "sipua/settings.h"
#include "sipua/sipmsg_parts.h"

namespace sipua {

namespace {

constexpr int default_sip_port = 5060;
constexpr int max_timezone_hours = 24;

struct reason_row {
  int code;
  std::string_view phrase;
};
// 183 shares 180's phrase: some telephones only show the phrase.
constexpr reason_row g_reason_map[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Ringing"},
    {200, "OK"},
    {202, "Accepted"},
    {302, "Moved Temporarily"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {503, "Service Unavailable"},
    {606, "Not Acceptable"},
};

int parse_port(const char* text) {
  if (text == nullptr || *text == '\0') return default_sip_port;
  int port = 0;
  const std::string_view s(text);
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), port);
  return error == std::errc{} && end != s.data() ? port : default_sip_port;
}

bool has_lr(osip_uri_t& uri) {
  osip_uri_param_t* lr = nullptr;
  return osip_uri_uparam_get_byname(&uri, const_cast<char*>("lr"), &lr) == 0 && lr != nullptr;
}

int route_for_user(osip_message_t& message, const phone& p, const char* user) {
  if (user == nullptr) return -1;
  for (const auto& g : p.groups)
    if (const alias* account = g->search_by_alias(user))
      return set_route_by_alias(message, *account);
  return -1;
}

int add_contact(osip_message_t& message, const contact* number, const phone& p) {
  if (number == nullptr) return -1;
  // The contact is built field by field, so a number cannot add parameters or headers.
  osip_contact_t* header = nullptr;
  if (osip_contact_init(&header) != 0) return -1;
  osip_uri_t* uri = nullptr;
  if (osip_uri_init(&uri) != 0) {
    osip_contact_free(header);
    return -1;
  }
  osip_contact_set_url(header, uri);
  osip_uri_set_scheme(uri, stack_copy("sip"));
  osip_uri_set_username(uri, stack_copy(number->dial_digits));
  const std::string host = get_client_ip(p.contact_address);
  osip_uri_set_host(uri, stack_copy(host));
  const auto colon = p.contact_address.find(':');
  if (colon != std::string::npos)
    osip_uri_set_port(uri, stack_copy(p.contact_address.substr(colon + 1)));
  osip_list_add(&message.contacts, header, -1);
  return 0;
}

}  // namespace

std::string get_client_ip(std::string_view address) {
  return std::string(address.substr(0, address.find(':')));
}

void call_id_set_host(osip_call_id_t& call_id, const phone& p) {
  osip_free(call_id.host);
  call_id.host = stack_copy(get_client_ip(p.contact_address));
}

int vias_copy(const osip_message_t& source, osip_message_t& target) {
  for (int i = 0;; ++i) {
    auto* via = static_cast<osip_via_t*>(osip_list_get(&source.vias, i));
    if (via == nullptr) return 0;
    osip_via_t* copy = nullptr;
    if (osip_via_clone(via, &copy) != 0) return -1;
    osip_list_add(&target.vias, copy, -1);
  }
}

int record_routes_copy(const osip_message_t& source, osip_message_t& target) {
  for (int i = 0;; ++i) {
    auto* rr = static_cast<osip_record_route_t*>(osip_list_get(&source.record_routes, i));
    if (rr == nullptr) return 0;
    osip_record_route_t* copy = nullptr;
    if (osip_record_route_clone(rr, &copy) != 0) return -1;
    osip_list_add(&target.record_routes, copy, -1);
  }
}

int set_route_by_alias(osip_message_t& message, const alias& account) {
  if (account.outbound_proxy.empty()) return -1;
  osip_route_t* route = nullptr;
  if (osip_route_init(&route) != 0) return -1;
  const std::string text = "<sip:" + account.outbound_proxy + ";lr>";
  if (osip_route_parse(route, text.c_str()) != 0) {
    osip_route_free(route);
    return -1;
  }
  osip_list_add(&message.routes, route, 0);
  return 0;
}

int set_route(osip_message_t& message, const phone& p) {
  return route_for_user(message, p, sipmsg_parts::user_of(message.from));
}

int set_route2(osip_message_t& message, const phone& p, const osip_message_t& request) {
  return route_for_user(message, p,
                        request.req_uri != nullptr ? request.req_uri->username : nullptr);
}

int set_contact(osip_message_t& message, const group& g) {
  const alias* account = g.accounts.first();
  if (account == nullptr) return -1;
  return set_contact_by_alias(message, *account);
}

int set_contact_by_alias(osip_message_t& message, const alias& account) {
  const contact* number = account.current != nullptr ? account.current : account.contacts.first();
  add_contact(message, number, account.owner().owner());
  return 0;
}

int request_fill_request_uri_from_dialog(const alias* account, osip_message_t& request,
                                         const osip_dialog_t& dialog) {
  osip_uri_t* target = nullptr;
  if (dialog.remote_contact_uri != nullptr && dialog.remote_contact_uri->url != nullptr)
    target = dialog.remote_contact_uri->url;
  else if (dialog.remote_uri != nullptr)
    target = dialog.remote_uri->url;
  if (target == nullptr) return -1;
  osip_uri_t* uri = nullptr;
  if (config().ignore_contact && account != nullptr) {
    // Built from fields: the peer's user part reaches the URI only as a user part.
    if (osip_uri_init(&uri) != 0) return -1;
    osip_uri_set_scheme(uri, stack_copy("sip"));
    if (target->username != nullptr) osip_uri_set_username(uri, stack_copy(target->username));
    osip_uri_set_host(uri, stack_copy(get_client_ip(account->proxy)));
    if (const auto colon = account->proxy.find(':'); colon != std::string::npos)
      osip_uri_set_port(uri, stack_copy(account->proxy.substr(colon + 1)));
  } else if (osip_uri_clone(target, &uri) != 0) {
    return -1;
  }
  if (request.req_uri != nullptr) osip_uri_free(request.req_uri);
  request.req_uri = uri;
  return 0;
}

int request_fill_route_from_dialog(osip_message_t& request, const osip_dialog_t& dialog) {
  // The stack stores a caller's route set already reversed from the Record-Route of the answer,
  // so in both roles the set is in the order the request must carry it.
  for (int i = 0;; ++i) {
    auto* rr = static_cast<osip_route_t*>(osip_list_get(&dialog.route_set, i));
    if (rr == nullptr) return 0;
    osip_route_t* copy = nullptr;
    if (osip_route_clone(rr, &copy) != 0) return -1;
    osip_list_add(&request.routes, copy, -1);
  }
}

int sipmsg_dialog_update_tag_as_uac(osip_dialog_t& dialog, const osip_message_t& response) {
  osip_generic_param_t* tag = nullptr;
  if (response.to == nullptr || osip_to_get_tag(response.to, &tag) != 0 || tag == nullptr ||
      tag->gvalue == nullptr)
    return 0;
  osip_free(dialog.remote_tag);
  dialog.remote_tag = stack_copy(tag->gvalue);
  if (dialog.remote_uri != nullptr) {
    osip_generic_param_t* old = nullptr;
    if (osip_to_get_tag(dialog.remote_uri, &old) == 0 && old != nullptr) {
      osip_free(old->gvalue);
      old->gvalue = stack_copy(tag->gvalue);
    } else {
      osip_to_set_tag(dialog.remote_uri, stack_copy(tag->gvalue));
    }
  }
  return 0;
}

bool needs_strict_route(const osip_message_t& message) {
  auto* route = static_cast<osip_route_t*>(osip_list_get(&message.routes, 0));
  return route != nullptr && route->url != nullptr && !has_lr(*route->url);
}

int sipmsg_get_destination(const osip_message_t& message, std::string& host, int& port) {
  auto* route = static_cast<osip_route_t*>(osip_list_get(&message.routes, 0));
  if (route != nullptr && route->url != nullptr) {
    // A strict router is where the rewritten request goes too: its URI becomes the Request-URI.
    if (route->url->host == nullptr) return -1;
    host = route->url->host;
    port = parse_port(route->url->port);
    return 0;
  }
  if (message.status_code != 0) return 0;
  const osip_uri_t* uri = message.req_uri;
  if (uri == nullptr || uri->host == nullptr) return -1;
  if (config().p2p != 0 && uri->username != nullptr && is_ipaddr(uri->username))
    host = uri->username;
  else
    host = uri->host;
  port = parse_port(uri->port);
  return 0;
}

int strict_route_rewrite(osip_message_t& message) {
  auto* first = static_cast<osip_route_t*>(osip_list_get(&message.routes, 0));
  if (first == nullptr || first->url == nullptr || message.req_uri == nullptr) return -1;
  char* old_uri = nullptr;
  if (osip_uri_to_str(message.req_uri, &old_uri) != 0) return -1;
  osip_route_t* last = nullptr;
  if (osip_route_init(&last) != 0) {
    osip_free(old_uri);
    return -1;
  }
  const int parsed = osip_route_parse(last, old_uri);
  osip_free(old_uri);
  if (parsed != 0) {
    osip_route_free(last);
    return -1;
  }
  osip_uri_t* next = nullptr;
  if (osip_uri_clone(first->url, &next) != 0) {
    osip_route_free(last);
    return -1;
  }
  osip_list_add(&message.routes, last, -1);
  osip_uri_free(message.req_uri);
  message.req_uri = next;
  osip_list_remove(&message.routes, 0);
  osip_route_free(first);
  osip_message_force_update(&message);
  return 0;
}

bool is_ipaddr(std::string_view text) {
  int dots = 0;
  for (const char c : text)
    if (c == '.' || c == '*') ++dots;
  return dots == 3;
}

const std::string* get_dial_digits(const alias& account) {
  const contact* first = account.contacts.first();
  return first == nullptr ? nullptr : &first->dial_digits;
}

contact* get_contact_by_dial_digits(const alias& account, std::string_view number) {
  if (contact* exact = account.find_contact(number)) return exact;
  if (contact* prefixed = account.gw_prefix_match(number, true)) return prefixed;
  return account.contacts.first();
}

std::string_view get_reason(int code) {
  for (const reason_row& row : g_reason_map)
    if (row.code == code) return row.phrase;
  return "Unknown";
}

int get_timezone() {
  const std::optional<std::string> value = platform::getsyscfg("TZ");
  if (!value) return 0;
  std::string_view text(*value);
  if (text.starts_with("GMT")) text.remove_prefix(3);
  if (text.empty() || (text.front() != '+' && text.front() != '-')) return 0;
  const bool negative = text.front() == '-';
  // Read as atoi reads: leading digits, the rest ignored ("+8:00" is 8).
  const int hours = std::atoi(std::string(text.substr(1)).c_str());
  const int result = negative ? -hours : hours;
  return result < -max_timezone_hours || result > max_timezone_hours ? 0 : result;
}

}  // namespace sipua
