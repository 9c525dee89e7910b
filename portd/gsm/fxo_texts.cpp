// The GSM port's handling of the texts that sipua sends on the port link.
#include <string>

#include "framework/log.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/core/reboot.h"
#include "portd/dialing/dialplan.h"
#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/module.h"

namespace portd {

using framework::log_message;

namespace {

struct zel_prefix {
  std::string_view prefix;
  const char* event;
};

// Tested in order, with exact case.
constexpr zel_prefix gsm_zel_info_prefixes[] = {{"dl", "ZELINFO_DL_TONE"},
                                                {"wt", "ZELINFO_WT_TONE"},
                                                {"bz", "ZELINFO_BZ_TONE"},
                                                {"rg", "ZELINFO_RG"},
                                                {"ss", "ZELINFO_SS"},
                                                {"hd", "ZELINFO_HD"},
                                                {"hu", "ZELINFO_HU"},
                                                {"ci", "ZELINFO_CI"},
                                                {"fw", "GateWayFW"},
                                                {"SCRI", "ZELINFO_SCRI"},
                                                {"callstate", "ZELINFO_CSTATE"},
                                                {"idle", "ZELINFO_IDLE"},
                                                {"FAIL", "ZELINFO_RSIP"},
                                                {"music", "ZELINFO_MUSIC"},
                                                {"CONNECTED", "ZELINFO_CNT"},
                                                {"dial", "ZELINFO_DIAL"}};

constexpr std::string_view watchdog_registered = "1000";
constexpr std::string_view watchdog_unregistered = "100";
constexpr std::string_view vacant_text = "VACANT NUMBER";
constexpr std::size_t display_text_at = 8;

void store_fxo_status(const fxo_channel& channel, std::string_view status) {
  platform::setsyscfg("STATUS_FXO" + std::to_string(channel.id), status);
}

void gsm_handle_svrd(fxo_channel& channel) {
  channel.login = true;
  set_watchdog_state(watchdog_registered);
  store_fxo_status(channel, "LOGIN");
}

void gsm_handle_rsip(fxo_channel& channel) {
  channel.login = false;
  set_watchdog_state(watchdog_unregistered);
  store_fxo_status(channel, "LOGOUT");
  channel.emit_event("ZELINFO_IDLE");
}

void gsm_handle_dtmf(fxo_channel& channel, char key) {
  if (!channel.voip_password_entry && channel.user_dialling == 0) {
    // A call is up: the key goes to the GSM network, between two activity polls.
    if (gsm_state_timer) framework::stop_timer(*gsm_state_timer);
    if (channel.gsm) gsm_vts(*channel.gsm, key);
    if (channel.gsm && channel.gsm->call_activity >= 0 && gsm_state_timer)
      framework::start_timer(*gsm_state_timer, 0);
    return;
  }
  if (channel.voip_password_entry) channel.keys_from_text = true;
  channel.dsp_audio.dtmf_decode_detect(channel.dsp_audio.ctl_fd, 0);
  const char text[] = {key, '\0'};
  if (key == '*')
    channel.emit_event("StarKeyPress", text);
  else if (key == '#')
    channel.emit_event("PoundKeyPress", text);
  else if (key >= '0' && key <= '9')
    channel.emit_event("DTMFKeyPress", text);
}

void get_pdial_num(fxo_channel& channel, std::string_view text) {
  channel.clear_dial_plan();
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  std::string number(text.substr(0, dial_text_max));
  dial_plan_matching(number, get_pstn_dial_plan(channel.id), "");
  channel.clear_dial_plan();
  if (!number.empty()) channel.pdial_number = std::move(number);
}

void gsm_handle_msg_info(fxo_channel& channel, std::string_view text) {
  if (!syscfg_is("SMS_MODE", "RELAY")) return;
  const auto relay = parse_msg_info(text);
  if (!relay || !channel.gsm || !channel.gsm->sms_cli) return;
  // The SMS side encodes and sends it (it owns the PDU codec).
  channel.gsm->sms_cli->relay_message(relay->number, relay->message);
}

}  // namespace

std::optional<msg_relay> parse_msg_info(std::string_view text) {
  // "MSG user id body" or, with an account index, "MSG#n user id body": the first word is the
  // command whatever its form.
  const auto command_end = text.find(' ');
  if (command_end == std::string_view::npos) return std::nullopt;
  text.remove_prefix(command_end + 1);
  const auto first = text.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto newline = text.find('\n', second + 1);
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view number = text.substr(second + 1, newline - second - 1);
  if (number.ends_with('\r')) number.remove_suffix(1);
  return msg_relay{std::string(number), std::string(text.substr(newline + 1))};
}

void gsm_process_zel_info(portd_channel& base, std::string_view raw) {
  auto& channel = static_cast<fxo_channel&>(base);
  const std::string_view line = chop(raw);
  // Keys are a password or a PIN asked for in the call: input, not for the log.
  DEBUG_LOG(log_message, "channel %d: %s", channel.id,
            log_masked(line.substr(0, line.find('\n'))).c_str());
  for (const zel_prefix& row : gsm_zel_info_prefixes) {
    if (line.starts_with(row.prefix)) {
      channel.emit_event(row.event, line.substr(row.prefix.size()));
      return;
    }
  }
  if (line.starts_with("SVRD")) {
    gsm_handle_svrd(channel);
  } else if (line.starts_with("RSIP")) {
    gsm_handle_rsip(channel);
  } else if (line.starts_with("DTMF")) {
    constexpr std::size_t key_at = 5;
    if (line.size() > key_at) gsm_handle_dtmf(channel, line[key_at]);
  } else if (line.starts_with("PDIAL")) {
    channel.pdial_number.clear();
    get_pdial_num(channel, line.substr(std::min<std::size_t>(6, line.size())));
  } else if (line.starts_with("MSG")) {
    gsm_handle_msg_info(channel, line);
  } else if (line.starts_with("display")) {
    if (line.size() >= display_text_at && line.substr(display_text_at).starts_with(vacant_text))
      channel.vacant_number = true;
  }
}

ui_link* gsm_callback_create(fxo_channel& channel, std::string_view path) {
  ui_link* link = callback_create(channel, path);
  if (link == nullptr) return nullptr;
  link->handler = gsm_process_zel_info;
  return link;
}

}  // namespace portd
