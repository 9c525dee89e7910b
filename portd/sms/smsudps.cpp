#include "portd/sms/smsudps.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "framework/log.h"
#include "framework/net.h"
#include "platform/store.h"
#include "portd/core/channel.h"
#include "portd/core/config.h"
#include "portd/gsm/at_engine.h"
#include "portd/sms/pdu.h"
#include "portd/sms/sim_exp.h"
#include "portd/sms/text.h"

namespace portd {
namespace {

using sms_text::format;

// How a failed send of a USSD answer or a call-service result is logged.
constexpr std::string_view answer_failure = "sendto error";

// Texts are cut to what a 1024-byte buffer holds with its NUL.
constexpr std::size_t registration_max = 1023;
constexpr std::size_t reply_max = 1023;
constexpr std::size_t ussd_reply_max = reply_max + ussd_answer_max;
constexpr std::size_t gsm_num_max = 127;
constexpr std::size_t ussd_request_max = 1000;
// USSD answers in these coding schemes come as hexadecimal UCS2.
constexpr int ussd_ucs2_schemes[] = {15, 72};
constexpr std::string_view ussd_failed = ",\"USSD send failed!\",15";

std::string field(std::string_view text) { return std::string(text.substr(0, field_max)); }

std::string setting(std::string_view key) { return platform::getsyscfg(key).value_or(""); }

// A decimal setting; the fallback when it is unset or empty, or holds no number (named).
int decimal_setting(std::string_view key, int fallback = 0) {
  return static_cast<int>(key_number(key, fallback, 10));
}

std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// The answer of a "+CUSD:" line: the text between its first two double quotes, decoded from
// hexadecimal UCS2 when the scheme after it says so; "" without two quotes.
std::string ussd_answer(std::string_view line) {
  const auto open = line.find('"');
  const auto close = open == std::string_view::npos ? open : line.find('"', open + 1);
  if (close == std::string_view::npos) return {};
  const std::string_view quoted = line.substr(open + 1, close - open - 1);
  // The scheme follows the comma after the quote, with or without a blank before it.
  std::string_view after = line.substr(close + 1);
  if (after.starts_with(',')) after.remove_prefix(1);
  const int scheme = sms_text::fields(after).number();
  const bool hex = std::ranges::find(ussd_ucs2_schemes, scheme) != std::end(ussd_ucs2_schemes);
  const auto raw = hex ? pdu_strtoul(quoted) : std::nullopt;
  std::string answer = raw ? ucs2toutf8(*raw) : std::string(quoted);
  if (answer.size() > ussd_answer_max) answer.resize(ussd_answer_max);
  return answer;
}

// A UDP socket bound to the any-address and the port; invalid when either fails (logged).
platform::unique_fd bound_socket(std::uint16_t port) {
  platform::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    DEBUG_LOG(framework::log_message, "socket create error:%m");
    return fd;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    DEBUG_LOG(framework::log_message, "bind:%m");
    return {};
  }
  return fd;
}

// Log copies: "***" in place of the text from begin up to the first of ends, or to the end.
void mask_from(std::string& text, std::size_t begin, std::string_view ends) {
  const auto end = text.find_first_of(ends, begin);
  text.replace(begin, (end == std::string::npos ? text.size() : end) - begin, "***");
}

// Where the word after the first n runs of blanks begins; npos when the text has fewer.
std::size_t word_start(std::string_view text, int n) {
  std::size_t at = 0;
  for (int word = 0; word < n && at != std::string_view::npos; ++word) {
    at = text.find(' ', at);
    while (at != std::string_view::npos && at < text.size() && text[at] == ' ') ++at;
  }
  return at;
}

// The GSM-line operations behind the server's commands.

std::string get_gsm_num() { return setting("GSM_NUMBER").substr(0, gsm_num_max); }

// 0, or -1 when the number could not be stored.
int set_gsm_num(std::string_view number) {
  if (number.empty() || platform::setsyscfg("GSM_NUMBER", number) < 0) return -1;
  std::fprintf(stdout, "num %.*s \n", static_cast<int>(number.size()), number.data());
  std::fflush(stdout);
  platform::syscfg_save();
  return 0;
}

int get_exp_time(const portd_channel& channel) {
  return decimal_setting(format(syscfg_key_max, "L%d_SIM_EXP", channel.id + 1));
}

// The new budget takes effect at once, and survives a restart.
void set_exp_time(portd_channel& channel, int minutes) {
  platform::setsyscfg(format(syscfg_key_max, "L%d_SIM_EXP", channel.id + 1),
                      std::to_string(minutes));
  sim_exp_init(channel);
  platform::syscfg_save();
}

// The budget of line 1, whatever the channel.
int get_remain_time() {
  // The budget writes "NO LIMIT" there for a line without one; it reads as 0.
  if (syscfg_is("L1_SIM_REMAIN_M", "NO LIMIT")) return 0;
  return decimal_setting("L1_SIM_REMAIN_M");
}

// The line state that the GSM port writes, and the older key before it.
std::string get_gsm_state(const portd_channel& channel) {
  if (auto state = get_syscfg("LINE%d_STATE", channel.id + 1)) return *state;
  return setting("LINE_STATE");
}

// One command from the server, as its handler sees it.
struct request {
  request(sms_cli& client, std::string_view text, const sockaddr_in& from)
      : client(client), text(text), from(from), in(text) {
    in.word();  // the keyword
  }
  sms_cli& client;
  std::string_view text;    // the whole datagram
  const sockaddr_in& from;  // where replies go
  sms_text::fields in;      // the fields after the keyword
  int id = 0;               // for the rows whose id and password the dispatcher reads
  portd_channel& channel() const { return client.port->channel(); }
};

// The reply to the source of the command; "" for none.
using command_handler = std::string (*)(request&);

std::string password_error(std::string_view refusal, int id) {
  return format(reply_max, "%.*s %d PasswordError", static_cast<int>(refusal.size()),
                refusal.data(), id);
}

// USSD: one dialogue at a time, and every request id above the last.

std::string on_ussdexit(request& r) {
  ussd_session& ussd = r.client.ussd;
  if (ussd.busy || r.id <= ussd.last_id) return {};
  framework::stop_timer(*ussd.timer);
  ussd.last_id = r.id;
  ussd.requester = r.from;
  r.client.ussd_exit();
  return {};
}

// The request is logged before its password is checked.
std::string on_ussd(request& r) {
  const int id = r.in.number();
  const std::string_view word = r.in.word();
  std::string_view text = r.in.rest().substr(0, ussd_request_max);
  while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  DEBUG_LOG(framework::log_message, "ussdcmd :%.*s", static_cast<int>(text.size()), text.data());
  if (!r.client.password_ok(word)) return password_error("USSDERROR", id);
  ussd_session& ussd = r.client.ussd;
  if (ussd.busy) return {};  // a newer request is neither served nor answered
  if (id <= ussd.last_id) return format(ussd_reply_max, "USSD %d %s", id, ussd.answer.c_str());
  framework::stop_timer(*ussd.timer);
  framework::start_timer(*ussd.timer, 1);
  ussd.last_id = id;
  ussd.requester = r.from;
  ussd.busy = true;
  if (r.client.port->send_ussd(text) < 0) r.client.report_ussd(ussd_failed);
  return {};
}

// Call waiting and forwarding share the USSD session's ids (here an id may repeat), and their
// result comes later from the module. queue hands the command to the module: 0, or -1.
std::string call_service(request& r, std::string_view keyword, const auto& queue) {
  ussd_session& ussd = r.client.ussd;
  if (ussd.busy || r.id < ussd.last_id) return {};
  ussd.last_id = r.id;
  ussd.requester = r.from;
  const bool queued = queue() >= 0;
  // A command that never reached the module has no result to wait for: the next result would
  // belong to another command.
  ussd.report_pending = queued;
  if (queued) return {};
  return format(reply_max, "%.*sERROR %d", static_cast<int>(keyword.size()), keyword.data(), r.id);
}

std::string on_cw(request& r) {
  return call_service(r, "CW", [&r] { return r.client.port->set_call_wait(r.in.number()); });
}

std::string on_cf(request& r) {
  return call_service(r, "CF", [&r] {
    const int reason = r.in.number();
    const int mode = r.in.number();
    const std::string number = field(r.in.word());
    const int seconds = r.in.number();
    return r.client.port->set_call_forward(reason, mode, number, seconds);
  });
}

// The line's number and its SIM talk time.

std::string on_gsm(request& r) {
  return format(reply_max,
                "GSM:%d;get_gsm_num:%s;get_exp_time:%d;get_remain_time:%d;get_gsm_state:%s", r.id,
                get_gsm_num().c_str(), get_exp_time(r.channel()), get_remain_time(),
                get_gsm_state(r.channel()).c_str());
}

std::string on_get_gsm_num(request& r) {
  return format(reply_max, "get_gsm_num %d %s", r.id, get_gsm_num().c_str());
}

// "set_gsm_num <id> <number> <pw>": the refusal names the number.
std::string on_set_gsm_num(request& r) {
  const int id = r.in.number();
  const std::string number = field(r.in.word());
  if (!r.client.password_ok(r.in.word()))
    return format(reply_max, "ERROR %d %s PasswordError", id, number.c_str());
  if (set_gsm_num(number) < 0) return format(reply_max, "ERROR %d %s seterror", id, number.c_str());
  return format(reply_max, "set_gsm_num %d %s ok", id, number.c_str());
}

std::string on_get_exp_time(request& r) {
  return format(reply_max, "get_exp_time %d %d", r.id, get_exp_time(r.channel()));
}

std::string on_get_remain_time(request& r) {
  return format(reply_max, "get_remain_time %d %d", r.id, get_remain_time());
}

// "set_exp_time <id> <minutes> <pw>".
std::string on_set_exp_time(request& r) {
  const int id = r.in.number();
  const int minutes = r.in.number();
  if (!r.client.password_ok(r.in.word())) return password_error("ERROR", id);
  set_exp_time(r.channel(), minutes);
  return format(reply_max, "set_exp_time %d %d ok", id, minutes);
}

std::string on_reset_remain_time(request& r) {
  sim_exp_reset(sim_exp_of(r.channel()));
  return format(reply_max, "reset_remain_time %d ok", r.id);
}

// Its reply has always begun with the other command's word, and servers expect it so.
std::string on_get_gsm_state(request& r) {
  return format(reply_max, "get_remain_time %d %s", r.id, get_gsm_state(r.channel()).c_str());
}

// The call and the restarts.

std::string on_svr_drop_call(request& r) {
  r.client.port->drop_call();
  return format(reply_max, "scr_drop_call %d ok", r.id);
}

// The server hears the answer before the module or the device goes down.
std::string on_svr_reboot_module(request& r) {
  r.client.send_to(r.from, format(reply_max, "svr_reboot_module %d ok", r.id));
  r.client.port->reboot_module();
  return {};
}

std::string on_svr_reboot_dev(request& r) {
  r.client.send_to(r.from, format(reply_max, "svr_reboot_dev %d ok", r.id));
  r.client.port->reboot_device();
  return {};
}

// "<type> <report id> <status>" ends a report; the id alone selects it, whatever its type.
std::string on_acknowledgement(request& r) {
  sms_text::fields ack(r.text);
  const std::string type = field(ack.word());
  const int report_id = ack.number();
  const std::string status = field(ack.word());
  if (status == "OK")
    DEBUG_LOG(framework::log_message, "%s %d OK, DONE!", type.c_str(), report_id);
  else
    DEBUG_LOG(framework::log_message, "%s %d %s, DONE!", type.c_str(), report_id, status.c_str());
  r.client.remove_recv(report_id);
  return {};
}

// The SMS that the server asks the device to send.
std::string on_done(request& r) { return r.client.sends.done(r.text); }
std::string on_send(request& r) { return r.client.sends.send(r.text, r.from); }
std::string on_password(request& r) { return r.client.sends.password(r.text); }
std::string on_msg(request& r) { return r.client.sends.msg(r.text); }

struct command_row {
  std::string_view keyword;
  // Which word of the command carries the password (0: none), for masking a log copy.
  int password_word;
  // For the commands "<keyword> <id> <pw> ...": the first word of the refusal of a wrong
  // password, the dispatcher having read the id and checked the password. Empty where the
  // handler reads its own fields.
  std::string_view refusal;
  command_handler serve;
};

// In the order they are matched, each keyword before the shorter ones it begins with; only the
// keyword's own length is compared.
constexpr command_row commands[] = {
    {"USSDEXIT", 2, "USSDERROR", on_ussdexit},
    {"USSD", 2, "", on_ussd},
    {"CW", 2, "ERROR", on_cw},
    {"CF", 2, "ERROR", on_cf},
    {"GSM", 2, "GSMERROR", on_gsm},
    {"get_gsm_num", 2, "ERROR", on_get_gsm_num},
    {"set_gsm_num", 3, "", on_set_gsm_num},
    {"get_exp_time", 2, "ERROR", on_get_exp_time},
    {"get_remain_time", 2, "ERROR", on_get_remain_time},
    {"set_exp_time", 3, "", on_set_exp_time},
    {"reset_remain_time", 2, "ERROR", on_reset_remain_time},
    {"get_gsm_state", 2, "ERROR", on_get_gsm_state},
    {"svr_drop_call", 2, "ERROR", on_svr_drop_call},
    {"svr_reboot_module", 2, "ERROR", on_svr_reboot_module},
    {"svr_reboot_dev", 2, "ERROR", on_svr_reboot_dev},
    {"RECEIVE", 0, "", on_acknowledgement},
    {"REMAIN", 0, "", on_acknowledgement},
    {"STATE", 0, "", on_acknowledgement},
    {"RECORD", 0, "", on_acknowledgement},
    {"DONE", 0, "", on_done},
    {"SEND", 0, "", on_send},
    {"PASSWORD", 2, "", on_password},
    {"MSG", 0, "", on_msg},
};

const command_row* command_of(std::string_view text) {
  for (const command_row& row : commands)
    if (text.starts_with(row.keyword)) return &row;
  return nullptr;
}

std::string serve(const command_row& row, request& r) {
  if (!row.refusal.empty()) {
    r.id = r.in.number();
    if (!r.client.password_ok(r.in.word())) return password_error(row.refusal, r.id);
  }
  return row.serve(r);
}

}  // namespace

