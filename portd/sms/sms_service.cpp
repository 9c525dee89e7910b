#include "portd/sms/sms_service.h"

#include "framework/log.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/fxo_states.h"
#include "portd/gsm/replies.h"
#include "portd/sms/send_queue.h"
#include "portd/sms/sms_commands.h"
#include "portd/sms/text.h"

namespace portd {
namespace {

constexpr std::size_t result_max = 255;

}  // namespace

sms_service::sms_service(fxo_channel& owner) : owner_(owner) {
  set_sms_port(this);
  client_ = sms_init(*this);
}

sms_service::~sms_service() {
  if (sms_port() == this) set_sms_port(nullptr);
}

std::unique_ptr<gsm_sms_client> sms_side_create(fxo_channel& owner) {
  return std::make_unique<sms_service>(owner);
}

int do_text_send(std::string_view number, std::string_view text) {
  if (!valid_number(number) || text.empty()) return -1;
  constexpr int prompt_delay_ms = 500;
  if (gsm_push_cmd("AT%SMSSS=0,0,6,0", delay_default) < 0) return -1;
  if (gsm_push_cmd2("AT%CMGS=\"" + std::string(number) + "\"", prompt_delay_ms, {}, term_cr) < 0)
    return -1;
  return gsm_push_cmd4(text_mode_body(text), delay_default, "%CMGSS", term_ctrl_z);
}

void sms_service::sms_received(std::string_view pdu_line) {
  while (!pdu_line.empty() && (pdu_line.back() == '\r' || pdu_line.back() == ' '))
    pdu_line.remove_suffix(1);
  const auto record = pdu_decode_to_utf8(pdu_line);
  if (!record) {
    DEBUG_LOG(framework::log_message, "malformed sms pdu dropped");
    return;
  }
  handle_sms(*this, client_.get(), *record);
}

void sms_service::ussd_report(std::string_view line) {
  if (client_) client_->report_ussd(line);
}

void sms_service::call_wait_return(std::string_view result) {
  if (!client_) return;
  client_->report_call_service(sms_text::format(result_max, "CW%.*s %d",
                                                static_cast<int>(result.size()), result.data(),
                                                client_->ussd.last_id));
}

void sms_service::call_forward_return(std::string_view result) {
  if (!client_) return;
  client_->report_call_service(sms_text::format(result_max, "CF%.*s %d",
                                                static_cast<int>(result.size()), result.data(),
                                                client_->ussd.last_id));
}

void sms_service::call_wait_state(int status) {
  if (!client_) return;
  client_->report_call_service(
      sms_text::format(result_max, "CWSTATE %d %d", client_->ussd.last_id, status));
}

void sms_service::call_forward_state(int status, std::string_view number, int seconds) {
  if (!client_) return;
  client_->report_call_service(
      sms_text::format(result_max, "CFSTATE %d %d %.*s %d", client_->ussd.last_id, status,
                       static_cast<int>(number.size()), number.data(), seconds));
}

void sms_service::line_state(std::string_view state) {
  if (client_) client_->emit_gsm_state(state);
}

void sms_service::call_record(int direction, std::string_view number) {
  if (client_) client_->emit_gsm_record(direction, number);
}

void sms_service::relay_message(std::string_view number, std::string_view text) {
  if (send_sms_text(number, text) < 0)
    DEBUG_LOG(framework::log_message, "relayed message to [%.*s] not sent",
              static_cast<int>(number.size()), number.data());
}

int sms_service::star_command(fxo_channel&, std::string_view number) {
  return handle_star_cmd(*this, number);
}

portd_channel& sms_service::channel() { return owner_; }

int sms_service::send_pdu(std::span<const std::uint8_t> pdu, std::function<void(int)> done) {
  if (!owner_.gsm) return -1;
  return send_sms_pdu(*owner_.gsm, pdu, std::move(done));
}

int sms_service::send_ussd(std::string_view request) {
  const auto command = at::ussd_request(request);
  if (!command) return -1;
  return gsm_push_cmd2(*command, delay_default, "+CUSD:", term_cr);
}

int sms_service::end_ussd() {
  return gsm_push_cmd2(at::ussd_end, delay_default, "+CUSD:", term_cr);
}

int sms_service::set_call_wait(int mode) {
  return owner_.gsm ? portd::set_call_wait(*owner_.gsm, mode) : -1;
}

int sms_service::set_call_forward(int reason, int mode, std::string_view number, int seconds) {
  return owner_.gsm ? portd::set_call_forward(*owner_.gsm, reason, mode, number, seconds) : -1;
}

void sms_service::drop_call() { owner_.emit_event("GSMDropCall"); }

void sms_service::reboot_module() {
  if (owner_.gsm) owner_.gsm->emit_event("GSMDiscnt");
}

void sms_service::reboot_device() { dev_reboot(); }

int sms_service::send_text(std::string_view text) { return unix_write(owner_, text); }

void sms_service::wait_answer() {
  owner_.load_state(fxo_state::waiting_answer, fxo_waiting_answer_state,
                    static_cast<std::int32_t>(sms_dial_wait.count()), true);
}

void sms_service::speak_address(std::string_view interface, const char* language) {
  get_ip_addr(owner_, interface, language);
}

}  // namespace portd
