#include "portd/bypass/bypass.h"

#include "framework/log.h"
#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "portd/bypass/audio_loop.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/dialing/dialplan.h"
#include "portd/dsp/led.h"
#include "portd/fxs/fxs_channel.h"
#include "portd/fxs/fxs_states.h"
#include "portd/starcodes/star_codes.h"

namespace portd {

using framework::log_message;
namespace tone = platform::tone;

namespace {

constexpr int dtmf_detect_keep = 1;

void other_event(fxs_channel& channel, std::string_view event) {
  if (channel.loop && channel.loop->other) channel.loop->other->emit_event(event);
}

void join(fxs_channel& channel, portd_channel& line) {
  loop(channel, line);
  line.emit_event("LoopStart");
}

// ---- handlers

using args = std::string_view;

int pstn_key(fxs_channel& channel, args, args arg) {
  if (arg.empty()) return 0;
  const char key = arg.front();
  DEBUG_LOG(log_message, "fxs%d:<key>", channel.id);  // a key of a call may be a PIN
  play_tone(channel, tone::off);
  channel.dsp_audio.dsp_stop_music();
  if (star_cmd_key_press(channel, key) >= 0) return 0;
  if (channel.input.size() < dial_text_max) channel.input.push_back(key);
  if (match_route_rule(channel, channel.input) < match_complete) {
    channel.load_state(pstn_call_name, pstn_call_state, no_timeout, false);
    return 0;
  }
  pstn_route_to_voip(channel);
  return 0;
}

int pstn_hook_down(fxs_channel& channel, args, args) {
  other_event(channel, "LoopStop");
  if (channel.led) channel.led->emit_event("HookDown");
  stop_loop(channel);
  fxs_channel_hook_down(channel);
  return 0;
}

int pstn_disconnect(fxs_channel& channel, args, args) {
  stop_loop(channel);
  play_tone(channel, tone::off);
  play_tone(channel, tone::no_service);
  enter(channel, fxs_state::error, fxs_voip_err_state);
  return 0;
}

int pstn_drop(fxs_channel& channel, args, args) {
  stop_loop(channel);
  play_tone(channel, tone::off);
  play_tone(channel, tone::refused);
  return 0;
}

int pstn_line_reverse(fxs_channel& channel, args, args) {
  channel.dsp_audio.line_reverse();
  return 0;
}

int incoming_ended(fxs_channel& channel, args, args) {
  unix_write(channel, "hu");
  channel.dsp_audio.gen_ring(ring_off);
  fxs_load_idle_state(channel);
  return 0;
}

int incoming_unanswered(fxs_channel& channel, args, args) {
  unix_write(channel, "hu");
  channel.dsp_audio.gen_ring(ring_off);
  if (portd_channel* line = get_pstn_line(channel)) line->emit_event("NoAnswer");
  fxs_load_idle_state(channel);
  return 0;
}

int incoming_answered(fxs_channel& channel, args, args) {
  channel.dsp_audio.gen_ring(ring_off);
  play_tone(channel, tone::off);
  channel.dsp_audio.qvdsp_loopstat_set(line_state::normal);
  stop_ring_and_cid(channel.cid);
  if (portd_channel* line = get_pstn_line(channel)) join(channel, *line);
  if (channel.led) channel.led->emit_event("HookUp");
  enter(channel, pstn_call_name, pstn_call_state);
  return 0;
}

int loop_test_over(fxs_channel& channel, args, args) {
  other_event(channel, "LoopStop");
  stop_loop(channel);
  fxs_channel_hook_down(channel);
  return 0;
}

constexpr portd_state_entry pstn_call_rows[] = {
    {"DTMFKeyPress", fxs<pstn_key>},
    {"StarKeyPress", fxs<pstn_key>},
    {"PoundKeyPress", fxs<pstn_key>},
    {"HookDown", fxs<pstn_hook_down>},
    {"PSTNDiscnt", fxs<pstn_disconnect>},
    {"PSTNDropCall", fxs<pstn_drop>},
    {"LineRvs", fxs<pstn_line_reverse>},
    {"SCMD_GET_NW_IP_CN", fxs<fxs_get_nw_ip_addr_cn>},
    {"SCMD_GET_NW_IP_EN", fxs<fxs_get_nw_ip_addr_en>},
    {"SCMD_GET_PC_IP_EN", fxs<fxs_get_pc_ip_addr_en>},
    {"SCMD_GET_NW_IP", fxs<fxs_get_nw_ip_addr>},
    {"SCMD_GET_PC_IP", fxs<fxs_get_pc_ip_addr>},
    {"SCMD_SWToVOIP", fxs<switch_to_voip>},
};

constexpr portd_state_entry waiting_answer_rows[] = {
    {"PSTNDiscnt", fxs<incoming_ended>},
    {"PSTNReleaseCall", fxs<incoming_ended>},
    {"OnTimedOut", fxs<incoming_unanswered>},
    {"HookUp", fxs<incoming_answered>},
};

constexpr portd_state_entry loop_test_rows[] = {
    {"OnTimedOut", fxs<loop_test_over>},
};

}  // namespace

bool pstn_bypass() {
  constexpr std::string_view bypass = "PSTNBYPASS";
  const auto mode = platform::getsyscfg("FXO_MODE");
  return mode && mode->size() == bypass.size() && starts_with_nocase(*mode, bypass);
}

const portd_state_table pstn_call_state = pstn_call_rows;
const portd_state_table waiting_answer_pstn_call_state = waiting_answer_rows;
const portd_state_table loop_test_state = loop_test_rows;

bool make_pstn_call(fxs_channel& channel) {
  if (!pstn_bypass()) return false;
  return make_pstn_call2(channel);
}

bool make_pstn_call2(fxs_channel& channel) {
  portd_channel* line = get_pstn_line(channel);
  if (!line) {
    play_tone(channel, tone::no_service);
    enter(channel, fxs_state::error, fxs_voip_err_state);
    return true;
  }
  join(channel, *line);
  channel.dsp_audio.set_dtmf_detect_mode(channel.dsp_audio.ctl_fd, dtmf_detect_keep);
  enter(channel, pstn_call_name, pstn_call_state);
  return true;
}

int handle_pstn_call(fxs_channel& channel, std::string_view, std::string_view number) {
  unix_write(channel, "hd");  // busy for VoIP while the PSTN rings
  if (!number.empty()) {
    channel.cid_name.clear();
    channel.cid_number = std::string(number.substr(0, cid_field_max));
    channel.cid_time = gettime(0);
    gen_cid(channel);
  } else {
    channel.dsp_audio.gen_ring(ring_on);
  }
  const long seconds = key_number("L" + std::to_string(channel.id + 1) + "_RING_TIMEOUT",
                                  default_pstn_ring_timeout, 10);
  enter(channel, pstn_incoming_name, waiting_answer_pstn_call_state,
        static_cast<std::int32_t>(seconds));
  return 0;
}

int loop_test(fxs_channel& channel, std::string_view, std::string_view) {
  portd_channel* line = get_pstn_line(channel);
  if (!line) return 0;
  join(channel, *line);
  enter(channel, pstn_call_name, loop_test_state, loop_test_timeout);
  return 0;
}

void pstn_route_to_voip(fxs_channel& channel) {
  channel.pstn_call = false;
  other_event(channel, "LoopStop");
  other_event(channel, "PSTNOffHook");
  pstn_hook_opt(channel, "PSTNOffHook");
  stop_loop(channel);
  channel.load_state(fxs_state::dial, fxs_dial_state, no_timeout, false);
}

std::string get_route_rule(const portd_channel& channel, std::size_t size) {
  const auto rules = get_syscfg("L%d_VOIP_ROUTE", channel.id + 1);
  return rules ? rules->substr(0, size) : std::string();
}

int match_route_rule(portd_channel& channel, std::string_view digits) {
  if (!channel.login || !df_pstn(channel)) return route_not_consulted;
  const std::string rules = get_route_rule(channel);
  int result = match_incomplete;
  std::string_view rest = rules;
  while (true) {
    const std::size_t bar = rest.find('|');
    const std::string_view entry = rest.substr(0, bar);
    const std::string pattern(entry.substr(0, std::min(entry.find(':'), route_pattern_max)));
    if (!pattern.empty()) {
      if (matched_prefix(pattern, digits) > 0) channel.route_prefix = pattern;
      const int full = match_digit_pattern(pattern, digits);
      if (full == match_complete || full == match_open_ended) {
        result = full;
        DEBUG_LOG(log_message, "Matched success!");
        if (channel.route_prefix == pattern) channel.route_matched = pattern;
      }
    }
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  if (channel.route_matched != channel.route_prefix) return match_incomplete;
  channel.route_prefix.clear();
  channel.route_matched.clear();
  return result;
}

}  // namespace portd