std::unique_ptr<sms_cli> sms_cli::create(sms_gsm_port& port, std::uint16_t local_port,
                                         std::string_view server, std::uint16_t server_port,
                                         std::string id, std::string password, int coding) {
  platform::unique_fd fd = bound_socket(local_port);
  if (fd.get() < 0) return nullptr;
  const auto address = framework::gethostaddr(server);
  if (!address) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return nullptr;
  }
  std::unique_ptr<sms_cli> client(new sms_cli());
  client->port = &port;
  client->fd = std::move(fd);
  client->server = *address;
  client->server.sin_port = htons(server_port);
  client->password = std::move(password);
  client->id = std::move(id);
  client->coding = coding;
  client->report_counter = static_cast<int>(framework::timer_wall_now().tv_sec);
  client->retry_interval = std::chrono::seconds(
      decimal_setting("RETRY_INTERVAL", static_cast<int>(default_retry_interval.count())));
  client->max_retries = decimal_setting("MAX_RETRIES", default_retries);
  client->start();
  return client;
}

void sms_cli::start() {
  register_timer = framework::create_timer(
      register_interval, this, [](void* c) { static_cast<sms_cli*>(c)->sms_cli_register(); });
  framework::start_timer(*register_timer, -1);
  ussd.timer = framework::create_timer(ussd_timeout, this, ussdtimeout);
  sms_cli_register();
  watch = framework::sock_watch(fd.get(), POLLIN, this,
                                [](void* c, int, int) { static_cast<sms_cli*>(c)->receive(); });
}

