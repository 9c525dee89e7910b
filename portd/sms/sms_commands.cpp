#include "portd/sms/sms_commands.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "framework/log.h"
#include "framework/timer.h"
#include "platform/store.h"
#include "portd/core/channel.h"
#include "portd/core/config.h"
#include "portd/sms/send_queue.h"
#include "portd/sms/smsudps.h"
#include "portd/sms/text.h"

namespace portd {
namespace {

sms_gsm_port* the_port = nullptr;
std::unique_ptr<framework::timer> reset_timer;

bool starts_nocase(std::string_view text, std::string_view word) {
  return text.size() >= word.size() &&
         std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) ==
                  std::toupper(static_cast<unsigned char>(b));
         });
}

// "WORD" and one separator character before the password.
constexpr std::string_view reset_word = "RESET";
constexpr std::string_view reboot_word = "REBOOT";

// The password of a device command; nullopt when the text is no such command.
std::optional<std::string_view> command_password(std::string_view text, std::string_view word) {
  if (!starts_nocase(text, word)) return std::nullopt;
  return text.size() > word.size() + 1 ? text.substr(word.size() + 1) : std::string_view{};
}

// An empty admin password would let anyone's SMS reset the device: it never matches.
bool admin_password_ok(std::string_view given) {
  const auto admin = platform::getsyscfg("ADMIN_PASSWORD");
  return admin && !admin->empty() && given == *admin;
}

void reboot_later(void*) {
  if (the_port) the_port->reboot_device();
}

// What may be dialled: digits, '*' and '#'.
bool dial_text_ok(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#';
  });
}

}  // namespace

void set_sms_port(sms_gsm_port* port) { the_port = port; }
sms_gsm_port* sms_port() { return the_port; }

int send_sms_text(sms_gsm_port& port, std::string_view number, std::string_view text) {
  if (text.empty() || !valid_number(number)) return -1;
  // A text longer than one SMS goes out in parts rather than cut.
  const auto message = code_message(text, coding_ucs2);
  if (!message) return -1;
  const int parts = std::max(message->parts, 1);
  for (int part = 1; part <= parts; ++part) {
    const auto pdu = build_part(*message, number, message->parts > 0 ? part : 0);
    if (!pdu || port.send_pdu(*pdu, [](int) {}) < 0) return -1;
  }
  return 0;
}

int send_sms_text(std::string_view number, std::string_view text) {
  return the_port ? send_sms_text(*the_port, number, text) : -1;
}

int sms_op_mode() {
  if (syscfg_is("SMS_MODE", "RELAY")) return 2;
  if (syscfg_is("SMS_MODE", "DIAL")) return 1;
  return 0;
}

int is_sms_dial() { return static_cast<int>(key_number("SMS_DIAL_ENABLE", 0, 10)); }

void filt_plus(std::string& text) {
  std::erase_if(text, [](char c) { return c == '+' || c == '(' || c == ')'; });
}

std::string mask_sms_command(std::string_view text) {
  for (const std::string_view word : {reset_word, reboot_word}) {
    if (starts_nocase(text, word) && text.size() > word.size() + 1)
      return std::string(text.substr(0, word.size() + 1)) + "***";
  }
  return std::string(text);
}

void handle_sms(sms_gsm_port& port, sms_cli* client, const pdu& record) {
  const std::string shown = mask_sms_command(record.text);
  DEBUG_LOG(framework::log_message, "src num is: %s\nSMS=[%s]", record.sender.c_str(),
            shown.c_str());
  const std::string_view text = record.text;
  if (starts_nocase(text, "INFO")) {
    const std::string version = platform::getsyscfg("@version").value_or("");
    const std::string lan = platform::getsyscfg("@eth0_ip").value_or("");
    const std::string pc = platform::getsyscfg("@eth1_ip").value_or("");
    const std::string reply = sms_text::format(info_reply_max, "%sLAN=%s\nPC=%s\n", version.c_str(),
                                               lan.c_str(), pc.c_str());
    send_sms_text(port, record.sender, reply);
  } else if (const auto given = command_password(text, reset_word)) {
    if (admin_password_ok(*given)) {
      DEBUG_LOG(framework::log_message, "reseting...");
      platform::syscfg_reset();
      reset_timer = framework::create_timer(reset_reboot_delay, nullptr, reboot_later);
      framework::start_timer(*reset_timer, 1);
    }
  } else if (const auto given_reboot = command_password(text, reboot_word)) {
    if (admin_password_ok(*given_reboot)) {
      DEBUG_LOG(framework::log_message, "rebooting...");
      port.reboot_device();
    }
  } else if (sms_op_mode() == 1) {
    handle_sms_dial(port, record);
  } else if (sms_op_mode() == 2) {
    handle_sms_relay(port, record);
  }
  if (client) client->new_recv(record.sender, shown);
}

void handle_sms_dial(sms_gsm_port& port, const pdu& record) {
  const int mode = is_sms_dial();
  if (mode < 1 || mode > 3) return;
  std::string number = record.text;
  if (!number.empty() && !std::isdigit(static_cast<unsigned char>(number.back())))
    number.pop_back();
  filt_plus(number);
  const std::string& sender = record.sender;
  const std::string_view sender_digits =
      std::string_view(sender).substr(sender.starts_with('+') ? 1 : 0);
  // The text and the sender become port texts and a number dialled: nothing but a dial string
  // may pass, and a call already on the line is never disturbed.
  if (!dial_text_ok(number) || !dial_text_ok(sender_digits) || port.channel().busy()) {
    DEBUG_LOG(framework::log_message, "sms dial refused: [%s] from [%s]", number.c_str(),
              record.sender.c_str());
    return;
  }
  if (mode == 1) port.send_text("PNUM " + sender);
  if (mode == 2) platform::setsyscfg("L1_T_FW_NUM_TO_PSTN", sender);
  port.send_text("hd");
  std::string dialled = platform::getsyscfg("SMS_PREFIX").value_or("") + number;
  if (mode == 3) dialled += "*" + sender;
  port.send_text(dialled.substr(0, sms_number_max));
  port.wait_answer();
}

void handle_sms_relay(sms_gsm_port& port, const pdu& record) {
  const auto target = platform::getsyscfg("SMS_FW_NUM");
  if (!target || target->empty()) return;
  port.send_text(sms_text::format(sms_relay_max, "MSG %s\n%s\n%s", target->c_str(),
                                  record.sender.c_str(), record.text.c_str()));
}

}  // namespace portd
