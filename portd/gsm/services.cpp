// Network call waiting and forwarding: set from the store after each registration (call waiting,
// then the four forwarding reasons one command per result), and set or asked by the SMS server.
#include <charconv>
#include <string>

#include "framework/log.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/gsm/at_engine.h"
#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/replies.h"

namespace portd {

using framework::log_message;

namespace {

constexpr int reason_unconditional = 0;
constexpr int reason_no_reply = 2;
constexpr int last_reason = 3;
constexpr int mode_query = 2;
constexpr int mode_register = 3;
constexpr int mode_erase = 4;
constexpr int cw_enable = 1;
constexpr int cw_disable = 0;

struct reason_keys {
  const char* enable;
  const char* number;
  const char* status;
};
constexpr reason_keys keys[] = {
    {"GSM_CF_UNCND_ENABLE", "GSM_CF_UNCND_NUM", "L1_GSM_CF_UNCND_STATUS"},
    {"GSM_CF_BUSY_ENABLE", "GSM_CF_BUSY_NUM", "L1_GSM_CF_BUSY_STATUS"},
    {"GSM_CF_NOREPLY_ENABLE", "GSM_CF_NOREPLY_NUM", "L1_GSM_CF_NOREPLY_STATUS"},
    {"GSM_CF_NOTREACHABLE_ENABLE", "GSM_CF_NOTREACHABLE_NUM", "L1_GSM_CF_NOTREACHABLE_STATUS"}};

void next_chain_step(gsm_module& module) {
  while (module.chain_running && module.reason_in_progress < last_reason) {
    const int reason = ++module.reason_in_progress;
    if (syscfg_is(keys[reason].enable, "1")) {
      module.set_flag = true;
      const auto number = platform::getsyscfg(keys[reason].number);
      if (number && !number->empty()) {
        if (set_call_forward(module, reason, mode_register, *number, 0) == 0) return;
        DEBUG_LOG(log_message, "%s is not a number: forwarding not registered",
                  keys[reason].number);
      }
    } else {
      module.set_flag = false;
      set_call_forward(module, reason, mode_erase, {}, 0);
      return;
    }
  }
  module.chain_running = false;
}

int number_at(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

int set_call_wait(gsm_module& module, int mode) {
  module.set_flag = mode == cw_enable;
  return gsm_push_cmd2(at::call_wait(mode), delay_default, mode == mode_query ? "+CCWA" : "CCWA",
                       term_cr) < 0
             ? -1
             : 0;
}

int set_call_forward(gsm_module& module, int reason, int mode, std::string_view number,
                     int seconds) {
  const auto command = at::call_forward(reason, mode, number, seconds);
  if (!command) return -1;
  module.set_flag = mode == mode_register;
  if (mode == mode_register) module.forward_number = std::string(number);
  module.reason_in_progress = reason;
  if (mode == mode_query) {
    if (reason == reason_no_reply) module.forward_query_mark = 2;
    return gsm_push_cmd2(*command, delay_default, "+CCFC", term_cr);
  }
  return gsm_push_cmd2(*command, delay_default, "CCFC", term_cr);
}

void report_call_wait_return(gsm_module& module, std::string_view result) {
  if (module.sms_cli) module.sms_cli->call_wait_return(result);
  if (result == "OK") {
    platform::setsyscfg("GSM_CW_ENABLE", module.set_flag ? "1" : "0");
    platform::setsyscfg("L1_GSM_CW_STATUS", module.set_flag ? "ON" : "OFF");
  }
  DEBUG_LOG(log_message, "call waitting return:%s", std::string(result).c_str());
  if (module.chain_running) {
    module.reason_in_progress = -1;
    next_chain_step(module);
  }
}

void report_call_forward_return(gsm_module& module, std::string_view result) {
  if (module.sms_cli) module.sms_cli->call_forward_return(result);
  const int reason = module.reason_in_progress;
  if (result == "OK" && reason >= 0 && reason <= last_reason) {
    if (module.set_flag) {
      platform::setsyscfg(keys[reason].enable, "1");
      platform::setsyscfg(keys[reason].number, module.forward_number);
      platform::setsyscfg(keys[reason].status, module.forward_number);
      if (reason == reason_unconditional) {
        // Unconditional forwarding overrides the others: the chain ends here.
        for (int other = 1; other <= last_reason; ++other)
          platform::setsyscfg(keys[other].status, "OFF");
        module.reason_in_progress = last_reason;
      }
    } else {
      platform::setsyscfg(keys[reason].enable, "0");
      platform::setsyscfg(keys[reason].status, "OFF");
    }
  }
  DEBUG_LOG(log_message, "call forward return:%s", std::string(result).c_str());
  module.forward_number.clear();
  next_chain_step(module);
}

void report_call_wait_state(gsm_module& module, std::string_view line) {
  const auto colon = line.find(':');
  const int status = colon == std::string_view::npos ? 0 : number_at(line.substr(colon + 1));
  if (module.sms_cli) module.sms_cli->call_wait_state(status);
  DEBUG_LOG(log_message, "call waitting state:%s", std::string(line).c_str());
}

void report_call_forward_state(gsm_module& module, std::string_view line) {
  constexpr std::size_t status_at = 7;
  constexpr std::size_t number_max_chars = 99;
  const int status = line.size() > status_at ? line[status_at] - '0' : 0;
  std::string number;
  int seconds = 0;
  if (status != 0) {
    std::size_t at = line.find(',');
    if (at != std::string_view::npos) at = line.find(',', at + 1);
    if (at != std::string_view::npos) {
      const auto open = line.find('"', at);
      if (open != std::string_view::npos) {
        const auto close = line.find('"', open + 1);
        number = std::string(line.substr(open + 1, std::min(close, line.size()) - open - 1)
                                 .substr(0, number_max_chars));
      }
      if (module.forward_query_mark == 2) {
        for (int commas = 0; commas < 4 && at != std::string_view::npos; ++commas)
          at = line.find(',', at + 1);
        if (at != std::string_view::npos) seconds = number_at(line.substr(at + 1));
      }
    }
  }
  if (module.sms_cli) module.sms_cli->call_forward_state(status, number, seconds);
  module.forward_query_mark = 0;
  DEBUG_LOG(log_message, "call forward state:%s", std::string(line).c_str());
}

void start_network_services(gsm_module& module) {
  const auto group = platform::getsyscfg("GROUP_MODE");
  if (!group || *group == "DISABLE") {
    module.chain_running = true;
    set_call_wait(module, syscfg_is("GSM_CW_ENABLE", "1") ? cw_enable : cw_disable);
    return;
  }
  module.reason_in_progress = -1;
  const long mode = gsm_fw_mode();
  if (mode == 0 || mode == 1) set_call_forward(module, reason_unconditional, mode_erase, {}, 0);
  if (mode == 1) set_call_forward(module, 1, mode_erase, {}, 0);
}

}  // namespace portd
