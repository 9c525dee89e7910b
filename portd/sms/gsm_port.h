// What the SMS side (the SMS-server client, received SMS commands, SMS dial and relay, the SIM
// budget) asks of the GSM line. The GSM port supplies the real one; unit tests a fake, so that
// the protocol runs without a module.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace portd {

struct portd_channel;

class sms_gsm_port {
 public:
  virtual ~sms_gsm_port() = default;

  virtual portd_channel& channel() = 0;
  // Hands an SMS-SUBMIT PDU to the module; done gets 0 when it was taken, else the module's
  // error number (500 when it gave none or never answered). 0, or -1 when refused.
  virtual int send_pdu(std::span<const std::uint8_t> pdu, std::function<void(int)> done) = 0;
  // "AT+CUSD=1,..." awaiting "+CUSD:"; -1 when the request is refused.
  virtual int send_ussd(std::string_view request) = 0;
  virtual int end_ussd() = 0;  // "AT+CUSD=2"
  virtual int set_call_wait(int mode) = 0;
  virtual int set_call_forward(int reason, int mode, std::string_view number, int seconds) = 0;
  virtual void drop_call() = 0;                      // the GSM port ends its call
  virtual void reboot_module() = 0;                  // power-cycles the module
  virtual void reboot_device() = 0;                  // the device's reboot
  virtual int send_text(std::string_view text) = 0;  // a port text to sipua
  // The GSM line waits for sipua to answer the call that an SMS dialled.
  virtual void wait_answer() = 0;
  // Speaks an interface's address on the line in a language.
  virtual void speak_address(std::string_view interface, const char* language) = 0;
};

}  // namespace portd
