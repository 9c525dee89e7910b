// The reply parser of the GSM module.
#include "portd/gsm/replies.h"

#include <charconv>
#include <string>

#include "framework/log.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/dsp/led.h"
#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/module.h"

namespace portd {

using framework::log_message;

int gsm_login = -1;
std::unique_ptr<framework::timer> tty_timer;

namespace {

constexpr unsigned led_registered_ms = 3000;
constexpr unsigned led_unregistered_ms = 500;
constexpr int registered_home = 1;
constexpr int registered_roaming = 5;
constexpr int activity_idle = 0;
constexpr int activity_ringing = 3;
constexpr int activity_call = 4;

bool pdu_follows = false;

std::optional<int> number_at(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  return value;
}

// The text after the first '"' up to the next one (or the end); nullopt without a quote.
std::optional<std::string_view> quoted(std::string_view text) {
  const auto open = text.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  text.remove_prefix(open + 1);
  return text.substr(0, text.find('"'));
}

void set_led_period(fxo_channel& channel, unsigned period) {
  if (channel.led) make_led_blinking(channel.led.get(), period);
}

void on_ring(fxo_channel& channel) {
  channel.caller_number.clear();
  // A ring comes only from a network the module is registered with.
  report_registration(channel, true);
  channel.ringing = true;
  if (gsm_state_timer) framework::start_timer(*gsm_state_timer, 0);
  if (channel.led) channel.led->emit_event("HookUp");
}

void on_activity(fxo_channel& channel, gsm_module& module, int status) {
  const int previous = module.call_activity;
  module.call_activity = status;
  if (status == activity_idle) {
    module.emit_event("GSMIdle");
    channel.emit_event("GSMIdle");
  } else if (status == activity_call && previous != activity_call) {
    channel.emit_event("GSMInCalling");
  } else if (status == activity_ringing && channel.ringing) {
    module.emit_event("GSMInCall");
    channel.emit_event("GSMIncoming");
  } else {
    channel.emit_event("GSMInUsed");
  }
}

// The caller's number goes on into SIP headers, the trust list and the SMS server's records, so
// only a number passes: an optional '+' at its start, then digits, '*' and '#'. Anything else
// (a quote, a blank, '<', ';', a line end) is no number, and the caller counts as withheld.
bool is_caller_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789*#") == std::string_view::npos;
}

void on_clip(fxo_channel& channel, std::string_view line) {
  std::string_view rest = line.substr(std::min<std::size_t>(6, line.size()));
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string_view number;
  if (!rest.empty() && rest.front() == '"')
    number = quoted(rest).value_or("");
  else
    number = rest.substr(0, rest.find(','));
  if (!is_caller_number(number)) number = {};
  channel.caller_number = std::string(number.substr(0, dial_text_max));
  DEBUG_LOG(log_message, "CID=%s", channel.caller_number.c_str());
}

void store_sim(bool inserted) {
  platform::setsyscfg("GSM_SIM", inserted ? "INSERTED" : "NOT INSERTED");
}

}  // namespace

bool starts_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

void report_registration(fxo_channel& channel, bool registered) {
  if (registered) {
    if (gsm_login == 1) return;
    gsm_login = 1;
    platform::setsyscfg("GSM_STATUS", "LOGIN");
    unix_write(channel, "HWS");
    set_led_period(channel, led_registered_ms);
    return;
  }
  if (gsm_login != 0) {
    platform::setsyscfg("GSM_STATUS", "LOGOUT");
    unix_write(channel, "HWF");
    set_led_period(channel, led_unregistered_ms);
  }
  gsm_login = 0;
}

int no_carrier_in_waiting_answer_reboot() { return syscfg_is("NO_CARRIER_REBOOT", "1") ? 1 : 0; }

void gsm_no_response(void* arg) {
  (void)arg;
  if (tty_timer) framework::stop_timer(*tty_timer);
  emit_event_to_gsm("GSMDiscnt");
}

