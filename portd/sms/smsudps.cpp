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

constexpr std::size_t reply_max = 1023;
constexpr std::size_t gsm_num_max = 127;
constexpr std::size_t ussd_request_max = 1000;
// USSD answers in these coding schemes come as hexadecimal UCS2.
constexpr int ussd_ucs2_schemes[] = {15, 72};
constexpr std::string_view ussd_failed = ",\"USSD send failed!\",15";

std::string field(std::string_view text) { return std::string(text.substr(0, field_max)); }

std::string setting(std::string_view key) { return platform::getsyscfg(key).value_or(""); }

int setting_number(std::optional<std::string> value) {
  return value && !value->empty() ? static_cast<int>(to_number(*value, 10)) : 0;
}

std::string address_text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// The commands in the order they are matched (a keyword before the shorter ones it begins
// with), and which word is the password (0: none), for masking a log copy.
struct command_row {
  std::string_view keyword;
  int password_word;
};
constexpr command_row commands[] = {
    {"USSDEXIT", 2},
    {"USSD", 2},
    {"CW", 2},
    {"CF", 2},
    {"GSM", 2},
    {"get_gsm_num", 2},
    {"set_gsm_num", 3},
    {"get_exp_time", 2},
    {"get_remain_time", 2},
    {"set_exp_time", 3},
    {"reset_remain_time", 2},
    {"get_gsm_state", 2},
    {"svr_drop_call", 2},
    {"svr_reboot_module", 2},
    {"svr_reboot_dev", 2},
    {"RECEIVE", 0},
    {"REMAIN", 0},
    {"STATE", 0},
    {"RECORD", 0},
    {"DONE", 0},
    {"SEND", 0},
    {"PASSWORD", 2},
    {"MSG", 0},
};

const command_row* command_of(std::string_view text) {
  for (const command_row& row : commands)
    if (text.starts_with(row.keyword)) return &row;
  return nullptr;
}

std::string get_gsm_num() {
  return platform::getsyscfg("GSM_NUMBER").value_or("").substr(0, gsm_num_max);
}

int get_exp_time(const portd_channel& channel) {
  return setting_number(get_syscfg("L%d_SIM_EXP", channel.id + 1));
}

int get_remain_time() { return setting_number(platform::getsyscfg("L1_SIM_REMAIN_M")); }

// The line state that the GSM port writes, and the older key before it.
std::string get_gsm_state(const portd_channel& channel) {
  if (auto state = get_syscfg("LINE%d_STATE", channel.id + 1)) return *state;
  return setting("LINE_STATE");
}

}  // namespace

std::unique_ptr<sms_cli> sms_cli::create(sms_gsm_port& port, std::uint16_t local_port,
                                         std::string_view server, std::uint16_t server_port,
                                         std::string id, std::string password, int coding) {
  platform::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    DEBUG_LOG(framework::log_message, "socket create error:%m");
    return nullptr;
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(local_port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) < 0) {
    DEBUG_LOG(framework::log_message, "bind:%m");
    return nullptr;
  }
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
  client->register_timer = framework::create_timer(register_interval, client.get(), [](void* c) {
    static_cast<sms_cli*>(c)->sms_cli_register();
  });
  framework::start_timer(*client->register_timer, -1);
  client->ussd.timer = framework::create_timer(ussd_timeout, client.get(), ussdtimeout);
  const auto interval = platform::getsyscfg("RETRY_INTERVAL");
  client->retry_interval = interval && !interval->empty()
                               ? static_cast<int>(to_number(*interval, 10))
                               : default_retry_seconds;
  const auto retries = platform::getsyscfg("MAX_RETRIES");
  client->max_retries =
      retries && !retries->empty() ? static_cast<int>(to_number(*retries, 10)) : default_retries;
  client->sms_cli_register();
  client->watch =
      framework::sock_watch(client->fd.get(), POLLIN, client.get(),
                            [](void* c, int, int) { static_cast<sms_cli*>(c)->receive(); });
  return client;
}

sms_cli::~sms_cli() = default;