sms_cli::~sms_cli() = default;

std::unique_ptr<sms_cli> sms_init(sms_gsm_port& port, std::uint16_t local_port) {
  if (!syscfg_is("SMS_SENDER", "1")) return nullptr;
  const std::string server = setting("SMS_SERVER");
  const std::string server_port = setting("SMS_PORT");
  std::string id = setting("SMS_CLI_ID");
  std::string password = setting("SMS_CLI_PASSWD");
  if (server.empty() || server_port.empty() || id.empty() || password.empty()) return nullptr;
  // No port has a default: the server is not guessed at.
  const auto number = common::read_port(server_port, common::number_form::decimal);
  if (!number) {
    name_bad_number("SMS_PORT", server_port, "no SMS server client runs", common::a_port);
    return nullptr;
  }
  return sms_cli::create(port, local_port, server, static_cast<std::uint16_t>(*number),
                         std::move(id), std::move(password), coding_7bit);
}

void sms_cli::send_to(const sockaddr_in& to, std::string_view text,
                      std::string_view failure) const {
  DEBUG_LOG(framework::log_message, "sock:%d ip:%s port:%d sendbuf:%s len:%zu", fd.get(),
            address_text(to).c_str(), ntohs(to.sin_port), masked(text, false).c_str(), text.size());
  if (::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0)
    DEBUG_LOG(framework::log_message, "%.*s:%m", static_cast<int>(failure.size()), failure.data());
}

