// A line: one port, its links to the port controller and the media gateway, its state machine,
// its active and pending calls.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/records.h"
#include "sipua/call.h"
#include "sipua/line/state_engine.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/osip-additions/rfc3264.h"
#include "sipua/runtime/klist.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/uitrans.h"

namespace sipua {

class app;
class group;
class alias;
class voxdcli;
class ksock_registry;
struct ct_session;

class line {
 public:
  explicit line(group& owner);
  ~line();
  group& owner() const { return *owner_; }

  bool idle() const;  // line_search_idle
  call* find_pending_by_replaces(std::string_view replaces) const;
  // Sends one text to the port. Texts that carry anything from the network are made by
  // ui_text, whose fields lose what could forge another text.
  int ui_cmd(std::string_view text);
  int ui_cmd(const ui_text& text) { return ui_cmd(text.str()); }
  // Without a port peer the link is the console: standard input and output.
  bool console() const { return ui_peer_path.empty(); }
  int connect_ui(ksock_registry& sockets);  // line_connect_ui
  int connect_voxd(ktimer& timers);         // line_connect_voxd: at once, retried every 1000 ms
  int raise(int event);                     // state_proc_event with the tables in force
  void show_pending_calls();                // line_show_pending_call
  void add_detail(std::string_view text);   // only while it fits the report
  app& application() const;
  // Arms a timer of the state that the transition under way enters (outside one, of the state
  // the line is in). Leaving that state disarms it, so that it cannot fire into a later call;
  // the 0 ms timers that defer an event belong to no state and are armed as they are.
  void arm_state_timer(ktimer_fn callback, std::chrono::milliseconds delay);

  std::unique_ptr<call> active;
  alias* account = nullptr;
  int state = line_state::idle_error;
  int transfer = 0;
  int ring_pattern = 1;
  int ui_socket = -1;
  int voxd_socket = -1;
  bool second_call = false;
  int selected_pending = 0;
  int last_final_status = 0;
  osip_rfc3264 codecs;
  std::string input, number, transfer_target, voxd_address, ui_peer_path, ui_local_path, rpid,
      selected_call_id;
  std::string console_input;  // console mode: the start of a line not yet ended
  std::unique_ptr<voxdcli> media_client;
  std::optional<common::media_gateway_info> media_info;
  klist<call> pending;
  klist<ct_session> transfers;
  std::string detail;  // CCP detail lines for the next report
  bool t38_allowed = false;
  int number_1based = 0;
  int reject_status = 0;
  int call_counter = 0;
  int registration_failures = 0;

 private:
  struct state_timer {
    ktimer_fn callback;
    std::uint64_t armed_in;  // the transition that armed it
  };
  void disarm_state_timers_before(std::uint64_t transition);

  group* owner_;
  std::vector<state_timer> state_timers_;
  std::uint64_t transitions_ = 0;
};

// The tables in force for every line (default, or one of modes 1 to 5).
const state_handle<line>& line_state_handle();
// --mode: 1 to 5 choose that mode's tables, any other number the default ones.
void select_line_tables(int mode);
const state_handle<line>& default_line_state_handle();
const state_handle<line>& mode_line_state_handle(int mode);  // 1 to 5
void line_send_state(line& l);
std::string_view line_state_name(int state);  // "UNKNOWN" for a state without a name
std::string build_ccp_message(std::string_view kind, std::string_view body);
std::string build_state_message(std::string_view state_name, std::string_view detail);
// The state a new line starts in.
int line_start_state();
// Feeds one event to a line from a klist walk; always 0, so every line of a group gets it.
int line_change_state(line& l, int event);

// The line's codec list from its gateway's audio devices, in the gateway's order.
int line_media_init(line& l);
int add_media(osip_rfc3264& context, int payload, std::string_view rtpmap);

// The watch connection to the gateway: its data mean nothing, its loss a reconnection.
int voxd_trans_send(ksock& entry);
int voxd_trans_recv(ksock& entry);
int voxd_trans_error(ksock& entry);
int create_voxd_socket(std::string_view address);
int create_ui_socket(std::string_view peer, std::string_view local_path);
// Writes a text for the console between colour sequences.
int ui_console_write(std::string_view text);

// The line's SDP bodies; every returned SDP belongs to the caller.
// The packet time that filter_sdp writes: --ptime when a call is placed, a remote offer's ptime
// when one is answered; 0 or less writes none.
inline int gi_set_ptime = -1;
// The codec context in force for the line's call: the call's account's with --alias-codec,
// else the line's.
const osip_rfc3264& line_codec_context(const line& l);
int filter_sdp(sdp_message_t& sdp);
int sdp_get_ptime(sdp_message_t& sdp);
// The payload number of the first rtpmap naming the codec on m-lines of that media; -1 when none.
int get_sdp_payload_type(sdp_message_t& sdp, std::string_view media, std::string_view codec);
void sdp_set_acrypt_key(sdp_message_t& answer, sdp_message_t* remote);
// Video and secure media are never answered: answers leave them out.
bool never_answered(const sdp_media_t& media);
void media_port_set(sdp_message_t& sdp);
sdp_ptr line_create_local_sdp(line& l, sdp_message_t& remote);
sdp_ptr line_create_sdp_with_call(line& l, call& c);
sdp_ptr line_create_sdp(line& l);
sdp_ptr line_create_t38_sdp(line& l);
sdp_ptr line_create_hold_sdp(sdp_message_t& sdp);

// Line selection: which line takes an incoming call, which line a response is for.
bool line_search_idle(const line& l);
bool line_search_default_and_idle(const line& l, int number);  // --df-line
bool match_idle_line_by_id(const line& l, int number);         // the request URI's "port"
void line_search_idle2(line& l, line*& best);                  // gateway mode: least used
bool line_search_error_idle(const line& l);                    // peer to peer
void line_search_min_pending(line& l, line*& best);
bool line_search_dialog_uac(const line& l, osip_message_t& response);
bool line_search_trans_cmp(const line& l, const osip_transaction_t* transaction);
// A pending call named by a Replaces value: whole Call-ID, to-tag and from-tag.
bool line_search_replaces(const call& c, std::string_view replaces);

// Line timers; each raises one event and fires once.
int line_hook_on_timer(line* l);
int line_hook_off_timer(line* l);
int line_hook_flash_timer(line* l);
int line_ct_waiting_timeout(line* l);
int line_call_end_timeout_timer(line* l);
int line_connect_voxd_timer(line* l);

// The line whose port link is the GSM port's: its calls and messages cost the owner money.
bool is_gsm_port_line(const line& l);

}  // namespace sipua
