// The SIP stack's callbacks: sending, ended transactions, and every response and request
// received. Each finds its objects through the phone's lookups and acts by line events.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sipua/osip-additions/osip_ptr.h"

namespace sipua {

class phone;
class alias;
class contact;
class line;
class app;
class call;

int phone_set_callback(phone& p);
// The application whose stack runs a transaction; nullptr for none.
app* app_of(osip_transaction_t* t);
// The method that a message's CSeq names (for a response, the request it answers); empty without.
std::string_view method_of(const osip_message_t& m);

int send_msg(osip_transaction_t* t, osip_message_t* m, char* host, int port, int socket);
// The bytes to send for a message: its text, or for a telephone event the header block and the
// four raw body bytes. -1 when it cannot be serialised.
int cal_message_len(osip_message_t& message, std::string& out);
void kill_transaction(int kind, osip_transaction_t* t);
int get_expires_in_response(phone& p, osip_message_t& response, int cap);
void set_tz();
void clear_alias_reg_trans(alias& account);
// The account's number that a response's From names; with --cid-fw-mode the current one.
contact* get_contact_from_msg(const osip_message_t& message, alias& account);

void nict_status_2xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void nict_status_4xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void nict_status_err_received(int kind, osip_transaction_t* t, osip_message_t* response);
// Answers to our INVITEs and re-INVITEs, and incoming INVITEs.
void ict_status_1xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void ict_status_2xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void ict_status_3xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void ict_status_4xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void ict_status_err_received(int kind, osip_transaction_t* t, osip_message_t* response);
// An INVITE of ours that ends without a final answer is remembered, the latest few, so that a
// 2xx that comes after it is known for an answer to us.
void remember_unanswered_invite(phone& p, const osip_transaction_t& t);
// A 2xx that came after its INVITE of ours ended unanswered, to a dialog that no call holds: it
// is acknowledged and the call ended with BYE, once. True when it was.
bool end_late_answer(phone& p, osip_message_t& response);
void ist_invite_received(int kind, osip_transaction_t* t, osip_message_t* request);
void nist_request_received(int kind, osip_transaction_t* t, osip_message_t* request);

// Requests outside an INVITE.
void nist_cancel_received(int kind, osip_transaction_t* t, osip_message_t* request);
void nist_bye_received(int kind, osip_transaction_t* t, osip_message_t* request);
void nist_options_received(int kind, osip_transaction_t* t, osip_message_t* request);
void nist_info_received(int kind, osip_transaction_t* t, osip_message_t* request);
void nist_register_received(int kind, osip_transaction_t* t, osip_message_t* request);
void nist_notify_received(int kind, osip_transaction_t* t, osip_message_t* request);
void nist_subscribe_received(int kind, osip_transaction_t* t, osip_message_t* request);
void nist_unknown_request_received(int kind, osip_transaction_t* t, osip_message_t* request);

// Answers a request through its server transaction; with random_tag the To gets a new tag
// unless it already has one. extra adds headers before it leaves. 0, or -1 (nothing sent).
// Without a transaction (t null) the answer goes straight back to the sender, and its tag is
// made from the request, so that a repeat of the request gets the same answer.
int answer_request(osip_transaction_t* t, const osip_message_t& request, phone& p, int status,
                   bool random_tag, const std::function<void(osip_message_t&)>& extra = {});
// A response sent without a transaction, where the request's Via asks; 0, or -1.
int send_stateless(app& a, osip_message_t& response);
// The To tag of a stateless answer: the same for every repeat of a request, and for nothing else.
std::string stateless_tag(const osip_message_t& request, int status);
// A new request that is refused before any dialog, or an OPTIONS, costs no server transaction:
// it is answered here, before the stack sees it. True when it was answered.
bool answer_without_transaction(app& a, osip_message_t& request);
// Past the cap of live server transactions a stranger's new request is answered 503 here.
void answer_come_back_later(app& a, const osip_message_t& request);
// The status that a new INVITE is refused with before any call is made for it (0: it goes
// on); ring_then_busy in mode 5.
int invite_refusal(app& a, osip_message_t& request);
// The final answer of a refused INVITE: status, or in mode 5 180 and then 486.
void answer_invite_refusal(osip_transaction_t* t, phone& p, const osip_message_t& request,
                           int result);
// The answer to an OPTIONS: 400 without a user, 404 for a number that no line serves, else 200
// with our Allow list.
void options_answer(osip_transaction_t* t, phone& p, const osip_message_t& request);
void add_to_tag_once(osip_message_t& response, std::string_view tag);
int hand_to_transaction(osip_transaction_t* t, message_ptr response);
// A request that we leave unanswered would keep its server transaction for ever: it is
// freed after the stack's own transaction time-out.
void arm_unanswered_cleanup(app& a, osip_transaction_t* t);
int unanswered_timeout(osip_transaction_t* t);
// A cancelled INVITE that has no final answer when its time-out has passed ends as the stack
// ends one that timed out.
int cancelled_invite_timeout(osip_transaction_t* t);
// How long an INVITE that was answered provisionally waits for its final answer before the
// agent cancels it: the SIP's timer C, which is more than three minutes.
inline constexpr std::chrono::milliseconds final_answer_wait =
    std::chrono::minutes(3) + std::chrono::seconds(1);
int provisional_invite_timeout(osip_transaction_t* t);

// Readers of received messages.
// 0 with the parsed SDP of an "application/sdp" body, 1 without such a body, -1 when it does not
// parse.
int get_sdp(const osip_message_t& m, sdp_ptr& out);
// Copies the request's Replaces header into the message; -1 when it has none.
int set_replaces_header(const osip_message_t& request, osip_message_t& m);
// The caller's identity and DTMF preference, as the peer's headers give them.
void get_remote_party_id(const osip_message_t& m, call& c);
void get_p_asserted_identity(const osip_message_t& m, call& c);
void get_remote_party_outband_dtmf_type(const osip_message_t& m, call& c);
void get_vos_key(const osip_message_t& m, call& c);
// The 302 of call forwarding, to the account's forward number; 0, or -1 when nothing was sent.
int forward_process(osip_transaction_t* t, alias& account, const osip_message_t& request);
int get_header_byname(const osip_message_t& message, std::string_view name);
std::string get_mid(const osip_message_t& message);
std::string get_username_from_msg(const osip_message_t& message);
contact* get_contact_from_received_msg(const osip_message_t& message, alias& account);
// An INFO body: the first line that yields a port text sends it; 0, or -1 when none did.
int parse_sip_body(std::string_view body, line& l);
int process_notify_for_message_summary(const osip_message_t& notify, phone& p);
int message_process(app& a, const osip_message_t& message, osip_transaction_t* t);
int refer_process(app& a, const osip_message_t& refer, osip_transaction_t* t);

}  // namespace sipua
