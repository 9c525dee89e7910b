// The GSM port's state machine: it joins a GSM call and a VoIP call of sipua's line, in both
// directions, with the checks of who may cross, two-stage dialling and the ending of both legs
// together.
#pragma once

#include "portd/core/state_machine.h"

namespace portd {

struct fxo_channel;

namespace fxo_state {
inline constexpr const char* idle = "FXO IDLE STATE";
inline constexpr const char* waiting_answer = "FXO WAITING ANSWER STATE";
inline constexpr const char* prepare_outgoing = "PREPARE OUTGOING CALL STATE";
inline constexpr const char* voip_auth = "VOIP AUTH STATE";
inline constexpr const char* user_dialing = "FXO USER DIALING STATE";
inline constexpr const char* calling = "FXO CALLING STATE";
inline constexpr const char* dial = "FXO DIAL STATE";
inline constexpr const char* pstn_auth = "PSTN AUTH STATE";
inline constexpr const char* star_cmd = "STAR CMD STATE";
inline constexpr const char* reject = "REJECT GSM INCOMING STATE";
inline constexpr const char* login_fail = "FXO LOGIN FAIL STATE";
}  // namespace fxo_state

extern const portd_state_table fxo_idle_state;
extern const portd_state_table fxo_waiting_answer_state;
extern const portd_state_table fxo_prepare_outgoing_state;
extern const portd_state_table fxo_voip_auth_state;
extern const portd_state_table voip_user_dialing_state;
extern const portd_state_table voip_user_dialing2_state;
extern const portd_state_table fxo_calling_state;
extern const portd_state_table fxo_dial_state;
extern const portd_state_table fxo_dial2_state;
extern const portd_state_table fxo_pstn_auth_state;
extern const portd_state_table fxo_star_cmd_state;
extern const portd_state_table fxo_reject_state;
extern const portd_state_table fxo_login_fail_state;

// Enters "FXO IDLE STATE" and forgets everything of the call that ended.
void fxo_load_idle(fxo_channel& channel, std::int32_t timeout = no_timeout,
                   std::string_view event = {});
// 0 when a SIP endpoint waits for the GSM network's alerting before it sends "hd" ("SIP_183").
int have_183();

}  // namespace portd
