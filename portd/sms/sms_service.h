// The SMS side of the GSM port: what the module reports (received SMS, USSD answers, results of
// call services, line states, calls) goes to the received-SMS handler and the SMS-server
// client, and what they ask of the line goes to the module and the port.
#pragma once

#include <memory>

#include "portd/gsm/at_engine.h"
#include "portd/sms/gsm_port.h"
#include "portd/sms/smsudps.h"

namespace portd {

struct fxo_channel;

class sms_service : public gsm_sms_client, public sms_gsm_port {
 public:
  explicit sms_service(fxo_channel& owner);
  ~sms_service() override;

  // What the module reports.
  void sms_received(std::string_view pdu_line) override;
  void ussd_report(std::string_view line) override;
  void call_wait_return(std::string_view result) override;
  void call_forward_return(std::string_view result) override;
  void call_wait_state(int status) override;
  void call_forward_state(int status, std::string_view number, int seconds) override;
  void line_state(std::string_view state) override;
  void call_record(int direction, std::string_view number) override;
  void relay_message(std::string_view number, std::string_view text) override;
  int star_command(fxo_channel& channel, std::string_view number) override;

  // What the SMS side asks of the line.
  portd_channel& channel() override;
  int send_pdu(std::span<const std::uint8_t> pdu, std::function<void(int)> done) override;
  int send_ussd(std::string_view request) override;
  int end_ussd() override;
  int set_call_wait(int mode) override;
  int set_call_forward(int reason, int mode, std::string_view number, int seconds) override;
  void drop_call() override;
  void reboot_module() override;
  void reboot_device() override;
  int send_text(std::string_view text) override;
  void wait_answer() override;
  void speak_address(std::string_view interface, const char* language) override;

  sms_cli* client() const { return client_.get(); }

 private:
  fxo_channel& owner_;
  std::unique_ptr<sms_cli> client_;
};

// Sends a text with the module maker's own text-mode commands instead of a PDU, for modules
// that lack PDU mode; this device's module has it, so nothing calls it. 0, or -1 for a number
// that is not one or a text that was not queued.
int do_text_send(std::string_view number, std::string_view text);

// The module's factory of its SMS side (gsm_sms_init).
std::unique_ptr<gsm_sms_client> sms_side_create(fxo_channel& owner);

}  // namespace portd
