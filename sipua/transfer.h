// Call-transfer sessions: each follows one transfer of a line's call from the REFER to its
// outcome, on the side that asked for it (role 0) and on the side that was asked (role 1), and
// then cleans up. The stack's callbacks feed them their events.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "sipua/call.h"
#include "sipua/line/state_engine.h"

namespace sipua {

class line;
class phone;

namespace ct_state {
inline constexpr int finished = 1, waiting_refer_response = 2, waiting_notify = 3,
                     remote_ringing = 5, connecting = 6;
}

namespace ct_event {
inline constexpr int refer_accepted = 0, refer_failed = 1, second_ringing = 2, second_failed = 3,
                     second_answered = 4, first_ended = 5, second_ended = 6, notify_success = 7,
                     notify_failed = 8;
}

namespace ct_role {
inline constexpr int sent_refer = 0, received_refer = 1;
}

struct ct_session {
  explicit ct_session(line& owner) : owner_(&owner) {}
  ct_session(const ct_session&) = delete;
  ct_session& operator=(const ct_session&) = delete;
  line& owner() const { return *owner_; }

  // Gives up every hold on a call that ends elsewhere; the call when this session owned it.
  std::unique_ptr<call> release(const call& c);
  // Forgets the first call; the call itself when this session or the line's pending list kept
  // it, null when it is the line's active call (or gone).
  std::unique_ptr<call> take_first();
  std::unique_ptr<call> take_second() { return std::move(second); }
  bool holds(const call* c) const { return c != nullptr && (first == c || second.get() == c); }

  int role = ct_role::sent_refer;
  int state = 0;
  // Role 0: our REFER was challenged once and sent again with credentials; a second challenge
  // fails the transfer.
  bool refer_challenged = false;
  // Role 0: the call that was REFERred, which `kept` owns. Role 1: the call with the party that
  // asked, which stays the line's active call until the transfer succeeds.
  call* first = nullptr;
  std::unique_ptr<call> kept;
  // Role 0: the consultation call of an attended transfer. Role 1: the call to the target.
  std::unique_ptr<call> second;

 private:
  line* owner_;
};

inline constexpr auto ct_release_delay = std::chrono::milliseconds(2000);

// A transfer this line asked for: the session owns the REFERred call and the consultation call,
// and waits for the REFER's answer. It is appended to the line's sessions.
ct_session& ct_session_start_refer(line& l, std::unique_ptr<call> first,
                                   std::unique_ptr<call> second);
// A transfer the peer asked for: the INVITE to the target has left in `second`; the line's
// active call is the first call. It is put at the head of the line's sessions.
ct_session& ct_session_start_invite(line& l, std::unique_ptr<call> second);

const state_handle<ct_session>& ct_session_state_handle();
int ct_session_raise(ct_session& s, int event);

// Timer callback: BYE on the calls the session still holds, then the session leaves its line.
// A session leaves its line only this way, so no such timer outlives its session.
int ct_session_release_timer(ct_session* s);

// The Replaces value of a call's dialog, as it stands ("%s;to-tag=%s;from-tag=%s"); the REFER
// puts it into the target URI, whose writer escapes it once.
std::string replaces_text(const call& c);

// Lookups over the sessions of every line.
ct_session* search_ct_session_by_transaction(const phone& p, const osip_transaction_t* t,
                                             call** which = nullptr);
ct_session* search_ct_session_by_dialog_uas(const phone& p, osip_message_t& request,
                                            call** which = nullptr);
ct_session* search_ct_session_by_dialog_uac(const phone& p, osip_message_t& response);
ct_session* search_ct_session_by_call(const phone& p, const call& c);
// The call of a session whose re-INVITE this is, or null.
call* search_ct_call_by_reinv_trans(const phone& p, const osip_transaction_t* t);

// The entry points of the stack's callbacks. Each returns true when a session took the message.
// The answer to a REFER of ours: 2xx accepted; any other final status (but a challenge) failed.
bool transfer_refer_answered(phone& p, osip_message_t& response);
// A REFER of ours ended without a final answer.
bool transfer_refer_lost(phone& p, const osip_transaction_t& t);
// A REFER of ours answered 401 or 407: sent once more with credentials, or failed.
bool transfer_refer_challenged(phone& p, const osip_message_t* request, osip_message_t& response);
// An INVITE transaction ended: a session's call forgets it, and a target that never answered
// has failed the transfer as a refusing one does.
bool transfer_invite_ended(phone& p, osip_transaction_t& t);
// A transaction is about to be freed: no session's call may keep it.
void transfer_forget_transaction(const phone& p, const osip_transaction_t* t);
// A "refer" NOTIFY: its sipfrag's status line decides.
bool transfer_notify_received(phone& p, osip_message_t& request);
// A BYE in the dialog of a call that a session holds; that call is ended here when the session
// kept it. The caller answers the BYE.
bool transfer_bye_received(phone& p, osip_message_t& request);
// The status of a sipfrag body ("SIP/2.0 200 OK"), or 0.
int sipfrag_status(std::string_view body);

}  // namespace sipua
