// One call of a line: its dialog, transactions, SDP, credentials and media session. A call has
// one owner (its line, as active or pending call) and one way to end, call_end.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <ctime>
#include <string>

#include "sipua/osip-additions/osip_ptr.h"

namespace sipua {

class line;
class alias;
class contact;

enum class pending_kind { none = 0, waiting = 1, held = 2, conference = 4 };

class call {
 public:
  explicit call(line& owner);
  ~call();  // gives back the contact's active-call count
  line& owner() const { return *owner_; }

  int open_media();
  int close_media();
  bool matches_dialog_as_uas(osip_message_t& request) const;
  bool matches_dialog_as_uac(osip_message_t& response) const;

  dialog_ptr dialog;
  osip_transaction_t* invite_transaction = nullptr;
  osip_transaction_t* reinvite_transaction = nullptr;
  osip_message_t* invite = nullptr;  // owned by its transaction
  sdp_ptr remote_sdp, local_sdp;
  authorization_ptr authorization, proxy_authorization;
  alias* account = nullptr;
  contact* number = nullptr;
  int media_session = -1;
  unsigned channel_id = 0;
  int dtmf_pt = 101;
  pending_kind pending = pending_kind::none;
  std::time_t connect_time = 0, end_time = 0;
  int auth_attempts = 0;
  bool invite_had_sdp = false, early_media = false, t38 = false;
  int dtmf_type = 0;
  std::string vos_key;
  int ack_cseq = 0;
  std::string rpid_number, pai_user, pai_display, called_number;
  bool hold = false, reinvite_sent = false;

 private:
  line* owner_;
};

// Ends a call: closes its media and clears every reference (line, pending list, transactions,
// transfer sessions), then frees it.
void call_end(call& c);

}  // namespace sipua
