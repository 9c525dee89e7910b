// The AT engine: builders, the queue and its wait, and the serial line.
#include "portd/gsm/at_engine.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "framework/log.h"
#include "platform/device.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/replies.h"

namespace portd {

using framework::log_message;
using framework::log_syserror;

namespace {

constexpr std::string_view dial_characters = "0123456789*#+ABCD,pPwW";
constexpr std::size_t imei_digits = 15;
constexpr std::chrono::milliseconds cmgs_delay{500};
constexpr int cms_no_retry = 28;  // unassigned number: another try cannot help
constexpr int sms_failed = 500;
constexpr std::string_view cmgs_prefix = "AT+CMGS";
constexpr std::string_view ussd_failed = ",\"USSD send failed!\",15";

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

tty_writer writer = nullptr;

std::chrono::milliseconds delay_of(int delay_ms) {
  return delay_ms < 1 ? default_delay : std::chrono::milliseconds(delay_ms);
}

int enqueue(at_cmd command, int delay_ms, bool at_head) {
  if (gsm == nullptr) return -1;
  if (!command.raw && !at::command_text_ok(command.text)) {
    DEBUG_LOG(log_message, "refused AT command with a line break or control byte");
    return -1;
  }
  if (command.text.empty() || command.text.size() > command_max) return -1;
  command.delay = delay_of(delay_ms);
  if (at_head)
    gsm->queue.push_front(std::move(command));
  else
    gsm->queue.push_back(std::move(command));
  return 0;
}

// The error number of "+CMS ERROR: %d" or "+CME ERROR: %d"; 0 for a plain "ERROR".
int error_number(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view rest = line.substr(colon + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int value = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), value);
  return value;
}

bool is_error(std::string_view line) {
  return starts_nocase(line, "ERROR") ||
         line.substr(std::min<std::size_t>(5, line.size())).starts_with("ERROR");
}

void start_wait(gsm_module& module, const at_cmd& command, std::string_view prefix) {
  module.awaited = std::string(prefix);
  module.awaited_cmd = command;
  module.awaited_stage = 0;
  framework::start_timer(*module.no_response_timer, 0);
}

void finish_sms(gsm_module& module, int status) {
  sms_done done;
  if (module.awaited_cmd && module.awaited_cmd->sms)
    done = std::move(module.awaited_cmd->sms->done);
  release_wait_msg(module);
  if (done) done(status);
}

void sms_line(gsm_module& module, std::string_view line) {
  sms_submit& sms = *module.awaited_cmd->sms;
  if (starts_nocase(line, cmgs_prefix)) {
    module.awaited_stage = 1;  // the echo of "AT+CMGS="
  } else if (line.starts_with("+CMGS:") || (module.awaited_stage == 1 && line.starts_with("OK"))) {
    finish_sms(module, 0);
  } else if (is_error(line)) {
    const int number = error_number(line);
    --sms.tries;
    if (sms.tries > 0 && number != cms_no_retry) {
      // Written again as a whole, ahead of everything else.
      at_cmd again = std::move(*module.awaited_cmd);
      again.sms->pdu_written = false;
      release_wait_msg(module);
      module.queue.push_front(std::move(again));
    } else {
      finish_sms(module, number != 0 ? number : sms_failed);
    }
  }
}

}  // namespace

// ---- builders

