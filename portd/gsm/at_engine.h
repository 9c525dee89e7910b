// The GSM module's AT command engine: the serial line, the command queue with its pacing and its
// wait for an expected reply, and the one place where a command text is built from outside text.
// Everything portd writes to the module goes through here; what a reply line means is
// gsm/replies.h, the module's power-up and checks gsm/module.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/timer.h"
#include "portd/core/state_machine.h"

namespace portd {

struct fxo_channel;

// ---- checked builders. Outside text (a SIP request URI, a port text, a setting, an SMS
// server's request) reaches the module only through these. They refuse a text that does not
// fit, never strip it: a number with one stray character is not the number that was asked for.
namespace at {

// Dial strings (ATD and USSD): digits, '*', '#', '+', A to D and the pause characters ',', 'p',
// 'P', 'w', 'W'. Not empty, at most dial_max characters.
inline constexpr std::size_t dial_max = 64;
bool dial_string_ok(std::string_view number);
// A USSD code: begins with '*' or '#' and ends with '#'.
bool is_ussd(std::string_view number);
std::optional<std::string> dial(std::string_view number);     // "ATD%s;"
std::optional<std::string> ussd_dial(std::string_view code);  // "AT+USSD=%s"
std::optional<std::string> tone(char key);                    // "AT+VTS=%c", one DTMF key
// "AT+CCFC=%d,%d" and, for a registration (mode 3), ",\"%s\"" with an optional '+' and digits;
// for reason 2 with a time also ",%d,7,\"\",128,%d" (number type, time).
std::optional<std::string> call_forward(int reason, int mode, std::string_view number, int seconds);
std::string call_wait(int mode);  // "AT+CCWA=1,%d"
// "AT+CUSD=1,\"%s\"": printable text without quote or backslash, at most ussd_text_max bytes
// (UTF-8 above 0x7F passes), so that the command fits the module's line whole.
inline constexpr std::size_t ussd_text_max = 1000;
std::optional<std::string> ussd_request(std::string_view text);
inline constexpr std::string_view ussd_end = "AT+CUSD=2";
// "AT+EGMR=1,7,\"%s\"": exactly 15 digits.
std::optional<std::string> imei_write(std::string_view imei);
std::string cmgs(int tpdu_length);  // "AT+CMGS=%d"

// True when the text may stand inside one command line: no CR, LF, Ctrl-Z (0x1A, ends a PDU)
// or ESC (0x1B, cancels one), and no NUL.
bool command_text_ok(std::string_view text);

}  // namespace at

// Ids of gsm_atcmd_table, the row index.
namespace atcmd {
inline constexpr int answer = 0;  // "ATA"
inline constexpr int hang_up = 1;
inline constexpr int dial = 2;
inline constexpr int model = 3;
inline constexpr int registration = 4;
inline constexpr int signal = 5;
inline constexpr int activity = 6;
}  // namespace atcmd
struct atcmd_row {
  int id;
  const char* text;
};
extern const atcmd_row gsm_atcmd_table[];
const char* getcmd(int id);

// Terminators: 0 ends the line with CR LF, anything else is the one byte written instead.
inline constexpr std::uint8_t term_crlf = 0;
inline constexpr std::uint8_t term_cr = 0x0D;
inline constexpr std::uint8_t term_ctrl_z = 0x1A;

// Delays at queueing: 0 puts the command at the head of the queue; a delay below 1 (0 and -1
// included) waits default_delay after the command is written.
inline constexpr int delay_head = 0;
inline constexpr int delay_default = -1;
inline constexpr std::chrono::milliseconds default_delay{1000};
inline constexpr std::chrono::milliseconds no_response_time{55000};
inline constexpr std::chrono::milliseconds send_tick{1000};

// An SMS is one queued command: "AT+CMGS=%d" and its PDU go out back to back and nothing else
// is written between them. done gets 0 when the module took it, else the module's error number
// (500 when it gave none or never answered). tries counts the writes still allowed.
using sms_done = std::function<void(int status)>;
struct sms_submit {
  std::string pdu_hex;  // the whole PDU, "%02X" per byte, SMSC length byte first
  int tpdu_length = 0;  // the PDU without its SMSC length byte
  int tries = 3;
  sms_done done;
  bool pdu_written = false;
};

// One queued command.
struct at_cmd {
  std::string text;  // the command, or the bytes of a raw command
  std::chrono::milliseconds delay = default_delay;
  std::string expect;  // the reply prefix that ends the wait; empty: no wait
  std::uint8_t terminator = term_crlf;
  bool raw = false;
  std::optional<sms_submit> sms;
};

// What the module reports to the SMS side (the SMS-server client, received SMS, USSD). The SMS
// side implements it; every slot has a quiet default so that the GSM line runs without it.
class gsm_sms_client {
 public:
  virtual ~gsm_sms_client() = default;
  // The PDU line that followed "+CMT" (hexadecimal, CR dropped).
  virtual void sms_received(std::string_view pdu_line) { (void)pdu_line; }
  // The "+CUSD:" answer, "OK", or ",\"USSD send failed!\",15" when the module refused the
  // request or never answered.
  virtual void ussd_report(std::string_view line) { (void)line; }
  // Results of the network services (gsm/services.h), for a server that asked: "CWOK", ...
  virtual void call_wait_return(std::string_view result) { (void)result; }
  virtual void call_forward_return(std::string_view result) { (void)result; }
  virtual void call_wait_state(int status) { (void)status; }
  virtual void call_forward_state(int status, std::string_view number, int seconds) {
    (void)status, (void)number, (void)seconds;
  }
  // The line went off hook ("ACTIVE") or on hook ("IDLE").
  virtual void line_state(std::string_view state) { (void)state; }
  // A call: direction 1 incoming with the caller's number, 2 outgoing with the dialled one.
  virtual void call_record(int direction, std::string_view number) {
    (void)direction, (void)number;
  }
  // A SIP MESSAGE to relay as an SMS ("SMS_MODE" "RELAY"): the SMS side encodes it and sends it
  // with send_sms_pdu.
  virtual void relay_message(std::string_view number, std::string_view text) {
    (void)number, (void)text;
  }
  // A number the GSM caller dialled that the dial plan marks as local: 2 when it was an
  // address read-out code that was handled, 0 otherwise.
  virtual int star_command(fxo_channel& channel, std::string_view number) {
    (void)channel, (void)number;
    return 0;
  }
};

// Where the module gets its SMS side when it is created; null runs the line without one.
// main sets it before the channels are created.
using sms_client_factory = std::unique_ptr<gsm_sms_client> (*)(fxo_channel& owner);
extern sms_client_factory gsm_sms_init;

// The one GSM module.
struct gsm_module : portd_state_machine {
  explicit gsm_module(fxo_channel& owner);
  ~gsm_module();