std::unique_ptr<sms_cli> sms_init(sms_gsm_port& port, std::uint16_t local_port) {
  if (!syscfg_is("SMS_SENDER", "1")) return nullptr;
  const std::string server = setting("SMS_SERVER");
  const std::string server_port = setting("SMS_PORT");
  std::string id = setting("SMS_CLI_ID");
  std::string password = setting("SMS_CLI_PASSWD");
  if (server.empty() || server_port.empty() || id.empty() || password.empty()) return nullptr;
  return sms_cli::create(port, local_port, server,
                         static_cast<std::uint16_t>(to_number(server_port, 10)), std::move(id),
                         std::move(password), coding_7bit);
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
  for (const std::string_view name : {"pass:", "password:"}) {
    const auto at = out.find(name);
    if (at == std::string::npos) continue;
    const auto begin = at + name.size();
    const auto end = out.find(';', begin);
    out.replace(begin, (end == std::string::npos ? out.size() : end) - begin, "***");
  }
  const command_row* row = command ? command_of(text) : nullptr;
  if (row && row->password_word != 0) {
    // Commands carry it as their n-th word.
    std::size_t at = 0;
    for (int word = 0; word < row->password_word && at != std::string::npos; ++word) {
      at = out.find(' ', at);
      while (at != std::string::npos && at < out.size() && out[at] == ' ') ++at;
    }
    if (at != std::string::npos) {
      const auto end = out.find_first_of(" \r\n", at);
      out.replace(at, (end == std::string::npos ? out.size() : end) - at, "***");
    }
  }
  // Wherever else it stands (a command whose words are split by other blanks, or one that is
  // not known), the password itself never reaches the log.
  if (!password.empty())
    for (auto at = out.find(password); at != std::string::npos; at = out.find(password, at + 3))
      out.replace(at, password.size(), "***");
  return out;
}