std::string sms_cli::masked(std::string_view text, bool command) const {
  std::string out(text);
  // Reports and the registration carry the password as a field of their own.
  for (const std::string_view name : {"pass:", "password:"})
    if (const auto at = out.find(name); at != std::string::npos)
      mask_from(out, at + name.size(), ";");
  // Commands carry it as one of their words.
  const command_row* row = command ? command_of(text) : nullptr;
  if (row && row->password_word != 0)
    if (const auto at = word_start(out, row->password_word); at != std::string::npos)
      mask_from(out, at, " \r\n");
  // Wherever else it stands (a command whose words are split by other blanks, or one that is
  // not known), the password itself never reaches the log.
  if (!password.empty())
    for (auto at = out.find(password); at != std::string::npos; at = out.find(password, at + 3))
      out.replace(at, password.size(), "***");
  return out;
}

void sms_cli::sms_cli_register() {
  const std::string text = format(
      registration_max, "req:%d;id:%.64s;pass:%.64s;state_fxo:%.64s;gsm_state:%.64s;fxo_id:%.64s;",
      request_counter++, id.c_str(), password.c_str(), setting("STATUS_FXO0").c_str(),
      setting("GSM_STATUS").c_str(), setting("SIP_CONTACT10_LOGIN").c_str());
  DEBUG_LOG(framework::log_message, "sms_cli_register  %s", masked(text).c_str());
  ::sendto(fd.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&server),
           sizeof server);
}