namespace at {

bool command_text_ok(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\x1a\x1b\0", 5)) == std::string_view::npos;
}

bool dial_string_ok(std::string_view number) {
  return !number.empty() && number.size() <= dial_max &&
         number.find_first_not_of(dial_characters) == std::string_view::npos;
}

bool is_ussd(std::string_view number) {
  return number.size() >= 2 && (number.front() == '*' || number.front() == '#') &&
         number.back() == '#';
}

std::optional<std::string> dial(std::string_view number) {
  if (!dial_string_ok(number)) return std::nullopt;
  return "ATD" + std::string(number) + ";";
}

std::optional<std::string> ussd_dial(std::string_view code) {
  if (!dial_string_ok(code) || !is_ussd(code)) return std::nullopt;
  return "AT+USSD=" + std::string(code);
}

std::optional<std::string> tone(char key) {
  if (std::string_view("0123456789*#ABCD").find(key) == std::string_view::npos || key == '\0')
    return std::nullopt;
  return std::string("AT+VTS=") + key;
}

std::optional<std::string> call_forward(int reason, int mode, std::string_view number,
                                        int seconds) {
  constexpr int type_international = 145;
  constexpr int type_national = 129;
  if (reason < 0 || reason > 5 || mode < 0 || mode > 4) return std::nullopt;
  std::string text = "AT+CCFC=" + std::to_string(reason) + "," + std::to_string(mode);
  if (mode != 3) return text;
  const std::string_view digits = number.starts_with('+') ? number.substr(1) : number;
  if (!is_digits(digits) || digits.size() > dial_max) return std::nullopt;
  text += ",\"" + std::string(number) + "\"";
  if (reason == 2 && seconds != 0) {
    text += "," + std::to_string(number.starts_with('+') ? type_international : type_national) +
            ",7,\"\",128," + std::to_string(seconds);
  }
  return text;
}

std::string call_wait(int mode) { return "AT+CCWA=1," + std::to_string(mode); }

std::optional<std::string> ussd_request(std::string_view text) {
  if (text.empty() || text.size() > ussd_text_max) return std::nullopt;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') return std::nullopt;
  }
  return "AT+CUSD=1,\"" + std::string(text) + "\"";
}

std::optional<std::string> imei_write(std::string_view imei) {
  if (imei.size() != imei_digits || !is_digits(imei)) return std::nullopt;
  return "AT+EGMR=1,7,\"" + std::string(imei) + "\"";
}

std::string cmgs(int tpdu_length) { return "AT+CMGS=" + std::to_string(tpdu_length); }

}  // namespace at

const atcmd_row gsm_atcmd_table[] = {{atcmd::answer, "ATA"},
                                     {atcmd::hang_up, "ATH"},
                                     {atcmd::dial, "ATD"},
                                     {atcmd::model, "AT+CGMM"},
                                     {atcmd::registration, "AT+CREG?"},
                                     {atcmd::signal, "AT+CSQ"},
                                     {atcmd::activity, "AT+CPAS"},
                                     {0, nullptr}};

const char* getcmd(int id) {
  constexpr int rows = static_cast<int>(std::size(gsm_atcmd_table)) - 1;
  return id >= 0 && id < rows ? gsm_atcmd_table[id].text : nullptr;
}

gsm_module* gsm = nullptr;
sms_client_factory gsm_sms_init = nullptr;
int tty_fd = -1;
int bps = 9600;
bool gsm_debug = false;

// ---- the queue

int gsm_push_cmd(std::string_view text, int delay_ms) {
  return gsm_push_cmd2(text, delay_ms, {}, term_crlf);
}

int gsm_push_cmd2(std::string_view text, int delay_ms, std::string_view expect,
                  std::uint8_t terminator) {
  at_cmd command;
  command.text = std::string(text);
  command.expect = std::string(expect);
  command.terminator = terminator;
  return enqueue(std::move(command), delay_ms, delay_ms == delay_head);
}

int gsm_push_cmd3(int id, int delay_ms) {
  const char* text = getcmd(id);
  return text == nullptr ? -1 : gsm_push_cmd(text, delay_ms);
}

int gsm_push_cmd4(std::span<const std::uint8_t> bytes, int delay_ms, std::string_view expect,
                  std::uint8_t terminator) {
  at_cmd command;
  command.text.assign(bytes.begin(), bytes.end());
  command.expect = std::string(expect);
  command.terminator = terminator;
  command.raw = true;
  return enqueue(std::move(command), delay_ms, false);
}

int gsm_atd(gsm_module& module, std::string_view number) {
  if (at::is_ussd(number)) {
    const auto text = at::ussd_dial(number);
    if (text) gsm_push_cmd(*text, static_cast<int>(default_delay.count()));
    // A USSD code is no call: the attempt ends at once and the answer comes as "+CUSD".
    if (module.owner != nullptr) module.owner->emit_event("GSMDropCall");
    module.emit_event("GSMOutCall");
    return text ? 0 : -1;
  }
  const auto text = at::dial(number);
  if (!text) {
    DEBUG_LOG(log_message, "refused to dial a number with a character no dial string takes");
    if (module.owner != nullptr) module.owner->emit_event("GSMDropCall");
    module.emit_event("GSMOutCall");
    return -1;
  }
  return gsm_push_cmd(*text, delay_default);
}

