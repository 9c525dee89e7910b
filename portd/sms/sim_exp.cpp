#include "portd/sms/sim_exp.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>

#include "framework/log.h"
#include "platform/store.h"
#include "portd/core/channel.h"
#include "portd/core/config.h"
#include "portd/sms/sms_commands.h"
#include "portd/sms/text.h"

namespace portd {

int sim_charges_since_save = 0;

namespace {

// One budget per line id; only GSM lines get one.
std::array<std::unique_ptr<sim_exp>, channel_slots> budgets;

std::unique_ptr<sim_exp>* slot_of(int line_id) {
  if (line_id < 0 || static_cast<std::size_t>(line_id) >= budgets.size()) return nullptr;
  return &budgets[static_cast<std::size_t>(line_id)];
}

bool set(const std::optional<std::string>& value) { return value && !value->empty(); }

std::string key_name(int n, const char* format) {
  return sms_text::format(syscfg_key_max, format, n);
}

// A budget or remainder that holds no number spends no money on a guess: it reads as 0, which
// refuses the calls, and the log says so.
long budget_number(const std::string& key, const std::string& value) {
  if (const auto number = common::read_number(value, common::number_form::decimal)) return *number;
  name_bad_number(key, value, "the budget is spent and VoIP calls to the GSM line are refused");
  return 0;
}

int line_key(const sim_exp& record) { return record.owner->id + 1; }

void store(int n, const char* format, const std::string& value) {
  platform::setsyscfg(key_name(n, format), value);
}

}  // namespace

int sim_exp_get(int line_id) {
  const int n = line_id + 1;
  const auto minutes = get_syscfg("L%d_SIM_EXP", n);
  if (!set(minutes)) return no_limit;
  const auto remain = get_syscfg("L%d_SIM_REMAIN", n);
  const long seconds = set(remain) ? budget_number(key_name(n, "L%d_SIM_REMAIN"), *remain)
                                   : budget_number(key_name(n, "L%d_SIM_EXP"), *minutes) * 60;
  // A remainder that has gone negative (or a negative budget) is a spent budget, never "no
  // limit".
  return static_cast<int>(std::clamp(seconds, 0L, static_cast<long>(INT_MAX)));
}

void sim_exp_init(portd_channel& channel) {
  auto* slot = slot_of(channel.id);
  if (!slot) return;
  slot->reset();
  const int b = sim_exp_get(channel.id);
  if (b >= 0) {
    auto record = std::make_unique<sim_exp>();
    record->owner = &channel;
    record->budget = b;
    record->counting = framework::create_timer(sim_count_tick, record.get(), sim_exp_counting);
    record->warning = framework::create_timer(sim_warning_delay, record.get(), sim_state_report);
    *slot = std::move(record);
  }
  sim_remain_init(channel);
}

sim_exp* sim_exp_of(const portd_channel& channel) {
  auto* slot = slot_of(channel.id);
  return slot ? slot->get() : nullptr;
}

void sim_remain_init(const portd_channel& channel) {
  const sim_exp* record = sim_exp_of(channel);
  store(channel.id + 1, "L%d_SIM_REMAIN_M",
        record && record->budget >= 0 ? std::to_string(record->budget / 60) : "NO LIMIT");
}

void sim_exp_voip_call(sim_exp* record) {
  if (record) record->voip_call = true;
}

void start_sim_exp_counting(sim_exp* record) {
  if (!record) return;
  record->counter = 0;
  if (record->counting && record->voip_call) framework::start_timer(*record->counting, -1);
  record->voip_call = false;
}

void sim_exp_counting(void* arg) {
  auto& record = *static_cast<sim_exp*>(arg);
  framework::stop_timer(*record.counting);
  ++record.counter;
  framework::start_timer(*record.counting, -1);
}

void sim_exp_set(sim_exp* record) {
  if (!record || !record->counting) return;
  framework::stop_timer(*record->counting);
  record->voip_call = false;
  if (record->counter <= 0) return;
  // A line whose limit was lifted keeps counting nothing down.
  if (record->budget == no_limit) {
    record->counter = 0;
    return;
  }
  const int n = line_key(*record);
  int unit = static_cast<int>(key_number(key_name(n, "L%d_SIM_EXP_UNIT"), 1, 10));
  if (unit < 1) unit = 1;
  DEBUG_LOG(framework::log_message, "sim_exp_counting:%d", record->counter);
  record->counter = (record->counter + unit - 1) / unit * unit;
  DEBUG_LOG(framework::log_message, "unit time is %d, so new sim_exp_counting is %d", unit,
            record->counter);
  record->budget = std::max(record->budget - record->counter, 0);
  store(n, "L%d_SIM_REMAIN", std::to_string(record->budget));
  store(n, "L%d_SIM_REMAIN_M", std::to_string(record->budget / 60));
  if (++sim_charges_since_save >= charges_per_save) {
    platform::syscfg_save();
    sim_charges_since_save = 0;
  }
  record->counter = 0;

  const long threshold_minutes =
      key_number(key_name(n, "L%d_SIM_STRP_TIME"), default_warning_minutes, 10);
  const long threshold = std::max(threshold_minutes, 0L) * 60;
  if (record->budget <= threshold && !record->warned) framework::start_timer(*record->warning, -1);
}

void sim_state_report(void* arg) {
  auto& record = *static_cast<sim_exp*>(arg);
  framework::stop_timer(*record.warning);
  const int n = line_key(record);
  const auto number = get_syscfg("L%d_SIM_STRP_NUM", n);
  if (!set(number)) return;
  const std::string sim = get_syscfg("L%d_SIM_ID", n).value_or("");
  const std::string text =
      sms_text::format(255, "%s have %d minutes to be expired!", sim.c_str(), record.budget / 60);
  send_sms_text(number->substr(0, 31), text);
  record.warned = true;
}

void sim_exp_reset(sim_exp* record) {
  if (!record) return;
  const int n = line_key(*record);
  const auto minutes = get_syscfg("L%d_SIM_EXP", n);
  if (!set(minutes)) {
    record->budget = no_limit;
    store(n, "L%d_SIM_REMAIN_M", "NO LIMIT");
  } else {
    const long m = std::max(budget_number(key_name(n, "L%d_SIM_EXP"), *minutes), 0L);
    record->budget = static_cast<int>(std::min(m * 60, static_cast<long>(INT_MAX)));
    store(n, "L%d_SIM_REMAIN_M", std::to_string(m));
  }
  store(n, "L%d_SIM_REMAIN", "");
  record->warned = false;
}

bool sim_exp_spent(const portd_channel& channel) {
  const sim_exp* record = sim_exp_of(channel);
  return record && record->budget == 0;
}

}  // namespace portd