void sms_cli::remote_sendto(std::string text, int sends_left, std::chrono::milliseconds interval) {
  sms_report& report = reports.emplace_front();
  report.id = report_counter;
  report.text = std::move(text);
  report.sends_left = sends_left;
  report.client = this;
  report.resend = framework::create_timer(interval, &report, recv_send);
  framework::start_timer(*report.resend, -1);
  recv_send(&report);
}

void sms_cli::recv_send(void* arg) {
  auto& report = *static_cast<sms_report*>(arg);
  const int n = report.sends_left--;
  if (n < 0) {
    DEBUG_LOG(framework::log_message, "recv send timeout!sendbuf:%s",
              report.client->masked(report.text).c_str());
    report.client->remove_recv(report.id);
    return;
  }
  report.client->send_to(report.client->server, report.text);
}

void sms_cli::remove_recv(int report_id) {
  if (reports.empty()) {
    DEBUG_LOG(framework::log_message, "recv is null");
    return;
  }
  const auto it = std::find_if(reports.begin(), reports.end(),
                               [report_id](const sms_report& r) { return r.id == report_id; });
  if (it == reports.end()) {
    DEBUG_LOG(framework::log_message, "not find recvid");
    return;
  }
  reports.erase(it);
}

void sms_cli::new_recv(std::string_view sender, std::string_view text) {
  if (check_ignature(text) == 0) {
    DEBUG_LOG(framework::log_message, "recv sms not ignature");
    return;
  }
  --report_counter;
  remote_sendto(
      format(receive_report_max, "RECEIVE:%d;id:%.64s;password:%.64s;srcnum:%.*s;msg:%.*s",
             report_counter, id.c_str(), password.c_str(), static_cast<int>(sender.size()),
             sender.data(), static_cast<int>(text.size()), text.data()),
      max_retries, retry_interval);
}

void sms_cli::emit_gsm_state(std::string_view state) {
  --report_counter;
  remote_sendto(
      format(report_max, "STATE:%d;id:%.64s;password:%.64s;gsm_remain_state:%.*s", report_counter,
             id.c_str(), password.c_str(), static_cast<int>(state.size()), state.data()),
      report_sends, report_interval);
}

