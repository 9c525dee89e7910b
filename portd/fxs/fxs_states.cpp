// The telephone port's state tables and their handlers.
#include "portd/fxs/fxs_states.h"

#include <optional>
#include <string>
#include <vector>

#include "framework/log.h"
#include "platform/dsp_requests.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "portd/bypass/bypass.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/dialing/dialplan.h"
#include "portd/dsp/dsp_audio.h"
#include "portd/dsp/led.h"
#include "portd/dsp/prompt.h"
#include "portd/fxs/fxs_channel.h"
#include "portd/fxs/fxs_texts.h"
#include "portd/starcodes/star_codes.h"

namespace portd {

using framework::log_message;
namespace tone = platform::tone;

namespace {

constexpr std::chrono::milliseconds flash_gap{10};  // between "hd" and "hf"
constexpr std::chrono::milliseconds confirmation_length{500};
constexpr std::string_view reconnect_text = "PICK UP TO RECONNECT";

// ---- small steps shared by the handlers

void ring(fxs_channel& channel, int pattern) { channel.dsp_audio.gen_ring(pattern); }
void set_line(fxs_channel& channel, int state) { channel.dsp_audio.qvdsp_loopstat_set(state); }
void stop_prompt(fxs_channel& channel) { channel.dsp_audio.dsp_stop_music(); }
void led_event(fxs_channel& channel, std::string_view event) {
  if (channel.led) channel.led->emit_event(event);
}
void send(fxs_channel& channel, std::string_view text) { unix_write(channel, text); }

// Re-enters the current state, keeping the digits, with the inter-digit time-out.
void wait_for_digit(fxs_channel& channel) {
  channel.load_state(channel.state_name, channel.state, channel.autodial_time, false);
}

void stop_sas(fxs_channel& channel) { destroy_indicate(std::move(channel.sas)); }
void restart_sas(fxs_channel& channel) {
  stop_sas(channel);
  channel.sas = create_sas_indicate(channel);
}

// The key of a key event; nullopt for an event without one.
std::optional<char> key_of(std::string_view arg) {
  if (arg.empty()) return std::nullopt;
  return arg.front();
}

void collect(fxs_channel& channel, char key) {
  if (channel.input.size() < dial_text_max) channel.input.push_back(key);
}

// The common start of every key handler: silence, and the star-code input's first look.
bool key_taken(fxs_channel& channel, char key) {
  DEBUG_LOG(log_message, "fxs%d:<key>", channel.id);  // the number is logged when it goes out
  play_tone(channel, tone::off);
  stop_prompt(channel);
  return star_cmd_key_press(channel, key) >= 0;
}

// A key dialled: it joins the input unless a star code took it. false when there is no more to do.
bool dialled(fxs_channel& channel, std::string_view arg) {
  const auto key = key_of(arg);
  if (!key || key_taken(channel, *key)) return false;
  collect(channel, *key);
  return true;
}

// ---- handlers. Each takes (channel, event, argument) and tells one short story.

using handler_args = std::string_view;

int dial_out_and_wait(fxs_channel& channel);

// Idle

int handle_idle_hook_up(fxs_channel& channel, handler_args, handler_args) {
  const int registered = hook_up(channel);
  if (df_pstn(channel)) {
    play_tone(channel, tone::off);
    channel.pstn_call = true;
    if (make_pstn_call(channel)) return 0;
    // Without a PSTN line to switch to, the default route falls back to VoIP.
    channel.pstn_call = false;
  }
  if (registered != 0) return 0;
  if (const auto number = hot_line_enable(channel)) {
    send(channel, *number);
    enter(channel, fxs_state::calling, fxs_voip_calling_state);
    return 0;
  }
  enter(channel, fxs_state::dial, fxs_dial_state);
  pstn_hook_opt(channel, "PSTNOffHook");
  return 0;
}

int handle_idle_ring(fxs_channel& channel, handler_args, handler_args) {
  pstn_hook_opt(channel, "PSTNOffHook");
  ring(channel, ring_on);
  enter(channel, fxs_state::incoming, fxs_voip_incoming_call_state);
  return 0;
}

int handle_call_gone(fxs_channel& channel, handler_args, handler_args) {
  ring(channel, ring_off);
  stop_ring_and_cid(channel.cid);
  set_line(channel, line_state::standby);
  fxs_load_idle_state(channel);
  return 0;
}

// "SCRI" names a waiting or held call; without a text the indication ends.
int handle_idle_scri(fxs_channel& channel, handler_args, handler_args arg) {
  const std::string_view text = chop(arg);
  if (text.empty()) {
    ring(channel, ring_off);
    set_line(channel, line_state::standby);
    fxs_load_idle_state(channel);
    return 0;
  }
  // A held call that its peer took back is reconnected by lifting the handset alone; a flash
  // after it would hold that call again.
  channel.reconnect_on_lift = text.starts_with(reconnect_text);
  enter(channel, fxs_state::pending, fxs_voip_pending_call_state, pending_ring_timeout);
  return 0;
}

int handle_stop_sound(fxs_channel& channel, handler_args, handler_args) {
  play_tone(channel, tone::off);
  stop_prompt(channel);
  return 0;
}

int handle_stop_sound_and_ring(fxs_channel& channel, handler_args, handler_args) {
  handle_stop_sound(channel, {}, {});
  stop_ring_and_cid(channel.cid);
  return 0;
}

int handle_ci(fxs_channel& channel, handler_args event, handler_args arg) {
  return handle_ci_info(channel, event, arg);
}

// Dialling

int handle_dial_digit(fxs_channel& channel, handler_args, handler_args arg) {
  if (!dialled(channel, arg)) return 0;
  if (match_dial_rule(channel, channel.input, false) == match_incomplete) {
    wait_for_digit(channel);
    return 0;
  }
  DEBUG_LOG(log_message, "dial out: %s", channel.input.c_str());
  return dial_out_and_wait(channel);
}

int handle_dial_star(fxs_channel& channel, handler_args, handler_args arg) {
  if (!dialled(channel, arg)) return 0;
  wait_for_digit(channel);
  return 0;
}

int handle_dial_pound(fxs_channel& channel, handler_args, handler_args arg) {
  if (!dialled(channel, arg)) return 0;
  if (pound_key_as_digit()) {
    wait_for_digit(channel);
    return 0;
  }
  return dial_out_and_wait(channel);
}

int dial_out_and_wait(fxs_channel& channel) {
  if (fxs_dial_out(channel, channel.input) >= 0)
    enter(channel, fxs_state::calling, fxs_voip_calling_state);
  else
    enter(channel, fxs_state::call_end, fxs_voip_call_end_state);
  return 0;
}

int handle_dial_timeout(fxs_channel& channel, handler_args, handler_args) {
  return dial_out_and_wait(channel);
}

int handle_dial_again(fxs_channel& channel, handler_args, handler_args) {
  channel.dial_number.clear();
  enter(channel, fxs_state::dial, fxs_dial_state);
  return 0;
}

int handle_dial_tone(fxs_channel& channel, handler_args, handler_args) {
  play_tone(channel, tone::off);
  play_tone(channel, tone::dial);
  channel.load_state(channel.state_name, channel.state, dial_tone_timeout, true,
                     dial_tone_timeout_event);
  return 0;
}

int handle_ringback(fxs_channel& channel, handler_args, handler_args) {
  play_tone(channel, tone::off);
  play_tone(channel, tone::ringback);
  return 0;
}

// Two minutes of dial tone and nothing dialled: the line gives up.
int handle_dial_tone_expired(fxs_channel& channel, handler_args, handler_args) {
  stop_prompt(channel);
  play_tone(channel, tone::off);
  send(channel, "hu");
  return 0;
}

int handle_waiting_call_beep(fxs_channel& channel, handler_args, handler_args arg) {
  if (chop(arg).empty())
    stop_sas(channel);
  else
    restart_sas(channel);
  return 0;
}

int handle_caller_waiting(fxs_channel& channel, handler_args, handler_args) {
  restart_sas(channel);
  return 0;
}

int handle_hook_down(fxs_channel& channel, handler_args, handler_args) {
  fxs_channel_hook_down(channel);
  return 0;
}

// In a call

int handle_call_key(fxs_channel& channel, handler_args, handler_args arg) {
  const auto key = key_of(arg);
  if (!key) return 0;
  play_tone(channel, tone::off);
  if (star_cmd_key_press(channel, *key) >= 0) return 0;
  if (inband_dtmf() && !channel.out_of_band_dtmf) return 0;  // the key travels in the voice
  send(channel, std::string_view(&*key, 1));
  return 0;
}

int handle_call_hook_down(fxs_channel& channel, handler_args, handler_args) {
  if (func_disable("CALL_HOLD") || channel.h323) {
    fxs_channel_hook_down(channel);
    return 0;
  }
  enter(channel, fxs_state::flash, fxs_voip_flashing_state, flash_timeout);
  return 0;
}

// The handset came back: to sipua a flash is "hd" and, a moment later, "hf".
void lift_back(fxs_channel& channel, bool flash) {
  led_event(channel, "HookUp");
  ring(channel, ring_off);
  set_line(channel, line_state::normal);
  send(channel, "hd");
  if (flash) {
    pause_for(flash_gap);
    send(channel, "hf");
  }
  enter(channel, fxs_state::calling, fxs_voip_calling_state);
}

int send_flash(fxs_channel& channel, handler_args, handler_args) {
  lift_back(channel, true);
  return 0;
}

int handle_call_end(fxs_channel& channel, handler_args, handler_args) {
  stop_sas(channel);
  stop_prompt(channel);
  play_tone(channel, tone::off);
  play_tone(channel, tone::busy);
  enter(channel, fxs_state::call_end, fxs_voip_call_end_state);
  return 0;
}

int handle_busy(fxs_channel& channel, handler_args, handler_args) {
  play_tone(channel, tone::off);
  play_tone(channel, tone::busy);
  enter(channel, fxs_state::call_end, fxs_voip_call_end_state);
  return 0;
}

int handle_music_info(fxs_channel& channel, handler_args, handler_args) {
  play_tone(channel, tone::off);
  stop_prompt(channel);
  const std::string path = "/usr/au/music";
  std::vector<std::uint8_t> music;
  if (load_file(path, music, {}) < 0) {
    DEBUG_LOG(log_message, "load file %s failed!", path.c_str());
    return 0;
  }
  channel.dsp_audio.dsp_play_music(std::move(music), 1);
  return 0;
}

int handle_connected_event(fxs_channel& channel, handler_args, handler_args) {
  handle_connected_info(channel);
  return 0;
}

int handle_second_dial(fxs_channel& channel, handler_args, handler_args) {
  channel.dial_number.clear();
  enter(channel, fxs_state::dial_in_calling, fxs_voip_dial_in_calling_state);
  return 0;
}

// Hold and transfer are sipua's: the port only looks at whether they are switched on.
int handle_hold_code(fxs_channel&, handler_args, handler_args) {
  platform::getsyscfg("CALL_HOLD");
  return 0;
}
int handle_transfer_code(fxs_channel&, handler_args, handler_args) {
  platform::getsyscfg("CALL_TRANSFER");
  return 0;
}

int handle_pstn_in_call(fxs_channel& channel, handler_args, handler_args) {
  if (!channel.sas) channel.sas = create_sas_indicate(channel);
  return 0;
}
int handle_pstn_release(fxs_channel& channel, handler_args, handler_args) {
  stop_sas(channel);
  return 0;
}

// Dialling a second call

int handle_second_digit(fxs_channel& channel, handler_args, handler_args arg) {
  if (!dialled(channel, arg)) return 0;
  wait_for_digit(channel);
  return 0;
}

int dial_second_call(fxs_channel& channel) {
  fxs_dial_out(channel, channel.input);  // a refusal has sounded; the first call goes on
  enter(channel, fxs_state::calling, fxs_voip_calling_state);
  return 0;
}

int handle_second_pound(fxs_channel& channel, handler_args, handler_args arg) {
  if (!dialled(channel, arg)) return 0;
  if (pound_key_as_digit()) {
    wait_for_digit(channel);
    return 0;
  }
  return dial_second_call(channel);
}

int handle_second_timeout(fxs_channel& channel, handler_args, handler_args) {
  return dial_second_call(channel);
}

int handle_call_state(fxs_channel& channel, handler_args, handler_args) {
  enter(channel, fxs_state::calling, fxs_voip_calling_state);
  return 0;
}

// Ringing and a waiting call

int handle_answer(fxs_channel& channel, handler_args, handler_args) {
  if (hook_up(channel) == 0) enter(channel, fxs_state::calling, fxs_voip_calling_state);
  return 0;
}

int handle_pending_ring(fxs_channel& channel, handler_args, handler_args) {
  ring(channel, ring_on);
  return 0;
}

int handle_pending_answer(fxs_channel& channel, handler_args, handler_args) {
  // A caller identity may still be on its way: its ring must not follow the lifted handset.
  stop_ring_and_cid(channel.cid);
  lift_back(channel, !channel.reconnect_on_lift);
  return 0;
}

// Not registered, and after a call

int handle_error_key(fxs_channel& channel, handler_args, handler_args arg) {
  const auto key = key_of(arg);
  if (!key || key_taken(channel, *key)) return 0;
  enter(channel, fxs_state::error, fxs_voip_err_state);
  return 0;
}

int handle_call_end_idle(fxs_channel& channel, handler_args, handler_args) {
  play_tone(channel, tone::off);
  return 0;
}

// The disabled port

int handle_disabled_hook_up(fxs_channel& channel, handler_args, handler_args) {
  ring(channel, ring_off);
  channel.clear_dial_plan();
  set_line(channel, line_state::normal);
  play_tone(channel, tone::disabled);
  enter(channel, fxs_state::disabled, fxs_disable_state);
  return 0;
}

int handle_disabled_hook_down(fxs_channel& channel, handler_args, handler_args) {
  play_tone(channel, tone::off);
  set_line(channel, line_state::standby);
  enter(channel, fxs_state::disabled, fxs_disable_state);
  return 0;
}

int handle_disabled_key(fxs_channel& channel, handler_args, handler_args arg) {
  const auto key = key_of(arg);
  if (!key || key_taken(channel, *key)) return 0;
  enter(channel, fxs_state::disabled, fxs_disable_state);
  return 0;
}

int fxs_disable_input(fxs_channel& channel, handler_args, handler_args arg) {
  if (const auto key = key_of(arg)) collect(channel, *key);
  return 0;
}

// The pound key ends the forward number: the port is disabled and calls go to the PSTN line.
int fxs_disable_set(fxs_channel& channel, handler_args, handler_args) {
  if (portd_channel* line = get_pstn_line(channel)) line->emit_event("FXSDisable");
  if (!channel.input.empty()) {
    const std::string key = "L" + std::to_string(channel.id + 1) + "_FW_NUM_TO_PSTN";
    platform::setsyscfg(key, channel.input);
    DEBUG_LOG(log_message, "%s=%s", key.c_str(), channel.input.c_str());
  }
  platform::setsyscfg("L" + std::to_string(channel.id + 1) + "_DISABLE", "1");
  platform::syscfg_save();
  channel.disabled = true;
  confirmation_beep(channel);
  enter(channel, fxs_state::fxs_disabled, fxs_disable_state);
  return 0;
}

// Without PSTN bypass the code has nothing to do: it is not taken, so its keys are dialled.
int handle_switch_to_pstn(fxs_channel& channel, handler_args, handler_args) {
  return make_pstn_call(channel) ? 0 : -1;
}

// ---- the tables

constexpr portd_state_entry idle_rows[] = {
    {"HookUp", fxs<handle_idle_hook_up>},    {"ZELINFO_RG", fxs<handle_idle_ring>},
    {"ZELINFO_SCRI", fxs<handle_idle_scri>}, {"ZELINFO_IDLE", fxs<handle_call_gone>},
    {"ZELINFO_CI", fxs<handle_ci>},          {"ZELINFO_SS", fxs<handle_stop_sound_and_ring>},
    {"PSTNInCall", fxs<handle_pstn_call>},   {"LoopTest", fxs<loop_test>},
};

constexpr portd_state_entry dial_rows[] = {
    {"DTMFKeyPress", fxs<handle_dial_digit>},
    {"StarKeyPress", fxs<handle_dial_star>},
    {"PoundKeyPress", fxs<handle_dial_pound>},
    {"OnTimedOut", fxs<handle_dial_timeout>},
    {"HookDown", fxs<handle_hook_down>},
    {"ZELINFO_CI", fxs<handle_caller_waiting>},
    {"ZELINFO_SCRI", fxs<handle_waiting_call_beep>},
    {"ZELINFO_DL_TONE", fxs<handle_dial_tone>},
    {"ZELINFO_WT_TONE", fxs<handle_ringback>},
    {"ZELINFO_DIAL", fxs<handle_dial_again>},
    {"OnHookErr", fxs<handle_dial_tone_expired>},
    // The star codes.
    {"SCMD_GET_NW_IP_CN", fxs<fxs_get_nw_ip_addr_cn>},
    {"SCMD_GET_NW_IP_EN", fxs<fxs_get_nw_ip_addr_en>},
    {"SCMD_GET_PC_IP_EN", fxs<fxs_get_pc_ip_addr_en>},
    {"SCMD_GET_NW_IP", fxs<fxs_get_nw_ip_addr>},
    {"SCMD_GET_PC_IP", fxs<fxs_get_pc_ip_addr>},
    {"SCMD_SET_NW_IP", fxs<fxs_set_nw_ip_addr>},
    {"SCMD_SET_PC_IP", fxs<fxs_set_pc_ip_addr>},
    {"SCMD_RESET_NCFG", fxs<reset_netcfg>},
    {"SCMD_RESET_SYSCFG", fxs<reset_syscfg>},
    {"SCMD_SET_NW_NETMASK", fxs<fxs_set_nw_netmask>},
    {"SCMD_SET_GW", fxs<fxs_set_gw>},
    {"SCMD_SET_NW_DHCP_MODE", fxs<fxs_set_nw_dhcp_mode>},
    {"SCMD_EXEC_CMD_W", fxs<exec_cmd_web>},
    {"SCMD_EXEC_CMD_T", fxs<exec_cmd_telnet>},
    {"SCMD_SWToPSTN", fxs<handle_switch_to_pstn>},
    {"SCMD_FXS_ENABLE", fxs<fxs_enable>},
    {"SCMD_FXS_DISABLE", fxs<fxs_disable>},
};

constexpr portd_state_entry calling_rows[] = {
    {"DTMFKeyPress", fxs<handle_call_key>},          {"StarKeyPress", fxs<handle_call_key>},
    {"PoundKeyPress", fxs<handle_call_key>},         {"HookDown", fxs<handle_call_hook_down>},
    {"ZELINFO_SCRI", fxs<handle_waiting_call_beep>}, {"ZELINFO_IDLE", fxs<handle_call_end>},
    {"ZELINFO_BZ_TONE", fxs<handle_busy>},           {"ZELINFO_DL_TONE", fxs<handle_dial_tone>},
    {"ZELINFO_WT_TONE", fxs<handle_ringback>},       {"ZELINFO_MUSIC", fxs<handle_music_info>},
    {"ZELINFO_SS", fxs<handle_stop_sound>},          {"ZELINFO_CNT", fxs<handle_connected_event>},
    {"ZELINFO_DIAL", fxs<handle_second_dial>},       {"SCMD_HOLD", fxs<handle_hold_code>},
    {"SCMD_TRANSFER", fxs<handle_transfer_code>},    {"PSTNInCall", fxs<handle_pstn_in_call>},
    {"PSTNReleaseCall", fxs<handle_pstn_release>},
};

constexpr portd_state_entry dial_in_calling_rows[] = {
    {"DTMFKeyPress", fxs<handle_second_digit>},  {"StarKeyPress", fxs<handle_second_digit>},
    {"PoundKeyPress", fxs<handle_second_pound>}, {"OnTimedOut", fxs<handle_second_timeout>},
    {"HookDown", fxs<handle_call_hook_down>},    {"ZELINFO_CSTATE", fxs<handle_call_state>},
    {"ZELINFO_IDLE", fxs<handle_call_end>},      {"ZELINFO_BZ_TONE", fxs<handle_busy>},
    {"ZELINFO_DL_TONE", fxs<handle_dial_tone>},  {"ZELINFO_WT_TONE", fxs<handle_ringback>},
    {"ZELINFO_SS", fxs<handle_stop_sound>},      {"SCMD_TRANSFER", fxs<handle_transfer_code>},
};

constexpr portd_state_entry flashing_rows[] = {
    {"OnTimedOut", fxs<handle_hook_down>},  // on hook for over a second: not a flash
    {"HookUp", fxs<send_flash>},
};

constexpr portd_state_entry incoming_rows[] = {
    {"HookUp", fxs<handle_answer>},
    {"ZELINFO_IDLE", fxs<handle_call_gone>},
    {"ZELINFO_SS", fxs<handle_stop_sound_and_ring>},
    {"ZELINFO_SCRI", fxs<handle_idle_scri>},
    {"ZELINFO_CI", fxs<handle_ci>},
};

constexpr portd_state_entry pending_rows[] = {
    {"OnTimedOut", fxs<handle_pending_ring>}, {"HookUp", fxs<handle_pending_answer>},
    {"ZELINFO_IDLE", fxs<handle_call_gone>},  {"ZELINFO_SS", fxs<handle_stop_sound_and_ring>},
    {"ZELINFO_SCRI", fxs<handle_idle_scri>},  {"ZELINFO_CI", fxs<handle_ci>},
};

constexpr portd_state_entry error_rows[] = {
    {"HookDown", fxs<handle_hook_down>},
    {"DTMFKeyPress", fxs<handle_error_key>},
    {"StarKeyPress", fxs<handle_error_key>},
    {"PoundKeyPress", fxs<handle_error_key>},
    // The star codes.
    {"SCMD_GET_NW_IP_CN", fxs<fxs_get_nw_ip_addr_cn>},
    {"SCMD_GET_NW_IP_EN", fxs<fxs_get_nw_ip_addr_en>},
    {"SCMD_GET_PC_IP_EN", fxs<fxs_get_pc_ip_addr_en>},
    {"SCMD_GET_NW_IP", fxs<fxs_get_nw_ip_addr>},
    {"SCMD_GET_PC_IP", fxs<fxs_get_pc_ip_addr>},
    {"SCMD_SET_NW_IP", fxs<fxs_set_nw_ip_addr>},
    {"SCMD_SET_PC_IP", fxs<fxs_set_pc_ip_addr>},
    {"SCMD_RESET_NCFG", fxs<reset_netcfg>},
    {"SCMD_RESET_SYSCFG", fxs<reset_syscfg>},
    {"SCMD_SET_NW_NETMASK", fxs<fxs_set_nw_netmask>},
    {"SCMD_SET_GW", fxs<fxs_set_gw>},
    {"SCMD_SET_NW_DHCP_MODE", fxs<fxs_set_nw_dhcp_mode>},
    {"SCMD_EXEC_CMD_W", fxs<exec_cmd_web>},
    {"SCMD_EXEC_CMD_T", fxs<exec_cmd_telnet>},
    {"SCMD_SWToPSTN", fxs<handle_switch_to_pstn>},
    {"SCMD_FXS_ENABLE", fxs<fxs_enable>},
    {"SCMD_FXS_DISABLE", fxs<fxs_disable>},
};

constexpr portd_state_entry call_end_rows[] = {
    {"HookDown", fxs<handle_hook_down>},
    {"ZELINFO_DIAL", fxs<handle_dial_again>},
    {"ZELINFO_IDLE", fxs<handle_call_end_idle>},
};

constexpr portd_state_entry disable_rows[] = {
    {"HookUp", fxs<handle_disabled_hook_up>},    {"HookDown", fxs<handle_disabled_hook_down>},
    {"DTMFKeyPress", fxs<handle_disabled_key>},  {"StarKeyPress", fxs<handle_disabled_key>},
    {"PoundKeyPress", fxs<handle_disabled_key>}, {"SCMD_FXS_ENABLE", fxs<fxs_enable>},
};

constexpr portd_state_entry disabling_rows[] = {
    {"HookDown", fxs<handle_hook_down>},
    {"DTMFKeyPress", fxs<fxs_disable_input>},
    {"PoundKeyPress", fxs<fxs_disable_set>},
};

}  // namespace

const portd_state_table fxs_idle_state = idle_rows;
const portd_state_table fxs_dial_state = dial_rows;
const portd_state_table fxs_voip_calling_state = calling_rows;
const portd_state_table fxs_voip_dial_in_calling_state = dial_in_calling_rows;
const portd_state_table fxs_voip_flashing_state = flashing_rows;
const portd_state_table fxs_voip_incoming_call_state = incoming_rows;
const portd_state_table fxs_voip_pending_call_state = pending_rows;
const portd_state_table fxs_voip_err_state = error_rows;
const portd_state_table fxs_voip_call_end_state = call_end_rows;
const portd_state_table fxs_disable_state = disable_rows;
const portd_state_table disabling_fxs_state = disabling_rows;

// ---- the common steps

void play_tone(fxs_channel& channel, std::uint32_t word) { channel.dsp_audio.gen_tone(word); }

void enter(fxs_channel& channel, const char* name, portd_state_table table, std::int32_t timeout) {
  channel.load_state(name, table, timeout, true);
}

int hook_up(fxs_channel& channel) {
  DEBUG_LOG(log_message, "fxs%d :hook up event received!", channel.id);
  set_autodial_time(channel);
  channel.clear_dial_plan();
  ring(channel, ring_off);
  set_line(channel, line_state::normal);
  led_event(channel, "HookUp");
  stop_ring_and_cid(channel.cid);
  if (channel.login) {
    send(channel, "hd");
    return 0;
  }
  if (syscfg_is("NETDOWN_LIVE_LINE", "1")) {
    play_tone(channel, tone::off);
    channel.pstn_call = false;
    make_pstn_call2(channel);
    return -1;
  }
  play_tone(channel, tone::no_service);
  enter(channel, fxs_state::error, fxs_voip_err_state);
  return -1;
}

void confirmation_beep(fxs_channel& channel) {
  auto& audio = channel.dsp_audio;
  audio.gen_tone_2(tone::off);
  audio.gen_tone_2(tone::beep);
  pause_for(confirmation_length);
  audio.gen_tone_2(tone::off);
}

void fxs_load_idle_state(fxs_channel& channel) {
  pstn_hook_opt(channel, "PSTNOnHook");
  channel.clear_dial_plan();
  set_line(channel, line_state::standby);
  enter(channel, fxs_state::idle, fxs_idle_state);
  channel.star.code.clear();
  channel.dial_number.clear();
  if (channel.disabled) send(channel, "hd");  // sipua sees a busy line, so no call comes in
}

void fxs_channel_hook_down(fxs_channel& channel) {
  DEBUG_LOG(log_message, "fxs%d: Really hookflash down", channel.id);
  send(channel, "hu");
  led_event(channel, "HookDown");
  stop_prompt(channel);
  play_tone(channel, tone::off);
  channel.pstn_call = false;
  stop_sas(channel);
  set_line(channel, line_state::standby);
  fxs_load_idle_state(channel);
}

int handle_ci_info(fxs_channel& channel, std::string_view, std::string_view arg) {
  channel.cid_time.clear();
  channel.cid_number.clear();
  channel.cid_name.clear();
  const caller_id who = parse_cid(arg.empty() ? arg : arg.substr(1));
  channel.cid_number = who.number;
  channel.cid_name = who.name;
  channel.cid_time = gettime(0);
  DEBUG_LOG(log_message, "Generating CID num=%s name=%s time=%s", channel.cid_number.c_str(),
            channel.cid_name.c_str(), channel.cid_time.c_str());
  gen_cid(channel);
  return 0;
}

void pstn_hook_opt(fxs_channel& channel, std::string_view event) {
  if (!pstn_bypass()) return;
  if (!fxs_setting_is(get_syscfg("L%d_PSTN_WAITING", channel.id + 1), "0")) return;
  if (portd_channel* line = get_pstn_line(channel)) line->emit_event(event);
}

int fxs_enable(fxs_channel& channel, std::string_view, std::string_view) {
  if (syscfg_is("TRUE_PSTN", "1") || !pstn_bypass()) return -1;  // nothing to do: not taken
  if (portd_channel* line = get_pstn_line(channel)) line->emit_event("FXSEnable");
  platform::setsyscfg("L" + std::to_string(channel.id + 1) + "_DISABLE", "0");
  platform::syscfg_save();
  channel.disabled = false;
  confirmation_beep(channel);
  enter(channel, fxs_state::voip_dial, fxs_dial_state);
  return 0;
}

int fxs_disable(fxs_channel& channel, std::string_view, std::string_view) {
  if (syscfg_is("TRUE_PSTN", "1") || !pstn_bypass()) return -1;  // nothing to do: not taken
  enter(channel, fxs_state::disabling, disabling_fxs_state);
  return 0;
}

}  // namespace portd
