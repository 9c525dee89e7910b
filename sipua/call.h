// One call of a line: its dialog, transactions, SDP, credentials and media session, and the two
// answers that we make to an offer (audio and T.38). A call has one owner (its line, as active
// or pending call, or a transfer session of the line) and one way to end, call_end.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "common/records.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/runtime/ktimer.h"

namespace sipua {

class line;
class alias;
class contact;
class voxdcli;
struct osip_rfc3264;

enum class pending_kind { none = 0, waiting = 1, held = 2, conference = 4 };

// Channel modes that a call opens with: the device's audio goes out and the network's plays.
inline constexpr std::uint8_t channel_mode_both = common::mode_send | common::mode_play;
// The one channel that a call keeps in its session.
inline constexpr std::uint32_t call_channel_id = 1;
inline constexpr std::uint32_t call_session_key = 1;

class call {
 public:
  explicit call(line& owner);
  // Touches nothing outside the call: at shutdown the line and the accounts may be gone first.
  ~call() = default;
  call(const call&) = delete;
  call& operator=(const call&) = delete;
  line& owner() const { return *owner_; }

  // The line's gateway client when the call's session lives on it. A session belongs to the
  // client that opened it: once the line reconnected to its gateway the old number means
  // nothing, and the call counts as having no media.
  voxdcli* media_client();
  const common::channel_info* get_channel_info();  // call_get_channel_info
  // A session and its channel; a failed channel open closes the session again.
  int open_media();
  int close_media();  // always 0; the session number becomes -1
  // Closes the media, frees the line's Remote-Party-ID text and gives back the contact's
  // active-call count: what ending does before the call is freed (call_end).
  void detach();
  // Called by the phone's media opening, which names the session's cipher in between.
  int create_session();
  int open_channel();
  // A new channel in place of the open one, for a new kind of media: it is opened beside the
  // old one on the same RTP-session key, so it keeps the port already advertised. -1 leaves
  // the old channel as it was.
  int reopen_channel();

  // The answer to an offer (T.38 when the line allows it and fax is offered), or null.
  sdp_ptr create_local_sdp(sdp_message_t& offer);
  sdp_ptr create_t38_sdp();

  bool matches_dialog_as_uas(osip_message_t& request) const;
  bool matches_dialog_as_uac(osip_message_t& response) const;

  dialog_ptr dialog;
  osip_transaction_t* invite_transaction = nullptr;
  osip_transaction_t* reinvite_transaction = nullptr;
  osip_message_t* invite = nullptr;  // owned by its transaction
  sdp_ptr remote_sdp, local_sdp;
  // The audio description that a T.38 offer of ours replaced, given back if the offer fails.
  sdp_ptr audio_sdp;
  authorization_ptr authorization, proxy_authorization;
  alias* account = nullptr;
  contact* number = nullptr;
  int media_session = -1;
  std::uint64_t media_client_serial = 0;  // the client that media_session belongs to
  std::uint32_t channel_id = 0;
  int dtmf_pt = 101;
  pending_kind pending = pending_kind::none;
  // The wall times of the answer and the end, for the records. How long the call lasted is
  // measured on the monotonic clock, which a stepped wall clock does not move.
  std::time_t connect_time = 0, end_time = 0;
  monotonic_clock::time_point connected_at{}, ended_at{};
  void mark_connected();
  void mark_ended();
  long seconds_connected() const;  // to the end, or to now; 0 when never answered
  // Challenges answered to the INVITE, or to the re-INVITE in progress.
  int auth_attempts = 0;
  int redirects = 0;  // the 302s that led to this call
  bool invite_had_sdp = false, early_media = false, t38 = false;
  int dtmf_type = 0;
  std::string vos_key;
  int ack_cseq = 0;
  std::string rpid_number, pai_user, pai_display, called_number;
  bool hold = false, reinvite_sent = false;

 private:
  line* owner_;
};

// A new call of the line: the port hears "T_OB_DTMF 0" and the line counts it. The caller
// makes it the line's active or pending call.
std::unique_ptr<call> call_create(line& l);

// Ends a call: closes its media, clears every reference to it (line, pending list, transfer
// sessions) and frees it. The call may not be used afterwards.
void call_end(call& c);

// The codecs a call may use: its account's with --alias-codec, else its line's.
const osip_rfc3264& call_codec_context(const call& c);

// The user part of the remote URI of the call's dialog, or empty.
std::string_view remote_user(const call& c);
// Whether the peer placed the call: in its dialog we are the callee.
bool called_us(const call& c);

// 1 when the line allows T.38 and the description has an "image" media line.
bool is_t38(const line& l, sdp_message_t& sdp);

// Compare callbacks: 0 for a match.
int call_cmp(const call* a, const call* b);  // by dialog Call-ID; 0 when either is missing
int call_simple_cmp(const call* a, const call* b);
int call_search_inv_trans_cmp(const call& c, const osip_transaction_t* t);
int call_search_reinv_trans_cmp(const call& c, const osip_transaction_t* t);
int call_dialog_uas_cmp(const call& c, osip_message_t& request);
int call_dialog_uac_cmp(const call& c, osip_message_t& response);
int call_contact_cmp(const call& c, const contact* number);

// SDP pieces that every body of ours shares.
// The o= user name: the agent text without blanks (a blank would split the line), else "Ombrix".
std::string sdp_origin_user(std::string_view agent);
std::string sdp_session_name(std::string_view agent);  // the agent text, else "Ombrix Session"
// v=0, o= with the current time as id and version, s=, c= and t=0 0 for the local address.
int sdp_set_session(sdp_message_t& sdp, std::string_view agent, const in_addr& local);
// The audio answer to an offer from a codec context: one m-line per offered audio, fax or other
// line (video and RTP/SAVP lines are left out); the first offered audio line that shares a
// codec carries the local port and the codecs in offer order, every other line port 0. With
// dtmf_pt >= 0 and no telephone-event agreed, one is added on that line. Null when no audio
// codec other than telephone-event is shared.
sdp_ptr sdp_build_answer(const osip_rfc3264& context, sdp_message_t& offer,
                         const sockaddr_in& local, std::string_view agent, int dtmf_pt);
// The telephone-event payload that the call's answer to the offer adds, or -1 for none.
int answer_dtmf_payload(const call& c, sdp_message_t& offer);

}  // namespace sipua
