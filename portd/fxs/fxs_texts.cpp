// The telephone port's handler of sipua's texts.
#include "portd/fxs/fxs_texts.h"

#include <string>

#include "framework/log.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/core/reboot.h"
#include "portd/dsp/led.h"
#include "portd/fxs/fxs_channel.h"

namespace portd {

using framework::log_message;

const zel_info_prefix fxs_zel_info_prefixes[14] = {
    {"dl", "ZELINFO_DL_TONE"},  {"wt", "ZELINFO_WT_TONE"},
    {"bz", "ZELINFO_BZ_TONE"},  {"rg", "ZELINFO_RG"},
    {"ss", "ZELINFO_SS"},       {"hd", "ZELINFO_HD"},
    {"hu", "ZELINFO_HU"},       {"ci", "ZELINFO_CI"},
    {"SCRI", "ZELINFO_SCRI"},   {"callstate", "ZELINFO_CSTATE"},
    {"idle", "ZELINFO_IDLE"},   {"FAIL", "ZELINFO_RSIP"},
    {"music", "ZELINFO_MUSIC"}, {"dial", "ZELINFO_DIAL"},
};

namespace {

constexpr std::string_view watchdog_registered = "1000";
constexpr std::string_view watchdog_unregistered = "100";
constexpr std::size_t dtmf_key_at = 5;           // "DTMF 5"
constexpr std::size_t out_of_band_flag_at = 10;  // "T_OB_DTMF 1"

void set_registration(fxs_channel& channel, bool login) {
  channel.login = login;
  set_watchdog_state(login ? watchdog_registered : watchdog_unregistered);
  platform::setsyscfg("STATUS_FXS" + std::to_string(channel.id), login ? "LOGIN" : "LOGOUT");
  if (!channel.led) return;
  // The LED blinks slowly while the line is registered and fast while it is not.
  channel.led->period = login ? led_registered_period_ms : led_default_period_ms;
  emit_event_to_all_leds("SYNC");
}

// A key that sipua asks the port to play towards the telephone.
void play_key(fxs_channel& channel, std::string_view text) {
  if (text.size() <= dtmf_key_at) return;
  const char key = text[dtmf_key_at];
  // Detection goes off only for a key that will sound: its acknowledgement turns it back on.
  if (!dtmf_key_code(key)) return;
  channel.dsp_audio.disable_dtmf_detect(channel.dsp_audio.ctl_fd);
  channel.dsp_audio.dsp_play_dtmf(key);
}

void set_out_of_band_dtmf(fxs_channel& channel, std::string_view text) {
  channel.out_of_band_dtmf = text.size() > out_of_band_flag_at && text[out_of_band_flag_at] == '1';
}

struct keyword_action {
  std::string_view keyword;
  bool any_case;
  void (*act)(fxs_channel& channel, std::string_view text);
};

constexpr keyword_action fxs_keywords[] = {
    {"SVRD", false, [](fxs_channel& c, std::string_view) { fxs_handle_svrd(c); }},
    {"RSIP", false, [](fxs_channel& c, std::string_view) { fxs_handle_rsip(c); }},
    {"CONNECTED", false, [](fxs_channel& c, std::string_view) { handle_connected_info(c); }},
    {"CDR", false, [](fxs_channel& c, std::string_view t) { handle_cdr_info(c, t.substr(3)); }},
    {"DTMF", false, play_key},
    {"T_OB_DTMF", true, set_out_of_band_dtmf},
};

}  // namespace

void fxs_handle_svrd(fxs_channel& channel) { set_registration(channel, true); }

void fxs_handle_rsip(fxs_channel& channel) {
  set_registration(channel, false);
  channel.emit_event("ZELINFO_IDLE");
}

void handle_connected_info(fxs_channel& channel) {
  channel.dsp_audio.line_reverse();
  channel.reversed = true;
}

void handle_cdr_info(fxs_channel& channel, std::string_view record) {
  if (channel.reversed) channel.dsp_audio.qvdsp_loopstat_set(line_state::normal);
  channel.reversed = false;
  // The port keeps no call records; the log shows them.
  const std::string text(record);
  DEBUG_LOG(log_message, "%s", text.c_str());
}

void fxs_process_zel_info(portd_channel& port, std::string_view line) {
  auto& channel = static_cast<fxs_channel&>(port);
  const std::string_view text = chop(line);
  const std::string shown = log_masked(text);
  DEBUG_LOG(log_message, "fxs %d: %s", channel.id, shown.c_str());

  if (text.starts_with("bz") || text == "idle") {
    channel.dial_number.clear();
    channel.input.clear();
  }
  if (text.starts_with("idle") || text.starts_with("CONNECTED") || text.starts_with("ss"))
    channel.dsp_audio.clear_dtmf_buf();

  for (const auto& row : fxs_zel_info_prefixes) {
    if (!text.starts_with(row.prefix)) continue;
    channel.emit_event(row.event, text.substr(row.prefix.size()));
    return;
  }
  for (const auto& row : fxs_keywords) {
    const bool match =
        row.any_case ? starts_with_nocase(text, row.keyword) : text.starts_with(row.keyword);
    if (!match) continue;
    row.act(channel, text);
    return;
  }
}

ui_link* fxs_callback_create(fxs_channel& channel, std::string_view path) {
  ui_link* link = callback_create(channel, path);
  if (!link) {
    DEBUG_LOG(framework::log_checkpoint, "CHECK POINT");
    return nullptr;
  }
  link->handler = fxs_process_zel_info;
  return link;
}

}  // namespace portd
