// The message builders: every request and response that the agent makes. Texts from the network
// reach a message built here only as parsed fields (user, host, tag), never as header text.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <osipparser2/osip_message.h>

#include <optional>
#include <string>
#include <string_view>

#include "sipua/osip-additions/osip_ptr.h"

namespace sipua {

class alias;
class call;
class contact;
class line;
class phone;

inline constexpr std::string_view allow_text =
    "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";
inline constexpr std::string_view default_user_agent = "Ombrix SIP";

// The calling number that the port gave for the next INVITE only ("PNUM").
std::optional<std::string>& one_shot_calling_number();

// Each returns 0 with the new message in out, or -1 with nothing built.
int build_register_msg(message_ptr& out, alias& account, const std::string* target, contact* number,
                       from_ptr from);
int build_invite_msg(message_ptr& out, phone& p, line& l, std::string_view target,
                     const std::string* call_id, from_ptr from, bool anonymous);
int build_reinvite_msg(message_ptr& out, phone& p, line& l, alias& account);
int build_reinvite_msg2(message_ptr& out, phone& p, call& c, alias& account);
int build_ack_msg(message_ptr& out, phone& p, call& c);
int build_cancel_msg(message_ptr& out, phone& p, call& c);
// The CANCEL of that INVITE, whichever call or none it belongs to.
int build_cancel_msg(message_ptr& out, phone& p, const osip_message_t& invite);
int build_bye_msg(message_ptr& out, phone& p, call& c);
// Sends the challenged BYE again with credentials on a new transaction of the account.
int build_bye_msg_with_auth(const osip_message_t& request, const osip_message_t& response,
                            const osip_message_t& naming, alias& account);
// REFER in the call's dialog; a Replaces value already stands in the target's URI. A request
// host sends it to "sip:" and that host instead of the dialog's remote target.
int build_refer_msg(message_ptr& out, phone& p, call& c, std::string_view target,
                    std::optional<std::string_view> replaces,
                    std::optional<std::string_view> request_host);
// Sends the challenged REFER again with credentials for the number; the copy keeps its target
// and carries no Route.
int build_refer_msg_with_auth(const osip_message_t& request, const osip_message_t& response,
                              const osip_message_t& received, contact& number, call& c);
// NOTIFY in the call's dialog with a message/sipfrag body ("Content-Length: 0" without one).
int build_notify_msg(message_ptr& out, phone& p, call& c, std::string_view event,
                     std::string_view state, std::optional<std::string_view> body);
// INFO in the dialog of the line's active call ("application/dtmf-relay" unless given); the
// caller adds the body.
int build_info_msg(message_ptr& out, line& l, std::optional<std::string_view> content_type);
int build_response_msg(message_ptr& out, const osip_message_t& request, phone& p, int status);
int build_3xx_msg(message_ptr& out, const osip_message_t& request, alias& account, int status);
int build_options_msg(message_ptr& out, alias& account, contact& number);
int build_subscribe_msg(message_ptr& out, alias& account);  // for "message-summary"
// Sends the challenged SUBSCRIBE again with credentials; it becomes the account's.
int build_subscribe_msg_with_auth(const osip_message_t& request, const osip_message_t& response,
                                  alias& account);
// Sends a challenged MESSAGE once more with credentials, which the number keeps for its next.
int build_message_msg_with_auth(const osip_message_t& request, const osip_message_t& response,
                                alias& account, contact& number);
// MESSAGE with a text/plain body, and NOTIFY outside a dialog, to a number at the account's server.
int build_message_msg(message_ptr& out, alias& account, contact* number, std::string_view target,
                      std::string_view body);
int build_notify_msg2(message_ptr& out, alias& account, contact* number, std::string_view target,
                      std::string_view event, std::string_view content_type, std::string_view body);

}  // namespace sipua