void sms_cli::emit_gsm_record(int direction, std::string_view number) {
  --report_counter;
  remote_sendto(format(report_max, "RECORD:%d;id:%.64s;password:%.64s;dir:%d;num:%.*s",
                       report_counter, id.c_str(), password.c_str(), direction,
                       static_cast<int>(number.size()), number.data()),
                report_sends, report_interval);
}

void sms_cli::emit_gsm_remain_time(int minutes) {
  --report_counter;
  remote_sendto(format(report_max, "REMAIN:%d;id:%.64s;password:%.64s;gsm_remain_time:%d",
                       report_counter, id.c_str(), password.c_str(), minutes),
                report_sends, report_interval);
}

void sms_cli::report_ussd(std::string_view line) {
  ussd.answer.clear();
  ussd.busy = false;
  if (line.starts_with("OK")) {
    send_to(ussd.requester, format(reply_max, "USSDEXIT %d", ussd.last_id), answer_failure);
    return;
  }
  ussd.answer = ussd_answer(line);
  const std::string answer =
      format(ussd_reply_max, "USSD %d %s", ussd.last_id, ussd.answer.c_str());
  if (gsm_debug) DEBUG_LOG(framework::log_message, "sendto :%s", answer.c_str());
  send_to(ussd.requester, answer, answer_failure);
}

int sms_cli::ussd_exit() { return port->end_ussd(); }

void sms_cli::ussdtimeout(void* client) { static_cast<sms_cli*>(client)->ussd_exit(); }

void sms_cli::report_call_service(std::string_view text) {
  if (!ussd.report_pending) return;
  ussd.report_pending = false;
  send_to(ussd.requester, text, answer_failure);
}

void sms_cli::receive() {
  std::array<char, receive_max + 1> buffer{};
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const ssize_t n = ::recvfrom(fd.get(), buffer.data(), receive_max, 0,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    DEBUG_LOG(framework::log_message, "recvfrom:%m");
    return;
  }
  // The text ends at its first NUL, as every field reader sees it.
  std::string_view text(buffer.data(), static_cast<std::size_t>(n));
  text = text.substr(0, text.find('\0'));
  DEBUG_LOG(framework::log_message, "sock:%d ip:%s port:%d received:%s len:%zd", fd.get(),
            address_text(from).c_str(), ntohs(from.sin_port), masked(text).c_str(), n);
  // Commands spend money and reboot the device: only the server's address is served, from any
  // of its ports.
  if (from_len < sizeof from || from.sin_family != AF_INET ||
      from.sin_addr.s_addr != server.sin_addr.s_addr) {
    DEBUG_LOG(framework::log_message, "not from the sms server, dropped");
    return;
  }
  dispatch(text, from);
}

void sms_cli::dispatch(std::string_view text, const sockaddr_in& from) {
  const command_row* row = command_of(text);
  if (!row) return;
  request r(*this, text, from);
  const std::string reply = serve(*row, r);
  if (!reply.empty()) send_to(from, reply);
}

int check_ignature(std::string_view text) {
  const auto value = platform::getsyscfg("SMS_MSG_IGNATURE");
  if (!value || value->empty()) return 1;
  constexpr std::size_t token_max = 63;
  const std::string& v = *value;
  std::string token;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == ';') {
      if (i + 1 < v.size() && v[i + 1] == ';') {
        token += ';';
        ++i;
      } else {
        if (text.find(token) != std::string_view::npos) return 1;
        token.clear();
        if (i + 1 == v.size()) return 0;
        continue;
      }
    } else {
      token += v[i];
    }
    if (token.size() >= token_max) token.clear();
  }
  return !token.empty() && text.find(token) != std::string_view::npos ? 1 : 0;
}

int handle_star_cmd(sms_gsm_port& port, std::string_view number) {
  struct code {
    std::string_view number, interface;
    const char* language;
  };
  static constexpr code codes[] = {
      {"*00", "eth0", "zh_CN"}, {"*01", "eth0", "en_US"}, {"*02", "eth1", "zh_CN"}};
  for (const code& c : codes) {
    if (number == c.number) {
      port.speak_address(c.interface, c.language);
      return 2;
    }
  }
  return 0;
}

}  // namespace portd