int gsm_vts(gsm_module& module, char key) {
  (void)module;
  constexpr int vts_delay_ms = 500;
  const auto text = at::tone(key);
  return text ? gsm_push_cmd(*text, vts_delay_ms) : -1;
}

int send_sms_pdu(gsm_module& module, std::span<const std::uint8_t> pdu, sms_done done) {
  if (pdu.size() < 2 || pdu.size() > pdu_max) return -1;
  (void)module;
  at_cmd command;
  command.text = at::cmgs(static_cast<int>(pdu.size()) - 1);
  command.terminator = term_cr;
  sms_submit sms;
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const std::uint8_t byte : pdu) {
    sms.pdu_hex.push_back(hex[byte >> 4]);
    sms.pdu_hex.push_back(hex[byte & 0x0f]);
  }
  sms.tpdu_length = static_cast<int>(pdu.size()) - 1;
  sms.done = std::move(done);
  command.sms = std::move(sms);
  return enqueue(std::move(command), static_cast<int>(cmgs_delay.count()), false);
}

void release_wait_msg(gsm_module& module) {
  module.awaited.clear();
  module.awaited_cmd.reset();
  module.awaited_stage = 0;
  if (module.no_response_timer) framework::stop_timer(*module.no_response_timer);
}

void gsm_send_cmd(void* arg) {
  auto& module = *static_cast<gsm_module*>(arg);
  framework::stop_timer(*module.send_timer);
  std::chrono::milliseconds next = send_tick;
  if (module.awaited_cmd && module.awaited_cmd->sms && !module.awaited_cmd->sms->pdu_written) {
    // The second half of an SMS: nothing else may come between the two.
    module.awaited_cmd->sms->pdu_written = true;
    gsm_write(module.awaited_cmd->sms->pdu_hex, term_ctrl_z);
  } else if (module.awaited.empty() && !module.queue.empty()) {
    at_cmd command = std::move(module.queue.front());
    module.queue.pop_front();
    gsm_write(command.text, command.terminator);
    next = command.delay;
    if (command.sms) {
      next = cmgs_delay;
      start_wait(module, command, cmgs_prefix);
    } else if (!command.expect.empty()) {
      start_wait(module, command, command.expect);
    }
  }
  framework::set_timer_interval(*module.send_timer, next);
  framework::start_timer(*module.send_timer, 1);
}

void cmd_no_response(void* arg) {
  auto& module = *static_cast<gsm_module*>(arg);
  framework::stop_timer(*module.no_response_timer);
  if (module.awaited_cmd && module.awaited_cmd->sms) {
    finish_sms(module, sms_failed);
    return;
  }
  const bool ussd = starts_nocase(module.awaited, "+CUSD");
  release_wait_msg(module);
  // The SMS side marks a USSD dialogue busy until it hears an answer; silence is one.
  if (ussd && module.sms_cli) module.sms_cli->ussd_report(ussd_failed);
}

void check_awaited_reply(gsm_module& module, std::string_view line) {
  if (module.awaited.empty()) return;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (module.awaited_cmd && module.awaited_cmd->sms) {
    sms_line(module, line);
    return;
  }
  const std::string awaited = module.awaited;
  const auto awaited_is = [&](std::string_view prefix) { return starts_nocase(awaited, prefix); };
  if (module.awaited_stage == 1) return;  // only an SMS waits past its prefix
  if (starts_nocase(line, awaited)) {
    if (awaited_is("%CMGSS")) {
      release_wait_msg(module);
    } else if (awaited_is("+CUSD:")) {
      release_wait_msg(module);
      if (module.sms_cli) module.sms_cli->ussd_report(line);
    } else if (awaited_is("+CCWA")) {
      release_wait_msg(module);
      report_call_wait_state(module, line);
    } else if (awaited_is("+CCFC")) {
      release_wait_msg(module);
      report_call_forward_state(module, line);
    } else {
      module.awaited_stage = 1;
    }
    return;
  }
  const bool error = is_error(line);
  const bool ok = starts_nocase(line, "OK");
  if (!error && !ok) return;
  const std::string_view result = error ? "ERROR" : "OK";
  if (awaited_is("+CUSD")) {
    release_wait_msg(module);
    if (module.sms_cli) module.sms_cli->ussd_report(error ? ussd_failed : "OK");
  } else if (awaited_is("CCWA") || (error && awaited_is("+CCWA"))) {
    // A query that the network refuses has no answer line to wait for.
    release_wait_msg(module);
    report_call_wait_return(module, result);
  } else if (awaited_is("CCFC") || (error && awaited_is("+CCFC"))) {
    release_wait_msg(module);
    report_call_forward_return(module, result);
  } else if (error) {
    release_wait_msg(module);
  }
}

