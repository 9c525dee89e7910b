// Routing and dialog helpers: Route sets, Contact, request URI, where a message goes, Call-ID
// hosts, tags, and the choice of contact for a number.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <string>
#include <string_view>

namespace sipua {

class alias;
class contact;
class group;
class phone;

// The host of "address:port" (the whole text when it has no port).
std::string get_client_ip(std::string_view address);
void call_id_set_host(osip_call_id_t& call_id, const phone& p);
int vias_copy(const osip_message_t& source, osip_message_t& target);
int record_routes_copy(const osip_message_t& source, osip_message_t& target);

// Each puts "<sip:outbound;lr>" ahead of the message's Routes; -1 and nothing added without an
// account that has an outbound proxy.
int set_route_by_alias(osip_message_t& message, const alias& account);
int set_route(osip_message_t& message, const phone& p);  // account of the From user
int set_route2(osip_message_t& message, const phone& p,
               const osip_message_t& request);  // account of the request URI's user

int set_contact(osip_message_t& message, const group& g);
int set_contact_by_alias(osip_message_t& message, const alias& account);

int request_fill_request_uri_from_dialog(const alias* account, osip_message_t& request,
                                         const osip_dialog_t& dialog);
int request_fill_route_from_dialog(osip_message_t& request, const osip_dialog_t& dialog);
int sipmsg_dialog_update_tag_as_uac(osip_dialog_t& dialog, const osip_message_t& response);

// Where a message goes: its first Route when that is a loose router, else the Request-URI (a
// strict router is the Request-URI once rewritten), a response's Via otherwise. The message is
// not changed, so a stored request stays as it was built.
int sipmsg_get_destination(const osip_message_t& message, std::string& host, int& port);
// A first Route without "lr": the request must be rewritten for a strict router before it goes.
bool needs_strict_route(const osip_message_t& message);
// The rewrite for a strict router: the Request-URI becomes the last Route and the first Route
// becomes the Request-URI. For a copy of the message that is about to be sent.
int strict_route_rewrite(osip_message_t& message);

bool is_ipaddr(std::string_view text);  // three '.' or '*': a peer named by its address
const std::string* get_dial_digits(const alias& account);
contact* get_contact_by_dial_digits(const alias& account, std::string_view number);
std::string_view get_reason(int code);
int get_timezone();

}  // namespace sipua