void sms_cli::sms_cli_register() {
  const std::string text =
      format(1023, "req:%d;id:%.64s;pass:%.64s;state_fxo:%.64s;", request_counter++, id.c_str(),
             password.c_str(), setting("STATUS_FXO0").c_str()) +
      format(1023, "gsm_state:%.64s;", setting("GSM_STATUS").c_str()) +
      format(1023, "fxo_id:%.64s;", setting("SIP_CONTACT10_LOGIN").c_str());
  DEBUG_LOG(framework::log_message, "sms_cli_register  %s", masked(text).c_str());
  ::sendto(fd.get(), text.data(), std::min<std::size_t>(text.size(), 1023), 0,
           reinterpret_cast<const sockaddr*>(&server), sizeof server);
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
      max_retries, std::chrono::milliseconds(retry_interval * 1000L));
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
  const auto open = line.find('"');
  const auto close = open == std::string_view::npos ? open : line.find('"', open + 1);
  if (close != std::string_view::npos) {
    const std::string_view quoted = line.substr(open + 1, close - open - 1);
    // The scheme follows the comma after the quote, with or without a blank before it.
    std::string_view after = line.substr(close + 1);
    if (after.starts_with(',')) after.remove_prefix(1);
    sms_text::fields scheme_field(after);
    const int scheme = scheme_field.number();
    const bool hex = std::find(std::begin(ussd_ucs2_schemes), std::end(ussd_ucs2_schemes),
                               scheme) != std::end(ussd_ucs2_schemes);
    const auto raw = hex ? pdu_strtoul(quoted) : std::nullopt;
    ussd.answer = raw ? ucs2toutf8(*raw) : std::string(quoted);
    if (ussd.answer.size() > ussd_answer_max) ussd.answer.resize(ussd_answer_max);
  }
  const std::string answer =
      format(reply_max + ussd_answer_max, "USSD %d %s", ussd.last_id, ussd.answer.c_str());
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
  const std::string_view keyword = row->keyword;
  portd_channel& channel = port->channel();
  sms_text::fields in(text);
  in.word();
  std::string reply;
  bool act_after_reply = false;

  if (keyword == "USSDEXIT") {
    const int id = in.number();
    if (!password_ok(in.word())) {
      reply = format(reply_max, "USSDERROR %d PasswordError", id);
    } else if (!ussd.busy && id > ussd.last_id) {
      framework::stop_timer(*ussd.timer);
      ussd.last_id = id;
      ussd.requester = from;
      ussd_exit();
    }
  } else if (keyword == "USSD") {
    const int id = in.number();
    const std::string_view word = in.word();
    std::string_view request = in.rest().substr(0, ussd_request_max);
    while (!request.empty() && (request.back() == '\n' || request.back() == '\r'))
      request.remove_suffix(1);
    DEBUG_LOG(framework::log_message, "ussdcmd :%.*s", static_cast<int>(request.size()),
              request.data());
    if (!password_ok(word)) {
      reply = format(reply_max, "USSDERROR %d PasswordError", id);
    } else if (ussd.busy) {
      // One request at a time; a newer one is neither served nor answered.
    } else if (id <= ussd.last_id) {
      reply = format(reply_max + ussd_answer_max, "USSD %d %s", id, ussd.answer.c_str());
    } else {
      framework::stop_timer(*ussd.timer);
      framework::start_timer(*ussd.timer, 1);
      ussd.last_id = id;
      ussd.requester = from;
      ussd.busy = true;
      if (port->send_ussd(request) < 0) report_ussd(ussd_failed);
    }
  } else if (keyword == "CW" || keyword == "CF") {
    const int id = in.number();
    const std::string_view word = in.word();
    if (!password_ok(word)) {
      reply = format(reply_max, "ERROR %d PasswordError", id);
    } else if (!ussd.busy && id >= ussd.last_id) {
      ussd.last_id = id;
      ussd.requester = from;
      int queued = 0;
      if (keyword == "CW") {
        const int mode = in.number();
        queued = port->set_call_wait(mode);
      } else {
        const int reason = in.number();
        const int mode = in.number();
        const std::string number = field(in.word());
        const int seconds = in.number();
        queued = port->set_call_forward(reason, mode, number, seconds);
      }
      // A command that never reached the module has no result to wait for: the next result
      // would belong to another command.
      ussd.report_pending = queued >= 0;
      if (queued < 0)
        reply =
            format(reply_max, "%.*sERROR %d", static_cast<int>(keyword.size()), keyword.data(), id);
    }
  } else if (keyword == "GSM") {
    const int id = in.number();
    if (!password_ok(in.word())) {
      reply = format(reply_max, "GSMERROR %d PasswordError", id);
    } else {
      reply = format(reply_max,
                     "GSM:%d;get_gsm_num:%s;get_exp_time:%d;get_remain_time:%d;get_gsm_state:%s",
                     id, get_gsm_num().c_str(), get_exp_time(channel), get_remain_time(),
                     get_gsm_state(channel).c_str());
    }
  } else if (keyword == "set_gsm_num") {
    const int id = in.number();
    const std::string number = field(in.word());
    if (!password_ok(in.word())) {
      reply = format(reply_max, "ERROR %d %s PasswordError", id, number.c_str());
    } else if (number.empty() || platform::setsyscfg("GSM_NUMBER", number) < 0) {
      reply = format(reply_max, "ERROR %d %s seterror", id, number.c_str());
    } else {
      std::fprintf(stdout, "num %s \n", number.c_str());
      std::fflush(stdout);
      platform::syscfg_save();
      reply = format(reply_max, "set_gsm_num %d %s ok", id, number.c_str());
    }
  } else if (keyword == "set_exp_time") {
    const int id = in.number();
    const int minutes = in.number();
    if (!password_ok(in.word())) {
      reply = format(reply_max, "ERROR %d PasswordError", id);
    } else {
      platform::setsyscfg(format(syscfg_key_max, "L%d_SIM_EXP", channel.id + 1),
                          std::to_string(minutes));
      sim_exp_init(channel);
      platform::syscfg_save();
      reply = format(reply_max, "set_exp_time %d %d ok", id, minutes);
    }
  } else if (row->password_word == 2 && keyword != "PASSWORD") {
    // The commands "get_gsm_num" to "svr_reboot_dev": an id and the password.
    const int id = in.number();
    if (!password_ok(in.word())) {
      reply = format(reply_max, "ERROR %d PasswordError", id);
    } else if (keyword == "get_gsm_num") {
      reply = format(reply_max, "get_gsm_num %d %s", id, get_gsm_num().c_str());
    } else if (keyword == "get_exp_time") {
      reply = format(reply_max, "get_exp_time %d %d", id, get_exp_time(channel));
    } else if (keyword == "get_remain_time") {
      reply = format(reply_max, "get_remain_time %d %d", id, get_remain_time());
    } else if (keyword == "reset_remain_time") {
      sim_exp_reset(sim_exp_of(channel));
      reply = format(reply_max, "reset_remain_time %d ok", id);
    } else if (keyword == "get_gsm_state") {
      reply = format(reply_max, "get_remain_time %d %s", id, get_gsm_state(channel).c_str());
    } else if (keyword == "svr_drop_call") {
      port->drop_call();
      reply = format(reply_max, "scr_drop_call %d ok", id);
    } else if (keyword == "svr_reboot_module" || keyword == "svr_reboot_dev") {
      reply = format(reply_max, "%.*s %d ok", static_cast<int>(keyword.size()), keyword.data(), id);
      act_after_reply = true;
    }
  } else if (keyword == "RECEIVE" || keyword == "REMAIN" || keyword == "STATE" ||
             keyword == "RECORD") {
    sms_text::fields ack(text);
    const std::string type = field(ack.word());
    const int report_id = ack.number();
    const std::string status = field(ack.word());
    if (status == "OK")
      DEBUG_LOG(framework::log_message, "%s %d OK, DONE!", type.c_str(), report_id);
    else
      DEBUG_LOG(framework::log_message, "%s %d %s, DONE!", type.c_str(), report_id, status.c_str());
    remove_recv(report_id);
  } else if (keyword == "DONE") {
    reply = sends.done(text);
  } else if (keyword == "SEND") {
    reply = sends.send(text, from);
  } else if (keyword == "PASSWORD") {
    reply = sends.password(text);
  } else if (keyword == "MSG") {
    reply = sends.msg(text);
  }

  if (!reply.empty()) send_to(from, reply);
  if (act_after_reply) {
    if (keyword == "svr_reboot_module")
      port->reboot_module();
    else
      port->reboot_device();
  }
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
