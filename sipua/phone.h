// The user agent: the SIP stack, the groups with their lines and accounts, the server and local
// addresses, and the lookups by which callbacks find what a message belongs to.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sipua/group.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/registrar.h"
#include "sipua/runtime/klist.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/settings.h"

namespace sipua {

class app;
class resolver;

// A response repeated until acknowledged (resend list), or a message kept to recognise a
// repetition (rerecv list); both are dropped after their deadline, on the monotonic clock so
// that a stepped wall clock neither ends them early nor keeps them for a year.
struct resend_msg {
  message_ptr message;
  std::string host;  // empty when none
  int port = 0;
  app* owner = nullptr;
  monotonic_clock::time_point deadline{};
};
struct rerecv_msg {
  message_ptr message;
  std::string host;
  int port = 0;
  app* owner = nullptr;
  monotonic_clock::time_point deadline{};
};
struct relay_client;

// An INVITE of ours that ended without a final answer, by its dialog as we are its caller: an
// answer that comes later is known for ours, and a stranger's is not.
struct unanswered_invite {
  std::string call_id, local_tag;
  bool operator==(const unanswered_invite&) const = default;
};

struct osip_stack_deleter {
  void operator()(osip_t* stack) const { osip_release(stack); }
};

class phone {
 public:
  explicit phone(app& owner);
  ~phone();
  app& owner() const { return *owner_; }

  int init();  // the SIP stack and its callbacks
  int set_config(const option_record& record);
  // From the store or the environment; the command line's --trunk-gw applies to every account.
  int set_config_from_syscfg(const option_record& record = {});
  int set_addr(resolver& dns);  // 0, -1 to retry, -2 with no server at all
  // After set_addr failed with -1: the server it tried, "host[:port]", and why it failed.
  std::string addr_target, addr_problem;
  int create_socket(ksock_registry& sockets);
  int set_timer(ktimer& timers);
  void keepalive() { last_activity = monotonic_clock::now(); }
  int trans_remove();  // frees one finished transaction
  // Queues an ended transaction for freeing by the loop; a transaction already queued is not
  // queued again, so it is freed once.
  void queue_finished(osip_transaction_t* t);
  // Sends a request through a new client transaction of that type owned by the application;
  // the transaction, or null (the message is then freed).
  osip_transaction_t* start_transaction(osip_fsm_type_t type, message_ptr message);
  osip_transaction_t* start_nict(message_ptr message) {
    return start_transaction(NICT, std::move(message));
  }
  osip_transaction_t* start_ict(message_ptr message) {
    return start_transaction(ICT, std::move(message));
  }

  // Calls. Each returns 0, or -1 when nothing was done (invite: -2 when no account can carry
  // the call). Ending a call (cancel, bye) frees it through call_end.
  int invite(line& l, std::string dial);
  int connect(line& l);               // 200 with our answer to the line's incoming call
  int unanswer(line& l, int status);  // any other answer to it
  int ack(call& c);                   // outside any transaction, repeated for a repeated 2xx
  int cancel(call& c);
  int bye(call& c);
  // Mid-call requests: re-INVITE kinds, the INVITE to a transfer target, REFER and INFO.
  enum reinvite_kind { hold = 0, retrieve = 1, conference = 2, fax = 3 };
  int reinvite(line& l, int kind);
  // A re-INVITE of ours was refused or failed: the channel plays again and a T.38 offer gives
  // back the audio description, so the call is not left silent.
  int reinvite_refused(call& c);
  int transfer_invite(line& l, std::string_view target);
  int refer(call& c, std::string_view target, std::optional<std::string_view> replaces,
            std::optional<std::string_view> request_host);
  int dtmf(line& l);  // the first key of the line's number text
  int dtmf_with_sip_info(line& l, std::optional<std::string_view> content_type);
  int flashhook(line& l);

  // The media of one call on its line's gateway.
  int open_media(call& c);
  int enable_media(call& c);
  int disable_media(call& c);
  int enable_media_conf(call& c);
  int close_channel(call& c);
  int close_media(call& c);
  int set_rfc2833_channel_info(call& c);
  // Codec and far end from the two SDP bodies; use_local: the codec of the answer we made.
  int init_media(call& c, bool use_local, bool no_enable);
  int set_channel_info(call& c);
  int init_t38_media(call& c, bool use_local, int role);
  int set_t38_channel_info(call& c, int role);

  line* search_line_by_transaction(osip_transaction_t* t) const;
  alias* search_alias_by_transaction(osip_transaction_t* t) const;
  alias* search_alias_by_inv_transaction(osip_transaction_t* t) const;
  alias* search_alias_by_sub_trans(osip_transaction_t* t) const;
  alias* search_alias_by_bye_transaction(osip_transaction_t* t) const;
  call* search_call_by_reinv_trans(osip_transaction_t* t) const;
  call* search_call_by_inv_trans(osip_transaction_t* t) const;
  call* search_call_by_dialog_uas(osip_message_t& request) const;
  call* search_call_by_dialog_uac(osip_message_t& response) const;
  ct_session* search_ct_session_by_transaction(osip_transaction_t* t) const;

  std::unique_ptr<osip_t, osip_stack_deleter> stack;
  std::deque<osip_transaction_t*> finished;  // queued once each; freed by the loop
  klist<group> groups;
  int line_count = 0;
  std::optional<sockaddr_in> server_address;
  sockaddr_in local_address{};
  int sip_socket = -1;
  relay_client* relay = nullptr;
  std::string server, domain, proxy, contact_address, stun_server, outbound_proxy, trunk_gws,
      user_agent;
  int local_port = 5060;
  bool port_forwarding = false;
  int max_forwards = 30;
  int message_waiting = 0;
  monotonic_clock::time_point last_activity{};  // a stepped wall clock must not stop keepalives
  // The transaction id of the last STUN Binding Request; only its answer may change the contact.
  std::array<std::uint8_t, 16> stun_transaction{};
  bool stun_sent = false;
  klist<resend_msg> resends;
  klist<rerecv_msg> rerecvs;
  klist<cli> clients;  // the local registrar's clients
  // The latest few INVITEs of ours that ended unanswered, oldest first.
  std::deque<unanswered_invite> unanswered_invites;

 private:
  app* owner_;
};

// With --auth-mode, the call's stored credentials (the proxy's first) go into its request.
void phone_copy_auth(const call* c, osip_message_t* request);
// Every character one of "1234567890*# "; an empty text passes.
bool is_dtmf_digits(std::string_view text);
// The text and CR LF as the body of an INFO in the line's active call ("INFO" port text).
int phonectl_with_info(line& l, std::string_view text);

// Timer callbacks of the phone.
int phone_check_keepalive(phone* p);
int phone_stun(phone* p);
int phone_relay(phone* p);

// Helpers of the line set-up.
// The text with its host replaced by the dotted address (":port" kept); empty when the host
// cannot be resolved.
std::string resolve_domain(phone& p, std::string_view text);
// Fills the account's trunk list from a comma-separated text.
void set_trunk_gw(alias& account, std::string_view list);
// A network prefix is three numbers and a final "x" (or nothing): "10.0.0.x" becomes "10.0.0.".
bool is_net_prefix(std::string& text);
std::string_view chop(std::string_view text);
// A dotted address with an optional ":port" (default 5060); -1 when the host is not dotted.
int parse_sockaddr_in(std::string_view text, sockaddr_in& address);
// Replaces the first "%d" of a path pattern by the number; the rest of the text is literal.
std::string format_index(std::string_view pattern, int index);

}  // namespace sipua
