// What the SIP stack leaves to us around INVITE: our 180 and 2xx answers are repeated until
// acknowledged (resend list), and our ACKs and answered INVITEs are kept for a while so that a
// repeated 2xx gets the same ACK and a repeated INVITE is dropped (rerecv list).
#pragma once

#include "sipua/osip-additions/osip.h"

#include <string_view>

namespace sipua {

class app;
class call;
class phone;
struct resend_msg;
struct rerecv_msg;

// Keeps a clone of a 180 or 2xx that we sent to an INVITE and starts its repetition.
int resend_add(app& a, const osip_message_t& response, std::string_view host, int port);
// Keeps a message for 10 s: an answered INVITE (no host), or an ACK with its destination (the
// list then owns it; it is sent at once).
int rerecv_add_copy(app& a, const osip_message_t& request);
int rerecv_add_ack(app& a, osip_message_t* ack, std::string_view host, int port);

// The list searches: true for a match.
bool resend_msg_ack_cmp(const resend_msg& item, const osip_message_t& ack);
bool resend_msg_cancel_cmp(const resend_msg& item, const osip_message_t& cancel);
bool rerecv_msg_inv_resp_cmp(const rerecv_msg& item, const osip_message_t& response);
bool rerecv_msg_inv_cmp(const rerecv_msg& item, osip_message_t& request);

// Timer callback: repeats one response until its deadline; 1 stays armed.
int transport_resend(resend_msg* item);
int rerecv_send(const rerecv_msg& item);
// Non-zero when the message is an ACK that the late-SDP step consumed.
int transport_resend_filter(app& a, osip_message_t& message);
// 1 when the message is a repeated INVITE answer (answered with our stored ACK) or a repeated
// INVITE; the caller drops it.
int transport_rerecv_filter(app& a, osip_message_t& message);
int transport_process_ack(app& a, osip_message_t& ack);

}  // namespace sipua
