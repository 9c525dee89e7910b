// The steps that the default mode's handlers share: the caller's number and name, the displays
// and call records in the three dialects, the line timers, and the phone's call requests as the
// line sees them.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "sipua/line/line.h"
#include "sipua/settings.h"
#include "sipua/uitrans.h"

namespace sipua {

class phone;

namespace steps {

using namespace std::chrono_literals;

inline constexpr auto call_end_delay = 30000ms;
inline constexpr auto indication_tone_delay = 500ms;
inline constexpr auto dispatch_hold_delay = 100ms;

inline ui_dialect dialect() { return config().old_ui; }
inline bool plain() { return dialect() == ui_dialect::plain; }
inline bool old() { return dialect() == ui_dialect::old; }
inline bool ccp() { return dialect() == ui_dialect::ccp; }

struct party {
  std::string number, name;
};
party number_and_name(const line& l);
phone& phone_of(line& l);
ktimer& timers_of(line& l);

// "callstate NUMBER,NAME,SECONDS", the plain dialect's display of a call.
ui_text callstate_text(const party& who, long duration);
// "number: ...\nname: ...\nduration: SECONDS" and the end, the CCP detail of a call.
std::string call_detail(const party& who, long duration, std::string_view end = "");

void pending_display(line& l);
// The first call that the user put on hold, taken off the pending list; a caller still waiting
// for an answer is never the call that a transfer or a take-back means.
std::unique_ptr<call> take_held(line& l);
bool has_held(const line& l);
void used_report(line& l, std::string_view number);
// The call record of a call: "I"/"IN" when we were called, else "O"/"OUT"; start and duration 0
// for a call that never connected.
void call_record(line& l, const call* c, const party& who);
void outgoing_record(line& l, const party& who);
// A call given up before its answer: the line shows itself idle with the call's record, and the
// active call's INVITE is cancelled.
void cancel_dialling(line& l);
// "ss" and "callstate" in the plain dialect, the detail (a format of number, name, duration)
// in CCP, then the pending display and the used report.
void retrieve_display(line& l, std::string_view ccp_detail_end);
void flash_as_redial(line& l);
// Places a call to the line's number (phone::invite's result). A new call has no reason of
// failure yet: the busy text names only a failure of its own.
int place_call(line& l);
// The party that the active call went to: the user of its remote URI, which keys pressed in
// the call leave alone, else the line's number.
std::string called_party(const line& l);
// In transfer mode a hang-up refers the held call to the party being called (called_party,
// taken before the call is given up).
void transfer_refer_on_hang_up(line& l, std::string_view target);
// Takes a popped pending call back as the active call: a waiting one is answered, a held one
// resumed. A resume that cannot be sent puts it back at the head and gives -1.
int take_back(line& l, std::unique_ptr<call> c);
// Ends the active call (media, references, the call itself) without a request.
void drop_active(line& l);
// The end time of the active call, then the idle and pending displays and its call record in the
// order each dialect wants them.
void hang_up_texts(line& l);
// The same texts without the end time: idle, pending displays and the call record.
void call_end_texts(line& l);
// A line back at rest: no timer of the call that was, no transfer mode, no second call.
void settle(line& l);
// Hung up with calls on hold: the pending display has the port ring the user back for them,
// and those that nobody comes back for within the no-answer time are ended with BYE.
void recall_held_calls(line& l);

// A timer of the state being entered: line::arm_state_timer for int Fn(line*).
template <auto Fn>
void arm_state_timer(line& l, std::chrono::milliseconds delay) {
  l.arm_state_timer(&ktimer_call<Fn, line>, delay);
}

// Call-end timer of 30 s and the other one-shot timers of a line.
void arm_call_end(line& l, std::chrono::milliseconds delay = call_end_delay);
void stop_ringing_timers(line& l);
void stop_call_timers(line& l);

}  // namespace steps

// One-shot line timers: each raises one event.
int line_incoming_call_noresponse_timeout(line* l);
int line_incoming_call_noanswer_forward(line* l);
int lne_caller_drop_call_timer(line* l);
int lne_indication_tone_timer(line* l);
int dispatching_holding(line* l);
int held_call_recall_timeout(line* l);

}  // namespace sipua
