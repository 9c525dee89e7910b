// A received SMS: the commands to the device itself ("INFO", "RESET", "REBOOT" with the admin
// password), and, by "SMS_MODE", SMS dial (the text is dialled as a VoIP call from the GSM line)
// or SMS relay (the text goes to sipua as a SIP message). Every SMS is also reported to the SMS
// server.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "portd/sms/gsm_port.h"
#include "portd/sms/pdu.h"

namespace portd {

struct sms_cli;

inline constexpr std::chrono::milliseconds reset_reboot_delay{2000};
inline constexpr std::chrono::seconds sms_dial_wait{6};
inline constexpr std::size_t info_reply_max = 255;
inline constexpr std::size_t sms_number_max = 255;
inline constexpr std::size_t sms_relay_max = 511;

// The GSM line's SMS side, set when the module is set up; null without one.
void set_sms_port(sms_gsm_port* port);
sms_gsm_port* sms_port();
// An SMS in UCS2 through the module: 0, or -1 when there is no module or the number or text
// cannot go out.
// A longer text goes out in parts.
int send_sms_text(std::string_view number, std::string_view text);
int send_sms_text(sms_gsm_port& port, std::string_view number, std::string_view text);

// 2 for "SMS_MODE" "RELAY", 1 for "DIAL", else 0.
int sms_op_mode();
// "SMS_DIAL_ENABLE": 0 (off, unset or empty), 1, 2 or 3.
int is_sms_dial();
// Removes every '+', '(' and ')'.
void filt_plus(std::string& text);

// The text as it may be logged or reported: the password of "RESET" and "REBOOT" masked.
std::string mask_sms_command(std::string_view text);

// Serves one received SMS; client is the SMS-server client or null.
void handle_sms(sms_gsm_port& port, sms_cli* client, const pdu& record);
void handle_sms_dial(sms_gsm_port& port, const pdu& record);
void handle_sms_relay(sms_gsm_port& port, const pdu& record);

}  // namespace portd
