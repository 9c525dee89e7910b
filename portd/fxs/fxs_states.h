// The telephone port's behaviour as state tables: events from the handset ("HookUp", keys), from
// sipua's port texts ("ZELINFO_..."), from star codes ("SCMD_...") and from time-outs.
#pragma once

#include <cstdint>
#include <string_view>

#include "portd/core/state_machine.h"

namespace portd {

struct fxs_channel;

// Lets a table row name a handler of the telephone port: {"HookUp", fxs<handle_idle_hook_up>}.
template <int (*handler)(fxs_channel&, std::string_view, std::string_view)>
constexpr portd_state_handler fxs = on<fxs_channel, handler>;

// State names as the log shows them. One table may be entered under several names.
namespace fxs_state {
inline constexpr const char* idle = "IDLE";
inline constexpr const char* dial = "DIAL";
inline constexpr const char* voip_dial = "VOIP DIAL STATE";
inline constexpr const char* calling = "IN CALLING STATE";
inline constexpr const char* dial_in_calling = "VOIP DIAL IN CALLING STATE";
inline constexpr const char* flash = "VOIP FLASH";
inline constexpr const char* incoming = "VOIP INCOMING CALL STATE";
inline constexpr const char* pending = "VOIP HAS PENDING CALL STATE";
inline constexpr const char* error = "VOIP ERROR STATE";
inline constexpr const char* call_end = "VOIP CALL END STATE";
inline constexpr const char* disabled = "VOIP DISABLE STATE";
inline constexpr const char* fxs_disabled = "FXS DISABLE STATE";
inline constexpr const char* disabling = "DISABKE FXS";
}  // namespace fxs_state

// Time-outs of the states.
inline constexpr std::int32_t flash_timeout = 1;  // seconds on hook that still count as a flash
inline constexpr std::int32_t pending_ring_timeout = timeout_ms(500);
inline constexpr std::int32_t dial_tone_timeout = 120;  // seconds of dial tone without dialling
inline constexpr std::string_view dial_tone_timeout_event = "OnHookErr";

// The tables, for tests that check where a walk ends.
extern const portd_state_table fxs_idle_state;
extern const portd_state_table fxs_dial_state;
extern const portd_state_table fxs_voip_calling_state;
extern const portd_state_table fxs_voip_dial_in_calling_state;
extern const portd_state_table fxs_voip_flashing_state;
extern const portd_state_table fxs_voip_incoming_call_state;
extern const portd_state_table fxs_voip_pending_call_state;
extern const portd_state_table fxs_voip_err_state;
extern const portd_state_table fxs_voip_call_end_state;
extern const portd_state_table fxs_disable_state;
extern const portd_state_table disabling_fxs_state;

// The two steps that nearly every handler of the port takes, here and in the star codes and the
// PSTN states: a tone word to the DSP, and a state entered with the collected digits cleared.
void play_tone(fxs_channel& channel, std::uint32_t word);
void enter(fxs_channel& channel, const char* name, portd_state_table table,
           std::int32_t timeout = no_timeout);

// Steps that other parts of the port call.
void fxs_load_idle_state(fxs_channel& channel);
// Half a second of beep: the code or setting keyed in has been taken.
void confirmation_beep(fxs_channel& channel);
void fxs_channel_hook_down(fxs_channel& channel);
int hook_up(fxs_channel& channel);
int handle_ci_info(fxs_channel& channel, std::string_view event, std::string_view arg);
void pstn_hook_opt(fxs_channel& channel, std::string_view event);
int fxs_enable(fxs_channel& channel, std::string_view event, std::string_view arg);
int fxs_disable(fxs_channel& channel, std::string_view event, std::string_view arg);

// Switching the handset through to the port's PSTN line (portd/bypass): with no line to reach,
// the port plays the no-service tone and waits in the error state. true when the call went that
// way (the caller goes no further).
bool make_pstn_call(fxs_channel& channel);
bool make_pstn_call2(fxs_channel& channel);

}  // namespace portd
