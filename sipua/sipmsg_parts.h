// The pieces that every message builder is made of: URIs and addresses built from their fields,
// the headers that each request carries, and the dialog's identity copied into a request.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <osipparser2/osip_message.h>

#include <string>
#include <string_view>

#include "sipua/osip-additions/osip_ptr.h"

namespace sipua {

class alias;
class call;
class contact;
class phone;

namespace sipmsg_parts {

std::string_view or_empty(const char* text);
message_ptr new_message();
// A "sip:" URI built from its fields, so no part can carry parameters or headers into another.
// A configured server is "host[:port]"; its port goes to the URI's port field, so the host
// field holds a host alone and the request is sent to that port.
uri_ptr make_uri(std::string_view user, std::string_view host, std::string_view port = {});
// A From or To: an optional quoted display name and a URI.
from_ptr make_address(std::string_view display, uri_ptr uri);
void add_tag(osip_from_t& header);
from_ptr clone_address(const osip_from_t* source);
std::string user_agent_of(const phone& p);
int set_call_id(osip_message_t& m, std::string_view number, const phone& p);
int set_cseq(osip_message_t& m, int number, std::string_view method);
void set_header(osip_message_t& m, const char* name, const std::string& value);
// The device's MAC header, on a phone that ciphers its signalling.
void add_mac(osip_message_t& m);
// The start line and the headers every request carries: Max-Forwards, Via, User-Agent.
message_ptr new_request(std::string_view method, uri_ptr uri, const phone& p, bool rport);
// Our Contact for the user, with "expires=N" or "transport=udp" as its one parameter.
int add_contact_uri(osip_message_t& m, std::string_view user, const phone& p,
                    std::string_view params = {});
void set_body(osip_message_t& m, std::string_view type, std::string_view body);
const char* user_of(const osip_from_t* header);
// The account that a call goes out on: its own, its line's, else the registered one.
alias* account_of_call(call& c);
// To, From and Call-ID of a request inside the dialog.
int fill_from_dialog(osip_message_t& m, const osip_dialog_t& d);

struct dialog_request_options {
  const alias* account = nullptr;  // whose settings may shape the Request-URI
  bool rport = false;
  bool udp_transport = false;  // ";transport=udp" on the Request-URI
};
// A request inside the dialog: the Request-URI from the remote target, To, From and Call-ID from
// the dialog, and the headers that every request carries.
message_ptr new_dialog_request(std::string_view method, const phone& p, const osip_dialog_t& d,
                               dialog_request_options options = {});

// A challenged request made again: its Request-URI, To, From and Call-ID under a fresh Via, for
// the caller to number and answer. Null when the request lacks one of them.
message_ptr new_retry(std::string_view method, const osip_message_t& request, const phone& p);
// The response's first Proxy-Authenticate, else its first WWW-Authenticate, answered for the
// number; -1 without either or when the answer cannot be made.
int answer_challenge_once(osip_message_t& m, const osip_message_t& response, alias& account,
                          call* c, contact& number);

}  // namespace sipmsg_parts

}  // namespace sipua