void parse_tty_info(fxo_channel& channel, std::string_view raw) {
  if (gsm_debug) DEBUG_LOG(log_message, "%s", std::string(raw).c_str());
  if (!tty_timer) tty_timer = framework::create_timer(tty_silence, &channel, gsm_no_response);
  framework::stop_timer(*tty_timer);
  framework::start_timer(*tty_timer, 0);
  gsm_module* module = channel.gsm.get();
  if (module == nullptr) return;
  // The CR that ends the module's lines is no part of any value.
  std::string_view line = raw;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string ipr = "AT+IPR=" + std::to_string(bps);

  if (starts_nocase(line, "RINGBACK")) {
  } else if (starts_nocase(line, "RING") || starts_nocase(line, "+CRING")) {
    if (disable_in() != 0) {
      channel.emit_event("GSMDropCall");
      gsm_push_cmd3(atcmd::hang_up, delay_default);
      return;
    }
    on_ring(channel);
  } else if (starts_nocase(line, "+CGMM")) {
    const std::string_view model = line.substr(std::min<std::size_t>(7, line.size()));
    if (starts_nocase(model, "MTK")) module->emit_event("ATCGMM", model);
  } else if (starts_nocase(line, "NO CARRIER") || starts_nocase(line, "NO ANSWER") ||
             starts_nocase(line, "BUSY") || starts_nocase(line, "%CEND")) {
    channel.emit_event("GSMDropCall");
    module->emit_event("GSMOutCall");
    report_registration(channel, true);
    if (no_carrier_in_waiting_answer_reboot() != 0) gsm_no_response(&channel);
  } else if (starts_nocase(line, "+CREG")) {
    const auto comma = line.find(',');
    if (comma != std::string_view::npos) {
      const int status = number_at(line.substr(comma + 1)).value_or(-1);
      report_registration(channel, status == registered_home || status == registered_roaming);
    }
  } else if (starts_nocase(line, "+CSQ")) {
    const auto comma = line.find(',');
    const auto colon = line.find(':');
    if (comma != std::string_view::npos && colon != std::string_view::npos && colon < comma)
      platform::setsyscfg("GSM_SIGNAL", line.substr(colon + 1, comma - colon - 1));
  } else if (starts_nocase(line, "+CPAS")) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      if (const auto status = number_at(line.substr(colon + 1)))
        on_activity(channel, *module, *status);
    }
  } else if (starts_nocase(line, "+CMT:") || starts_nocase(line, "%CMT:")) {
    pdu_follows = true;
    return;
  } else if (starts_nocase(line, "+CLIP")) {
    on_clip(channel, line);
  } else if (line == ipr) {
    if (bps_timer) framework::stop_timer(*bps_timer);
  } else if (starts_nocase(line, "+CLIR")) {
    if (clir_timer) framework::stop_timer(*clir_timer);
    constexpr std::size_t provisioning_at = 9;
    if (line.size() > provisioning_at && line[provisioning_at] == '0')
      gsm_push_cmd("AT+CLIR=0", 3000);
  } else if (starts_nocase(line, "+CPIN")) {
    const auto colon = line.find(':');
    std::string_view value = colon == std::string_view::npos ? "" : chop(line.substr(colon + 1));
    store_sim(value == "READY");
  } else if (starts_nocase(line, "+ESIMS")) {
    const auto blank = line.find(' ');
    if (blank != std::string_view::npos) {
      const auto state = number_at(line.substr(blank + 1));
      if (state == 1 || state == 0) store_sim(*state == 1);
    }
  } else if (starts_nocase(line, "+EGMR")) {
    if (const auto imei = quoted(line)) platform::setsyscfg("GSM_IMEI", *imei);
  } else {
    check_awaited_reply(*module, line);
  }
  if (pdu_follows) {
    pdu_follows = false;
    if (module->sms_cli) module->sms_cli->sms_received(line);
  }
  module->emit_event("GSMHeartBeat");
}

}  // namespace portd
