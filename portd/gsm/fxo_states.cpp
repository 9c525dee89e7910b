// The GSM port's states and their handlers.
#include "portd/gsm/fxo_states.h"

#include <string>

#include "framework/log.h"
#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/dialing/dialplan.h"
#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/module.h"
#include "portd/gsm/replies.h"
#include "portd/sms/sim_exp.h"

namespace portd {

using framework::log_message;

namespace {

using ch = fxo_channel;
using sv = std::string_view;

constexpr std::uint32_t tone_stop = 0x80000000;
constexpr std::uint32_t tone_silence = 0;
constexpr std::uint32_t tone_password = platform::tone::network_dial;
constexpr std::uint32_t tone_voip_dial = platform::tone::network_dial_2;
constexpr std::size_t input_max = 127;

// Time-outs.
constexpr std::int32_t waiting_answer_s = 6;
constexpr std::int32_t waiting_after_password_s = 60;
constexpr std::int32_t first_key_s = 30;
constexpr std::int32_t second_dial_s = 15;
constexpr std::int32_t next_key_s = 5;
constexpr std::int32_t password_s = 15;
constexpr std::int32_t wrong_password_s = 2;
constexpr std::int32_t prepare_s = 2;
constexpr std::int32_t dial_tone_repeat_s = 2;
constexpr std::int32_t calling_after_pound_s = 60;
constexpr int prepare_tries = 3;
constexpr int dial_tone_repeats = 16;
constexpr int prompt_delay_ms = 1500;
constexpr int short_prompt_delay_ms = 500;
constexpr int cpas_delay_ms = 500;
const std::int32_t login_ivr_wait = timeout_ms(1500);
const std::int32_t login_fail_hold = timeout_ms(6000);  // the prompt's delay and its length
const std::int32_t reject_wait = timeout_ms(2100);
const std::int32_t busy_prompt_wait = timeout_ms(3500);
const std::int32_t voip_auth_tone_wait = timeout_ms(500);
const std::int32_t pstn_auth_prompt_wait = timeout_ms(1500);

// What a failed forward to VoIP does ("PSTN_FW_FAIL").
constexpr long fw_fail_reject = 0;
constexpr long fw_fail_prompt = 1;
constexpr long fw_fail_dial = 2;

void load(ch& c, const char* name, portd_state_table table, std::int32_t timeout, bool clear,
          sv event = {}) {
  c.load_state(name, table, timeout, clear, event);
}

void stop_tone(ch& c) { c.dsp_audio.gen_tone(tone_stop); }
void stop_sound(ch& c) {
  c.dsp_audio.gen_tone(tone_silence);
  c.dsp_audio.dsp_stop_music();
}
void append_key(ch& c, sv key) {
  if (c.input.size() < input_max) c.input.append(key.substr(0, 1));
}
void vaudio_detection(ch& c, int on) { c.dsp_audio.dtmf_decode_detect(c.dsp_audio.ctl_fd, on); }
void clear_entry(ch& c) {
  c.voip_password_entry = false;
  c.keys_from_text = false;
}

std::string pstn_plan(const ch& c, bool expand) {
  std::string map = get_pstn_dial_plan(c.id);
  return expand && use_load_digit_map() ? get_digit_map(map) : map;
}
std::string through_pstn_plan(ch& c, std::string number, bool expand) {
  c.clear_dial_plan();
  dial_plan_matching(number, pstn_plan(c, expand), "");
  c.clear_dial_plan();
  return number;
}

// The GSM call starts. The state comes first: a number the module refuses ends the call at
// once, and that end must find the call state.
void dial_gsm(ch& c, const std::string& number) {
  load(c, fxo_state::calling, fxo_calling_state, no_timeout, true);
  emit_event_to_gsm("GSMDial", number);
}

// The port gives the GSM call up: on hook, the module told, and nothing of the call kept.
void hang_up_gsm(ch& c) {
  fxo_hook_down(c);
  emit_event_to_gsm("GSMOutCall");
  fxo_load_idle(c);
}

// ---- common handlers

int fxo_drop_call(ch& c, sv, sv) {
  DEBUG_LOG(log_message, "state=%s", c.state_name ? c.state_name : "");
  c.voip_call = false;
  stop_tone(c);
  c.dsp_audio.dsp_stop_music();
  hang_up_gsm(c);
  return 0;
}

int fxo_hook_down_event(ch& c, sv, sv) {
  stop_tone(c);
  emit_event_to_gsm("GSMOutCall");
  fxo_hook_down(c);
  fxo_load_idle(c);
  return 0;
}

int fxo_stop_sound(ch& c, sv, sv) {
  stop_sound(c);
  return 0;
}
int fxo_ringback(ch& c, sv, sv) {
  c.dsp_audio.gen_tone(platform::tone::ringback);
  return 0;
}
int fxo_play_music(ch& c, sv, sv) {
  c.dsp_audio.ivr("/usr/au/music", 1, short_prompt_delay_ms);
  return 0;
}
int fxo_store_voip_cid(ch& c, sv, sv arg) {
  const auto open = arg.find('(');
  c.voip_caller = parse_cid(open == sv::npos ? arg : arg.substr(open + 1)).number;
  return 0;
}
int fxo_reject_timeout(ch& c, sv, sv) {
  emit_event_to_gsm("GSMOutCall");
  fxo_load_idle(c);
  return 0;
}

// ---- a call from the GSM network

int fxo_reject_gsm_call(ch& c) {
  fxo_hook_down(c);
  emit_event_to_gsm("GSMReject");
  load(c, fxo_state::reject, fxo_reject_state, reject_wait, true);
  return 0;
}

// The GSM call is taken for the caller to key something in.
int answer_for_keys(ch& c, const char* name, portd_state_table table, std::int32_t timeout) {
  fxo_hook_up(c, hook_up_dialling);
  emit_event_to_gsm("GSMAnswer");
  load(c, name, table, timeout, true);
  return 0;
}

int fxo_answer_for_dial(ch& c, sv, sv) {
  return answer_for_keys(c, fxo_state::dial, fxo_dial_state, first_key_s);
}

int fxo_answer_for_pstn_auth(ch& c) {
  return answer_for_keys(c, fxo_state::pstn_auth, fxo_pstn_auth_state, password_s);
}

int forward_or_dial(ch& c, std::int32_t wait) {
  if (fxo_mode_predefined_dial(c) == 1) {
    load(c, fxo_state::waiting_answer, fxo_waiting_answer_state, wait, true);
    return 0;
  }
  return fxo_answer_for_dial(c, {}, {});
}

// Whether the GSM caller would be let through by the check of "L%d_FW2VOIP_AUTH_MODE": -1
// refused, 0 needs the password, 1 passes. A check that cannot be met refuses.
int gsm_caller_check(const ch& c, bool has_password) {
  const int mode = fw2voip_auth_mode(c);
  const bool trusted = pstn_trust_list_cmp(c) == 1;
  if (mode == auth_none) return 1;
  if (mode == auth_password) return has_password ? 0 : -1;
  if (mode == auth_trust_list) return trusted ? 1 : -1;
  if (mode == auth_password_or_list) return trusted ? 1 : has_password ? 0 : -1;
  return -1;
}

void log_refusal(const std::optional<std::string>& fault) {
  if (fault) DEBUG_LOG(log_message, "call refused: %s", fault->c_str());
}

int gsm_incoming_call(ch& c, sv, sv) {
  const auto password = pstn_auth_passwd();
  DEBUG_LOG(log_message, "GSM incoming call");
  if (!c.login) {
    fxo_hook_up(c, hook_up_dialling);
    stop_tone(c);
    emit_event_to_gsm("GSMAnswer");
    load(c, fxo_state::login_fail, fxo_login_fail_state, login_ivr_wait, true, "NOTLoginIVR");
    return 0;
  }
  c.clear_dial_plan();
  switch (gsm_caller_check(c, password.has_value())) {
    case -1:
      log_refusal(fw2voip_auth_fault(c));
      return fxo_reject_gsm_call(c);
    case 0:
      return fxo_answer_for_pstn_auth(c);
    default:
      return forward_or_dial(c, waiting_answer_s);
  }
}

// The line is not registered. The caller hears why; a caller whom a check would stop is then
// hung up, since without the check nothing would stand between the caller and two-stage
// dialling.
int fxo_not_logged_in_prompt(ch& c, sv, sv) {
  c.dsp_audio.ivr("/usr/au/login_fail", 0, prompt_delay_ms);
  if (gsm_caller_check(c, pstn_auth_passwd().has_value()) != 1) {
    load(c, fxo_state::login_fail, fxo_login_fail_state, login_fail_hold, true, "AuthFail");
    return 0;
  }
  load(c, fxo_state::dial, fxo_dial_state, first_key_s, true);
  return 0;
}

int fxo_voip_connected(ch& c, sv, sv) {
  stop_tone(c);
  fxo_hook_up(c, hook_up_send_hd);
  emit_event_to_gsm("GSMAnswer");
  load(c, fxo_state::calling, fxo_calling_state, no_timeout, true);
  return 0;
}

int fxo_forward_failed(ch& c) {
  unix_write(c, "hu");
  const auto mode = platform::getsyscfg("PSTN_FW_FAIL");
  const long value =
      mode ? setting_number("PSTN_FW_FAIL", *mode, fw_fail_reject, 10) : fw_fail_reject;
  if (value == fw_fail_reject) return fxo_reject_gsm_call(c);
  if (value == fw_fail_prompt) {
    fxo_hook_up(c, hook_up_quiet);
    emit_event_to_gsm("GSMAnswer");
    c.dsp_audio.ivr(c.vacant_number ? "/usr/au/not_found" : "/usr/au/busy", 0, prompt_delay_ms);
    fxo_load_idle(c, busy_prompt_wait, "HookDown");
    return 0;
  }
  if (value == fw_fail_dial) {
    fxo_answer_for_dial(c, {}, {});
    load(c, fxo_state::dial, fxo_dial2_state, second_dial_s, true);
  }
  return 0;
}

int fxo_waiting_busy(ch& c, sv, sv) {
  stop_tone(c);
  if (c.forwarding) return fxo_forward_failed(c);
  return fxo_reject_gsm_call(c);
}

int fxo_voip_busy(ch& c, sv, sv) {
  stop_tone(c);
  if (c.forwarding) return fxo_forward_failed(c);
  hang_up_gsm(c);
  return 0;
}

int fxo_waiting_ring(ch& c, sv, sv) {
  load(c, fxo_state::waiting_answer, fxo_waiting_answer_state, waiting_answer_s, true);
  return 0;
}

// ---- the GSM caller's password

int fxo_pstn_auth_prompt_delay(ch& c, sv, sv) {
  load(c, fxo_state::pstn_auth, fxo_pstn_auth_state, pstn_auth_prompt_wait, false, "PSTNAuth");
  return 0;
}

int fxo_pstn_auth_prompt(ch& c, sv, sv) {
  stop_tone(c);
  c.dsp_audio.ivr("/usr/au/passwd", 0, prompt_delay_ms);
  load(c, fxo_state::pstn_auth, fxo_pstn_auth_state, password_s, false);
  return 0;
}

int dtmf_key_press_in_pstn_auth(ch& c, sv, sv key) {
  stop_sound(c);
  if (!pstn_auth_passwd()) return 0;
  DEBUG_LOG(log_message, "key=*");  // a password is never logged
  append_key(c, key);
  load(c, fxo_state::pstn_auth, fxo_pstn_auth_state, password_s, false);
  return 0;
}

int pound_key_press_in_pstn_auth(ch& c, sv, sv) {
  stop_sound(c);
  const auto password = pstn_auth_passwd();
  if (!password) return 0;
  DEBUG_LOG(log_message, "key=#");
  if (c.input != *password) {
    c.dsp_audio.ivr("/usr/au/wrong_pw", 0, short_prompt_delay_ms);
    load(c, fxo_state::pstn_auth, fxo_pstn_auth_state, wrong_password_s, false, "AuthFail");
    return 0;
  }
  c.input.clear();
  if (fxo_mode_predefined_dial(c) == 1) {
    load(c, fxo_state::waiting_answer, fxo_waiting_answer_state, waiting_after_password_s, true);
    return 0;
  }
  if (ivr_enable())
    c.dsp_audio.ivr("/usr/au/enter", 0, short_prompt_delay_ms);
  else
    c.dsp_audio.gen_tone(platform::tone::dial);
  load(c, fxo_state::dial, fxo_dial_state, second_dial_s, true);
  return 0;
}

int fxo_pstn_auth_timeout(ch& c, sv, sv) {
  stop_sound(c);
  if (!c.input.empty()) return 0;
  stop_tone(c);
  hang_up_gsm(c);
  return 0;
}

// ---- two-stage dialling by the GSM caller

int fxo_dial_tone_prompt(ch& c, sv, sv) {
  if (ivr_enable())
    c.dsp_audio.ivr("/usr/au/enter", 0, prompt_delay_ms);
  else
    c.dsp_audio.gen_tone(platform::tone::dial);
  return 0;
}

int dtmf_key_press(ch& c, sv, sv key) {
  DEBUG_LOG(log_message, "key=<key>");
  stop_sound(c);
  append_key(c, key);
  if (match_dial_rule(c, c.input, true) == match_incomplete) {
    load(c, fxo_state::dial, fxo_dial_state, next_key_s, false);
    return 0;
  }
  DEBUG_LOG(log_message, "dial out: %s", c.input.c_str());
  if (fxo_dial_out(c, c.input) > 0)
    load(c, fxo_state::calling, fxo_calling_state, no_timeout, true);
  else
    load(c, fxo_state::star_cmd, fxo_star_cmd_state, no_timeout, true);
  return 0;
}

int fxo_star_key_in_dial(ch& c, sv, sv) {
  stop_sound(c);
  append_key(c, "*");
  load(c, fxo_state::dial, fxo_dial_state, next_key_s, false);
  return 0;
}

int fxo_pound_key_in_dial(ch& c, sv, sv) {
  stop_sound(c);
  append_key(c, "#");
  fxo_dial_out(c, c.input);
  load(c, fxo_state::calling, fxo_calling_state, calling_after_pound_s, true);
  return 0;
}

int fxo_dial_timeout(ch& c, sv, sv) {
  if (!c.input.empty()) {
    fxo_dial_out(c, c.input);
    load(c, fxo_state::calling, fxo_calling_state, no_timeout, true);
    return 0;
  }
  c.dsp_audio.gen_tone(tone_silence);
  hang_up_gsm(c);
  return 0;
}

// ---- a call from VoIP

int fxo_refuse_voip_call(ch& c) {
  unix_write(c, "hu");
  fxo_load_idle(c);
  return 0;
}

int fxo_voip_ringing(ch& c, sv, sv) {
  c.voip_call = true;
  sim_exp_voip_call(sim_exp_of(c));
  if (gsm_login > 0 && !sim_exp_spent(c)) {
    c.status_tries = 0;
    gsm_push_cmd3(atcmd::activity, cpas_delay_ms);
    load(c, fxo_state::prepare_outgoing, fxo_prepare_outgoing_state, prepare_s, true);
    return 0;
  }
  unix_write(c, "hu");
  emit_event_to_gsm("GSMOutCall");
  fxo_load_idle(c);
  return 0;
}

int fxo_gateway_forward(ch& c, sv event, sv number) {
  c.forward_number = std::string(number.substr(0, dial_text_max));
  return fxo_voip_ringing(c, event, number);
}

void voip_user_dials(ch& c, int f) {
  stop_tone(c);
  c.dsp_audio.gen_tone(tone_voip_dial);
  c.user_dialling = 1;
  vaudio_detection(c, 1);
  load(c, fxo_state::user_dialing, f == 0 ? voip_user_dialing_state : voip_user_dialing2_state,
       dial_tone_repeat_s, true, "DIAL_TONE");
}

int fxo_start_outgoing(ch& c) {
  const int f = have_183();
  fxo_hook_up(c, f);
  c.ringing = false;
  if (!c.pdial_number.empty()) {
    const std::string number = std::move(c.pdial_number);
    c.pdial_number.clear();
    dial_gsm(c, number);
    return 0;
  }
  if (!c.forward_number.empty()) {
    const std::string number = through_pstn_plan(c, c.forward_number, true);
    c.forward_number.clear();
    dial_gsm(c, number);
    return 0;
  }
  auto number = get_syscfg("L%d_T_FW_NUM_TO_PSTN", c.id + 1);
  if (!number || number->empty()) number = get_syscfg("L%d_FW_NUM_TO_PSTN", c.id + 1);
  if (number && !number->empty()) {
    platform::setsyscfg("L1_T_FW_NUM_TO_PSTN", "");  // the one-time number is used up
    dial_gsm(c, *number);
    return 0;
  }
  voip_user_dials(c, f);
  return 0;
}

int fxo_enter_voip_auth(ch& c) {
  c.voip_password_entry = true;
  c.keys_from_text = false;
  unix_write(c, "hd");
  load(c, fxo_state::voip_auth, fxo_voip_auth_state, voip_auth_tone_wait, true,
       "VoIPAuthToneStart");
  return 0;
}

int fxo_gsm_ready_for_outgoing(ch& c, sv, sv) {
  const auto password = voip_auth_passwd();
  c.status_tries = 0;
  if (disable_out() != 0) return fxo_refuse_voip_call(c);
  const bool trusted = voip_trust_list_cmp(c) == 1;
  switch (fw2pstn_auth_mode(c)) {
    case auth_none:
      return fxo_start_outgoing(c);
    case auth_trust_list:
      return trusted ? fxo_start_outgoing(c) : fxo_refuse_voip_call(c);
    case auth_password_or_list:
      if (trusted) return fxo_start_outgoing(c);
      [[fallthrough]];
    case auth_password:
      if (password) return fxo_enter_voip_auth(c);
      [[fallthrough]];
    default:
      log_refusal(fw2pstn_auth_fault(c));
      return fxo_refuse_voip_call(c);
  }
}

int fxo_retry_prepare_outgoing(ch& c, sv event, sv arg) {
  if (++c.status_tries < prepare_tries) {
    gsm_push_cmd3(atcmd::activity, cpas_delay_ms);
    load(c, fxo_state::prepare_outgoing, fxo_prepare_outgoing_state, prepare_s, true);
    return 0;
  }
  return fxo_drop_call(c, event, arg);
}

// ---- the VoIP caller's password

int fxo_voip_auth_tone_start(ch& c, sv, sv) {
  stop_tone(c);
  c.dsp_audio.gen_tone(tone_password);
  vaudio_detection(c, 1);
  load(c, fxo_state::voip_auth, fxo_voip_auth_state, password_s, true);
  return 0;
}

int fxo_voip_auth_tone_stop(ch& c, sv, sv) {
  stop_tone(c);
  vaudio_detection(c, 1);
  load(c, fxo_state::voip_auth, fxo_voip_auth_state, password_s, true);
  return 0;
}

// A password removed while the caller keys it leaves nothing to check against: the caller is
// refused, as one who came after the change would be.
int dtmf_key_press_in_voip_auth(ch& c, sv, sv key) {
  stop_tone(c);
  if (voip_auth_passwd()) {
    DEBUG_LOG(log_message, "key=*");  // a password is never logged
    append_key(c, key);
    load(c, fxo_state::voip_auth, fxo_voip_auth_state, password_s, false);
    return 0;
  }
  vaudio_detection(c, 0);
  clear_entry(c);
  log_refusal(fw2pstn_auth_fault(c));
  return fxo_refuse_voip_call(c);
}

int pound_key_press_in_voip_auth(ch& c, sv, sv) {
  stop_tone(c);
  const auto password = voip_auth_passwd();
  if (password) DEBUG_LOG(log_message, "key=#");
  vaudio_detection(c, 0);
  clear_entry(c);
  if (!password) log_refusal(fw2pstn_auth_fault(c));
  if (!password || c.input != *password) return fxo_refuse_voip_call(c);
  return fxo_start_outgoing(c);
}

int fxo_voip_auth_timeout(ch& c, sv, sv) {
  stop_tone(c);
  clear_entry(c);
  vaudio_detection(c, 0);
  return fxo_refuse_voip_call(c);
}

// ---- the VoIP caller dials the GSM number

int repeat_dial_tone(ch& c, portd_state_table table) {
  c.dsp_audio.gen_tone(tone_voip_dial);
  if (++c.user_dialling < dial_tone_repeats) {
    load(c, fxo_state::user_dialing, table, dial_tone_repeat_s, true, "DIAL_TONE");
    return 0;
  }
  return fxo_drop_call(c, {}, {});
}
int fxo_repeat_dial_tone(ch& c, sv, sv) { return repeat_dial_tone(c, voip_user_dialing_state); }
int fxo_repeat_dial_tone2(ch& c, sv, sv) { return repeat_dial_tone(c, voip_user_dialing2_state); }

void user_dial_out(ch& c) {
  vaudio_detection(c, 0);
  stop_tone(c);
  c.user_dialling = 0;
  const std::string number = through_pstn_plan(c, c.input, false);
  DEBUG_LOG(log_message, "GSM dial out: %s", number.c_str());
  dial_gsm(c, number);
}

int key_in_user_dialing(ch& c, sv key, portd_state_table table) {
  stop_tone(c);
  append_key(c, key);
  if (match_dial_rule(c, c.input, false) != match_incomplete) {
    user_dial_out(c);
    return 0;
  }
  load(c, fxo_state::user_dialing, table, next_key_s, false, "AutoDialOut");
  return 0;
}
int dtmf_key_press_in_user_dialing(ch& c, sv, sv key) {
  return key_in_user_dialing(c, key, voip_user_dialing_state);
}
int dtmf_key_press_in_user_dialing2(ch& c, sv, sv key) {
  return key_in_user_dialing(c, key, voip_user_dialing2_state);
}

int gsm_call_out(ch& c, sv event, sv arg) {
  if (c.input.empty()) return fxo_drop_call(c, event, arg);
  user_dial_out(c);
  return 0;
}

// ---- the call

int fxo_gsm_call_alerting(ch& c, sv, sv) {
  start_sim_exp_counting(sim_exp_of(c));
  unix_write(c, "hd");
  load(c, fxo_state::calling, fxo_calling_state, no_timeout, true);
  return 0;
}

int dtmf_key_press_in_calling(ch& c, sv, sv key) {
  if (inband_dtmf() != 0 || key.empty()) return 0;
  DEBUG_LOG(log_message, "Key=<key>");  // a PIN, maybe
  unix_write(c, key.substr(0, 1));
  return 0;
}

int fxo_handle_protocal_dial(ch& c, sv, sv arg) {
  while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
  const std::string number = through_pstn_plan(c, std::string(arg), false);
  if (number.empty()) return 0;
  DEBUG_LOG(log_message, "pstn dial out: %s", number.c_str());
  stop_tone(c);
  dial_gsm(c, number);
  return 0;
}

template <int (*handler)(ch&, sv, sv)>
constexpr portd_state_handler h = on<ch, handler>;

constexpr portd_state_entry idle_rows[] = {
    {"GSMIncoming", h<gsm_incoming_call>}, {"USERDIAL", h<fxo_answer_for_dial>},
    {"ZELINFO_RG", h<fxo_voip_ringing>},   {"ZELINFO_CI", h<fxo_store_voip_cid>},
    {"GateWayFW", h<fxo_gateway_forward>}, {"GSMDropCall", h<fxo_drop_call>},
    {"HookDown", h<fxo_hook_down_event>}};
constexpr portd_state_entry waiting_answer_rows[] = {
    {"GSMIncoming", h<fxo_waiting_ring>},     {"GSMIdle", h<fxo_drop_call>},
    {"GSMDropCall", h<fxo_drop_call>},        {"OnTimedOut", h<fxo_drop_call>},
    {"ZELINFO_BZ_TONE", h<fxo_waiting_busy>}, {"ZELINFO_WT_TONE", h<fxo_ringback>},
    {"ZELINFO_IDLE", h<fxo_drop_call>},       {"ZELINFO_CNT", h<fxo_voip_connected>}};
constexpr portd_state_entry prepare_rows[] = {
    {"GSMIdle", h<fxo_gsm_ready_for_outgoing>},     {"GSMInUsed", h<fxo_retry_prepare_outgoing>},
    {"GSMIncoming", h<fxo_retry_prepare_outgoing>}, {"GSMInCalling", h<fxo_retry_prepare_outgoing>},
    {"OnTimedOut", h<fxo_retry_prepare_outgoing>},  {"ZELINFO_IDLE", h<fxo_drop_call>},
    {"ZELINFO_CI", h<fxo_store_voip_cid>}};
constexpr portd_state_entry voip_auth_rows[] = {{"DTMFKeyPress", h<dtmf_key_press_in_voip_auth>},
                                                {"StarKeyPress", h<dtmf_key_press_in_voip_auth>},
                                                {"PoundKeyPress", h<pound_key_press_in_voip_auth>},
                                                {"ZELINFO_BZ_TONE", h<fxo_voip_busy>},
                                                {"ZELINFO_IDLE", h<fxo_drop_call>},
                                                {"VoIPAuthToneStart", h<fxo_voip_auth_tone_start>},
                                                {"VoIPAuthToneStop", h<fxo_voip_auth_tone_stop>},
                                                {"OnTimedOut", h<fxo_voip_auth_timeout>},
                                                {"GSMDropCall", h<fxo_drop_call>},
                                                {"PDIAL", h<fxo_handle_protocal_dial>}};
constexpr portd_state_entry user_dialing_rows[] = {
    {"DTMFKeyPress", h<dtmf_key_press_in_user_dialing>},
    {"StarKeyPress", h<dtmf_key_press_in_user_dialing>},
    {"PoundKeyPress", h<gsm_call_out>},
    {"AutoDialOut", h<gsm_call_out>},
    {"ZELINFO_BZ_TONE", h<fxo_voip_busy>},
    {"OnTimedOut", h<fxo_drop_call>},
    {"ZELINFO_IDLE", h<fxo_drop_call>},
    {"ZELINFO_CNT", h<fxo_voip_connected>},
    {"GSMInCalling", h<fxo_gsm_call_alerting>},
    {"DIAL_TONE", h<fxo_repeat_dial_tone>}};
constexpr portd_state_entry user_dialing2_rows[] = {
    {"DTMFKeyPress", h<dtmf_key_press_in_user_dialing2>},
    {"StarKeyPress", h<dtmf_key_press_in_user_dialing2>},
    {"PoundKeyPress", h<gsm_call_out>},
    {"AutoDialOut", h<gsm_call_out>},
    {"ZELINFO_BZ_TONE", h<fxo_voip_busy>},
    {"OnTimedOut", h<fxo_drop_call>},
    {"ZELINFO_IDLE", h<fxo_drop_call>},
    {"GSMInCalling", h<fxo_gsm_call_alerting>},
    {"DIAL_TONE", h<fxo_repeat_dial_tone2>}};
constexpr portd_state_entry calling_rows[] = {{"DTMFKeyPress", h<dtmf_key_press_in_calling>},
                                              {"StarKeyPress", h<dtmf_key_press_in_calling>},
                                              {"PoundKeyPress", h<dtmf_key_press_in_calling>},
                                              {"OnTimedOut", h<fxo_drop_call>},
                                              {"ZELINFO_BZ_TONE", h<fxo_voip_busy>},
                                              {"ZELINFO_IDLE", h<fxo_drop_call>},
                                              {"ZELINFO_SS", h<fxo_stop_sound>},
                                              {"ZELINFO_WT_TONE", h<fxo_ringback>},
                                              {"GSMDropCall", h<fxo_drop_call>},
                                              {"ZELINFO_CNT", h<fxo_voip_connected>},
                                              {"PDIAL", h<fxo_handle_protocal_dial>},
                                              {"ZELINFO_MUSIC", h<fxo_play_music>},
                                              {"GSMInCalling", h<fxo_gsm_call_alerting>}};
constexpr portd_state_entry dial_rows[] = {{"OnTimedOut", h<fxo_dial_timeout>},
                                           {"DTMFKeyPress", h<dtmf_key_press>},
                                           {"StarKeyPress", h<fxo_star_key_in_dial>},
                                           {"PoundKeyPress", h<fxo_pound_key_in_dial>},
                                           {"ZELINFO_DL_TONE", h<fxo_dial_tone_prompt>},
                                           {"ZELINFO_WT_TONE", h<fxo_ringback>},
                                           {"ZELINFO_BZ_TONE", h<fxo_voip_busy>},
                                           {"ZELINFO_IDLE", h<fxo_drop_call>},
                                           {"ZELINFO_SS", h<fxo_stop_sound>},
                                           {"GSMDropCall", h<fxo_drop_call>},
                                           {"GSMIdle", h<fxo_drop_call>},
                                           {"NOTLoginIVR", h<fxo_not_logged_in_prompt>}};
// After a failed forward: sipua's "idle" for the failed VoIP call leaves the GSM call up.
constexpr portd_state_entry dial2_rows[] = {{"OnTimedOut", h<fxo_dial_timeout>},
                                            {"DTMFKeyPress", h<dtmf_key_press>},
                                            {"StarKeyPress", h<fxo_star_key_in_dial>},
                                            {"PoundKeyPress", h<fxo_pound_key_in_dial>},
                                            {"ZELINFO_DL_TONE", h<fxo_dial_tone_prompt>},
                                            {"ZELINFO_WT_TONE", h<fxo_ringback>},
                                            {"ZELINFO_BZ_TONE", h<fxo_voip_busy>},
                                            {"ZELINFO_SS", h<fxo_stop_sound>},
                                            {"GSMDropCall", h<fxo_drop_call>}};
constexpr portd_state_entry pstn_auth_rows[] = {{"OnTimedOut", h<fxo_pstn_auth_timeout>},
                                                {"DTMFKeyPress", h<dtmf_key_press_in_pstn_auth>},
                                                {"StarKeyPress", h<dtmf_key_press_in_pstn_auth>},
                                                {"PoundKeyPress", h<pound_key_press_in_pstn_auth>},
                                                {"ZELINFO_BZ_TONE", h<fxo_voip_busy>},
                                                {"ZELINFO_DL_TONE", h<fxo_pstn_auth_prompt_delay>},
                                                {"ZELINFO_IDLE", h<fxo_drop_call>},
                                                {"GSMDropCall", h<fxo_drop_call>},
                                                {"PSTNAuth", h<fxo_pstn_auth_prompt>},
                                                {"AuthFail", h<fxo_drop_call>}};
constexpr portd_state_entry star_cmd_rows[] = {{"ZELINFO_BZ_TONE", h<fxo_voip_busy>},
                                               {"ZELINFO_IDLE", h<fxo_drop_call>},
                                               {"GSMDropCall", h<fxo_drop_call>}};
constexpr portd_state_entry reject_rows[] = {
    {"USERDIAL", h<fxo_answer_for_dial>},  {"ZELINFO_RG", h<fxo_voip_ringing>},
    {"ZELINFO_CI", h<fxo_store_voip_cid>}, {"GateWayFW", h<fxo_gateway_forward>},
    {"GSMDropCall", h<fxo_drop_call>},     {"HookDown", h<fxo_hook_down_event>},
    {"OnTimedOut", h<fxo_reject_timeout>}};
// The GSM caller of a line that is not registered hears "login_fail" whole: sipua's "idle" for
// the line does not cut it short.
constexpr portd_state_entry login_fail_rows[] = {{"NOTLoginIVR", h<fxo_not_logged_in_prompt>},
                                                 {"AuthFail", h<fxo_drop_call>},
                                                 {"GSMDropCall", h<fxo_drop_call>}};

}  // namespace

const portd_state_table fxo_idle_state = idle_rows;
const portd_state_table fxo_waiting_answer_state = waiting_answer_rows;
const portd_state_table fxo_prepare_outgoing_state = prepare_rows;
const portd_state_table fxo_voip_auth_state = voip_auth_rows;
const portd_state_table voip_user_dialing_state = user_dialing_rows;
const portd_state_table voip_user_dialing2_state = user_dialing2_rows;
const portd_state_table fxo_calling_state = calling_rows;
const portd_state_table fxo_dial_state = dial_rows;
const portd_state_table fxo_dial2_state = dial2_rows;
const portd_state_table fxo_pstn_auth_state = pstn_auth_rows;
const portd_state_table fxo_star_cmd_state = star_cmd_rows;
const portd_state_table fxo_reject_state = reject_rows;
const portd_state_table fxo_login_fail_state = login_fail_rows;

int have_183() { return syscfg_is("ENDPOINT_TYPE", "SIP") && syscfg_is("SIP_183", "1") ? 0 : 1; }

void fxo_load_idle(fxo_channel& channel, std::int32_t timeout, std::string_view event) {
  // Nothing of a call may reach the next one: not its number, nor its password entry.
  channel.forward_number.clear();
  channel.voip_caller.clear();
  channel.user_dialling = 0;
  channel.status_tries = 0;
  clear_entry(channel);
  channel.vacant_number = false;
  channel.load_state(fxo_state::idle, fxo_idle_state, timeout, true, event);
}

}  // namespace portd