  fxo_channel* owner = nullptr;
  std::unique_ptr<framework::timer> info_timer;
  std::unique_ptr<framework::timer> send_timer;
  std::unique_ptr<framework::timer> no_response_timer;
  std::deque<at_cmd> queue;  // written from the head
  std::unique_ptr<gsm_sms_client> sms_cli;

  // The wait. While awaited is set nothing is written.
  std::string awaited;                // the awaited prefix; empty: none
  std::optional<at_cmd> awaited_cmd;  // the command that set it (an SMS keeps its PDU here)
  int awaited_stage = 0;              // 1 once the prefix was seen (an SMS: its echo)

  int call_activity = -1;  // the last "+CPAS", -1 when none is known
  // Network services (gsm/services.h).
  bool chain_running = false;
  int reason_in_progress = -1;
  bool set_flag = false;
  std::string forward_number;
  int forward_query_mark = 0;  // 2 while a no-reply query wants the time field
  // Pins (gsm/module.cpp).
  int power_pin = -1;
  int power_key_pin = 5;
  int poll_toggle = 0;
};

// The process-wide module, null until gsm_init made it.
extern gsm_module* gsm;

// ---- the queue. Every function refuses (returns -1, queues nothing) a text that
// at::command_text_ok rejects or that is longer than a command line takes (command_max), since
// a cut command is another command; 0 when the command was queued.
// delay 0 puts the command at the head, any other at the tail.
int gsm_push_cmd(std::string_view text, int delay_ms);
int gsm_push_cmd2(std::string_view text, int delay_ms, std::string_view expect,
                  std::uint8_t terminator);
int gsm_push_cmd3(int id, int delay_ms);
// A raw command (a text SMS in the module's own form): the bytes are written as they are,
// always at the tail.
int gsm_push_cmd4(std::span<const std::uint8_t> bytes, int delay_ms, std::string_view expect,
                  std::uint8_t terminator);

// ---- the three slots of the module.
// A call or a USSD code: "ATD%s;" or "AT+USSD=%s". A number the builders refuse is not dialled
// and the call attempt ends ("GSMDropCall" on the channel). 0, or -1 when refused.
int gsm_atd(gsm_module& module, std::string_view number);
// One DTMF key during a call; -1 for a key that is not a DTMF key.
int gsm_vts(gsm_module& module, char key);
// An SMS-SUBMIT PDU (SMSC length byte first, as the codec makes it), written at most three
// times. -1 for an empty PDU or one longer than the module takes.
inline constexpr std::size_t pdu_max = 176;
int send_sms_pdu(gsm_module& module, std::span<const std::uint8_t> pdu, sms_done done);

// Ends a wait: the queue moves on.
void release_wait_msg(gsm_module& module);
// The send timer's tick and the no-response timer.
void gsm_send_cmd(void* module);
void cmd_no_response(void* module);
// The awaited-reply check, for a line no unsolicited rule took (CR already dropped or not).
void check_awaited_reply(gsm_module& module, std::string_view line);

// ---- the serial line.
extern int tty_fd;
extern int bps;  // announced with "AT+IPR=%d"
extern bool gsm_debug;
inline constexpr std::size_t tty_buf_size = 2048;
inline constexpr std::size_t tty_read_size = 512;
inline constexpr std::size_t parser_line_max = 511;
inline constexpr std::size_t write_line_max = 1024;
inline constexpr std::size_t command_max = write_line_max - 2;  // room for CR LF

// 0 when open already, the descriptor, or -1.
int tty_init(fxo_channel& owner);
// The speed code for "SBPS" (bps follows it).
unsigned get_bps();
void set_tty_bps(unsigned speed);
void tty_callback(void* owner, int mask, int fd);

// Cuts serial input into the parser's lines: a line ends at its line feed (the CR stays), a
// chunk that does not end with one waits for more (up to tty_buf_size), and an overlong line
// is handed over in chunks of parser_line_max.
class tty_lines {
 public:
  std::vector<std::string> feed(std::string_view chunk);
  void clear() { held_.clear(); }

 private:
  std::string held_;
};

// Writes one command line (and its terminator) to the module. Tests read what is written here.
using tty_writer = void (*)(std::string_view bytes);
void set_tty_writer(tty_writer writer);  // nullptr: the serial line
void gsm_write(std::string_view bytes, std::uint8_t terminator);

}  // namespace portd