// ---- the serial line

void set_tty_writer(tty_writer w) { writer = w; }

void gsm_write(std::string_view bytes, std::uint8_t terminator) {
  if (bytes.empty()) return;
  std::string line(bytes.substr(0, command_max));
  if (terminator == term_crlf)
    line += "\r\n";
  else
    line += static_cast<char>(terminator);
  if (gsm_debug) DEBUG_LOG(log_message, "%s", log_masked(bytes).c_str());
  if (writer != nullptr) {
    writer(line);
    return;
  }
  if (tty_fd < 0) return;
  // A full line is dropped rather than waited for; the module's silence rule then acts.
  const ssize_t written = ::write(tty_fd, line.data(), line.size());
  (void)written;
}

std::vector<std::string> tty_lines::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  const std::size_t room = tty_buf_size - 1 - std::min(held_.size(), tty_buf_size - 1);
  held_.append(chunk.substr(0, room));
  if (!(chunk.ends_with('\n') || held_.size() >= tty_buf_size - 1)) return lines;
  std::string_view text = held_;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    do {
      lines.emplace_back(line.substr(0, parser_line_max));
      line.remove_prefix(std::min(line.size(), parser_line_max));
    } while (!line.empty());
  }
  held_.clear();
  return lines;
}

namespace {
tty_lines serial_lines;
framework::sock_watch tty_watch;
}  // namespace

unsigned get_bps() {
  bps = static_cast<int>(key_number("SBPS", bps, 10));
  switch (bps) {
    case 384:
    case 38400:
      bps = 38400;
      return B38400;
    case 1152:
      bps = 115200;
      return B115200;
    default:
      bps = 9600;
      return B9600;
  }
}

void set_tty_bps(unsigned speed) {
  termios attributes{};
  if (::tcgetattr(tty_fd, &attributes) == 0) {
    attributes.c_cflag = speed | CS8 | CREAD | CLOCAL;
    attributes.c_iflag = 0;
    attributes.c_oflag = 0;
    attributes.c_lflag = 0;
    ::cfsetispeed(&attributes, speed);
    ::cfsetospeed(&attributes, speed);
    ::tcsetattr(tty_fd, TCSANOW, &attributes);
    ::tcflush(tty_fd, TCIFLUSH);
  }
  serial_lines.clear();
}

int tty_init(fxo_channel& owner) {
  if (tty_fd >= 0) return 0;
  tty_fd = platform::device_open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (tty_fd < 0) {
    std::perror("open /dev/ttyS0");
    return -1;
  }
  set_tty_bps(get_bps());
  tty_watch = framework::sock_watch(tty_fd, 1, &owner, tty_callback);
  return tty_fd;
}

void tty_callback(void* owner, int mask, int fd) {
  constexpr int readable = 1;
  constexpr int failed = 8;
  if ((mask & failed) != 0) DEBUG_LOG(log_syserror, "tty");
  if ((mask & readable) == 0) return;
  char chunk[tty_read_size];
  const ssize_t got = ::read(fd, chunk, sizeof chunk);
  if (got < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) DEBUG_LOG(log_syserror, "tty read");
    return;
  }
  for (const std::string& line : serial_lines.feed({chunk, static_cast<std::size_t>(got)}))
    parse_tty_info(*static_cast<fxo_channel*>(owner), line);
}

}  // namespace portd
