// The SIP stack's callbacks: sending, ended transactions, and every response and request
// received. Each finds its objects through the phone's lookups and acts by line events.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <span>
#include <string>

namespace sipua {

class phone;
class alias;
class contact;

int phone_set_callback(phone& p);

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
// Filled by the calls issue.
void ict_status_1xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void ict_status_2xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void ict_status_3xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void ict_status_4xx_received(int kind, osip_transaction_t* t, osip_message_t* response);
void ict_status_err_received(int kind, osip_transaction_t* t, osip_message_t* response);
void ist_invite_received(int kind, osip_transaction_t* t, osip_message_t* request);
void nist_request_received(int kind, osip_transaction_t* t, osip_message_t* request);

}  // namespace sipua
