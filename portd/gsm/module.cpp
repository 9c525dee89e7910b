// The GSM module's power-up, state machine and periodic checks.
#include "portd/gsm/module.h"

#include <chrono>
#include <string>

#include "framework/log.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/dsp/led.h"
#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/replies.h"

namespace portd {

using framework::log_message;

bool gsm_default_set = false;
std::unique_ptr<framework::timer> gsm_state_timer;
std::unique_ptr<framework::timer> bps_timer;
std::unique_ptr<framework::timer> clir_timer;
std::unique_ptr<framework::timer> df_settings_check_timer;

namespace {

constexpr std::chrono::milliseconds info_interval{5000};
constexpr std::chrono::milliseconds state_poll{1500};
constexpr std::chrono::milliseconds bps_interval{10000};
constexpr std::chrono::milliseconds clir_first{40000};
constexpr std::chrono::milliseconds clir_repeat{30000};
constexpr std::chrono::milliseconds df_settings{50000};
constexpr unsigned led_lost_ms = 1000;
constexpr int ipr_delay_ms = 1500;
constexpr int clir_delay_ms = 3000;
constexpr int one_second_ms = 1000;
constexpr std::size_t short_queue = 2;
constexpr int activity_call = 4;
constexpr int activity_idle = 0;

// Time-outs of the module's states.
constexpr std::int32_t power_up_wait = 5;  // s, before the power key is pressed
constexpr std::int32_t key_press = 2;      // s
constexpr std::int32_t supply_settle = 3;  // s, after the supply came back
constexpr std::int32_t key_again = 1;      // s, after a loss without a supply switch
constexpr std::int32_t idle_silence = 60;  // s
constexpr std::int32_t dial_check = 1;
constexpr std::int32_t call_check = 2;

void push_ipr() { gsm_push_cmd("AT+IPR=" + std::to_string(bps), ipr_delay_ms); }

fxo_channel& owner_of(gsm_module& module) { return *module.owner; }

void load(gsm_module& module, const char* name, portd_state_table table, std::int32_t timeout,
          std::string_view event = {}) {
  module.load_state(name, table, timeout, true, event);
}

int gsm_power_h(gsm_module& module, std::string_view, std::string_view) {
  DEBUG_LOG(log_message, "power h");
  DEBUG_LOG(log_message, "GSM_PW=%d", module.power_key_pin);
  write_gpio(module.power_key_pin, 1);
  gsm_default_set = false;
  gsm_login = -1;
  unix_write(owner_of(module), "HWF");
  load(module, "GSM INIT STATE", gsm_init_state, key_press, "GSMPWL");
  return 0;
}

int gsm_power_l(gsm_module& module, std::string_view, std::string_view) {
  write_gpio(module.power_key_pin, 0);
  push_ipr();
  if (bps_timer) framework::start_timer(*bps_timer, 0);
  module.call_activity = -1;
  load(module, "GSM IDLE STATE", gsm_idle_state, idle_silence);
  return 0;
}

int gsm_reboot(gsm_module& module, std::string_view, std::string_view) {
  if (module.power_pin < 1) return 0;
  write_gpio(module.power_pin, 1);
  load(module, "GSM INIT STATE", gsm_init_state, supply_settle, "GSMPWH");
  return 0;
}

void set_imei() {
  const auto imei = platform::getsyscfg("GSM_IMEI");
  if (imei && imei->size() == 15) {
    if (const auto command = at::imei_write(*imei))
      gsm_push_cmd(*command, delay_default);
    else
      DEBUG_LOG(log_message, "GSM_IMEI is not 15 digits: not written");
  }
  gsm_push_cmd("AT+EGMR=0,7", delay_default);
}

int gsm_get_model(gsm_module& module, std::string_view, std::string_view model) {
  platform::setsyscfg("GSM_MODULE", model);
  if (!model.starts_with("MTK")) return 0;
  gsm_push_cmd("AT+ESIMS?", one_second_ms);
  set_imei();
  gsm_push_cmd("AT+ESLT=5,0", delay_default);
  gsm_push_cmd("AT+ESLT=4,100", delay_default);
  gsm_push_cmd("AT+EADP=1,0,4,0,0", delay_default);
  load(module, "GSM IDLE STATE", gsm_idle_state, idle_silence);
  return 0;
}

int gsm_module_disconnect(gsm_module& module, std::string_view, std::string_view) {
  platform::setsyscfg("GSM_STATUS", "LOGOUT");
  gsm_login = -1;
  gsm_default_set = false;
  fxo_channel& owner = owner_of(module);
  unix_write(owner, "HWF");
  if (owner.led) make_led_blinking(owner.led.get(), led_lost_ms);
  // A call on a module that is power-cycled is gone: its VoIP leg ends too.
  if (owner.busy() || owner.voip_call) owner.emit_event("GSMDropCall");
  if (gsm_state_timer) framework::stop_timer(*gsm_state_timer);
  module.call_activity = -1;
  if (module.power_pin >= 1) {
    write_gpio(module.power_pin, 0);
    load(module, "GSM INIT STATE", gsm_init_state, power_up_wait, "GSMReboot");
  } else {
    load(module, "GSM INIT STATE", gsm_init_state, key_again, "GSMPWH");
  }
  return 0;
}

bool model_query_queued(const gsm_module& module) {
  for (const at_cmd& command : module.queue)
    if (command.text == getcmd(atcmd::model)) return true;
  return module.awaited_cmd && module.awaited_cmd->text == getcmd(atcmd::model);
}

int gsm_heart_beat(gsm_module& module, std::string_view, std::string_view) {
  const auto model = platform::getsyscfg("GSM_MODULE");
  // One question at a time: a model that never stores its name would otherwise fill the queue.
  if ((!model || model->empty()) && !model_query_queued(module))
    gsm_push_cmd3(atcmd::model, delay_default);
  load(module, "GSM IDLE STATE", gsm_idle_state, idle_silence);
  return 0;
}

int gsm_in_call(gsm_module& module, std::string_view, std::string_view) {
  load(module, "GSM PRE IN CALL STATE", gsm_pre_in_call_state, no_timeout);
  return 0;
}

int gsm_dial_out(gsm_module& module, std::string_view, std::string_view number) {
  if (gsm_state_timer) framework::start_timer(*gsm_state_timer, 0);
  // A USSD code or a refused number ends the attempt inside gsm_atd: nothing to poll.
  if (gsm_atd(module, number) < 0 || at::is_ussd(number)) {
    if (gsm_state_timer) framework::stop_timer(*gsm_state_timer);
    return 0;
  }
  if (module.sms_cli) module.sms_cli->call_record(2, number);
  load(module, "GSM DIALING STATE", gsm_dialing_state, dial_check, "GSMStatusCheck");
  return 0;
}

int gsm_calling_status_check(gsm_module& module, std::string_view, std::string_view) {
  if (module.call_activity == activity_call)
    load(module, "GSM IN CALL STATE", gsm_in_call_state, call_check, "GSMStatusCheck");
  else
    load(module, "GSM DIALING STATE", gsm_dialing_state, dial_check, "GSMStatusCheck");
  return 0;
}

int gsm_answer(gsm_module& module, std::string_view, std::string_view) {
  if (gsm_state_timer) framework::start_timer(*gsm_state_timer, 0);
  gsm_push_cmd3(atcmd::answer, delay_head);
  load(module, "GSM IN CALL STATE", gsm_in_call_state, call_check, "GSMStatusCheck");
  return 0;
}

// The hang-up jumps the queue; an answer still queued for the call that ends must go with it,
// or it would answer the next caller.
void hang_up_now(gsm_module& module) {
  std::erase_if(module.queue,
                [](const at_cmd& command) { return command.text == getcmd(atcmd::answer); });
  gsm_push_cmd3(atcmd::hang_up, delay_head);
}

int gsm_drop_call(gsm_module& module, std::string_view, std::string_view) {
  if (gsm_state_timer) framework::stop_timer(*gsm_state_timer);
  module.call_activity = -1;
  hang_up_now(module);
  load(module, "GSM IDLE STATE", gsm_idle_state, idle_silence);
  return 0;
}

int gsm_status_check(gsm_module& module, std::string_view event, std::string_view arg) {
  if (module.call_activity == activity_idle) {
    owner_of(module).emit_event("GSMDropCall");
    return gsm_drop_call(module, event, arg);
  }
  load(module, "GSM IN CALL STATE", gsm_in_call_state, call_check, "GSMStatusCheck");
  return 0;
}

int gsm_out_call(gsm_module& module, std::string_view, std::string_view) {
  if (gsm_state_timer) framework::stop_timer(*gsm_state_timer);
  module.call_activity = -1;
  load(module, "GSM IDLE STATE", gsm_idle_state, idle_silence);
  return 0;
}

int gsm_out_call2(gsm_module& module, std::string_view event, std::string_view arg) {
  hang_up_now(module);
  return gsm_out_call(module, event, arg);
}

int gsm_reject_call(gsm_module& module, std::string_view event, std::string_view arg) {
  return gsm_drop_call(module, event, arg);
}

template <int (*handler)(gsm_module&, std::string_view, std::string_view)>
constexpr portd_state_handler m = on<gsm_module, handler>;

constexpr portd_state_entry init_rows[] = {{"ATCGMM", m<gsm_get_model>},
                                           {"GSMPWH", m<gsm_power_h>},
                                           {"GSMPWL", m<gsm_power_l>},
                                           {"GSMReboot", m<gsm_reboot>}};
constexpr portd_state_entry idle_rows[] = {{"OnTimedOut", m<gsm_module_disconnect>},
                                           {"GSMDiscnt", m<gsm_module_disconnect>},
                                           {"GSMHeartBeat", m<gsm_heart_beat>},
                                           {"GSMInCall", m<gsm_in_call>},
                                           {"GSMDial", m<gsm_dial_out>},
                                           {"ATCGMM", m<gsm_get_model>}};
constexpr portd_state_entry dialing_rows[] = {{"GSMDiscnt", m<gsm_module_disconnect>},
                                              {"GSMOutCall", m<gsm_out_call2>},
                                              {"GSMStatusCheck", m<gsm_calling_status_check>}};
constexpr portd_state_entry pre_in_call_rows[] = {{"GSMDiscnt", m<gsm_module_disconnect>},
                                                  {"GSMOutCall", m<gsm_out_call>},
                                                  {"GSMIdle", m<gsm_out_call2>},
                                                  {"GSMAnswer", m<gsm_answer>},
                                                  {"GSMReject", m<gsm_reject_call>}};
constexpr portd_state_entry in_call_rows[] = {{"GSMDiscnt", m<gsm_module_disconnect>},
                                              {"GSMOutCall", m<gsm_drop_call>},
                                              {"GSMAnswer", m<gsm_answer>},
                                              {"GSMReject", m<gsm_reject_call>},
                                              {"GSMStatusCheck", m<gsm_status_check>}};

}  // namespace

const portd_state_table gsm_init_state = init_rows;
const portd_state_table gsm_idle_state = idle_rows;
const portd_state_table gsm_dialing_state = dialing_rows;
const portd_state_table gsm_pre_in_call_state = pre_in_call_rows;
const portd_state_table gsm_in_call_state = in_call_rows;

gsm_module::gsm_module(fxo_channel& o) : owner(&o) {}
gsm_module::~gsm_module() {
  if (gsm == this) gsm = nullptr;
}

int emit_event_to_gsm(std::string_view event, std::string_view arg) {
  return gsm == nullptr ? -1 : gsm->emit_event(event, arg);
}

void get_gsm_info(void* arg) {
  auto& module = *static_cast<gsm_module*>(arg);
  module.poll_toggle = module.poll_toggle == 0 ? 1 : 0;
  gsm_set_default_settings(module);
  if (module.queue.size() < short_queue)
    gsm_push_cmd3(module.poll_toggle == 1 ? atcmd::registration : atcmd::signal, delay_default);
  framework::start_timer(*module.info_timer, 1);
}

void gsm_set_default_settings(gsm_module& module) {
  if (gsm_default_set || gsm_login <= 0) return;
  gsm_default_set = true;
  gsm_push_cmd("AT+CMEE=1", delay_default);
  gsm_push_cmd3(atcmd::signal, 10000);
  gsm_push_cmd("AT+CNMI=2,2,,1", 2000);
  gsm_push_cmd("AT+CMGF=0", 3000);
  gsm_push_cmd("AT+CLIP=1", delay_default);
  start_network_services(module);
  if (clir_timer) framework::start_timer(*clir_timer, 0);
  if (df_settings_check_timer) framework::start_timer(*df_settings_check_timer, 0);
}

void gsm_state_checking(void*) {
  framework::stop_timer(*gsm_state_timer);
  gsm_push_cmd3(atcmd::activity, delay_default);
  framework::start_timer(*gsm_state_timer, 0);
}

void bps_setting(void*) {
  framework::stop_timer(*bps_timer);
  push_ipr();
  framework::start_timer(*bps_timer, 0);
}

void gsm_clir_checking(void*) {
  framework::stop_timer(*clir_timer);
  if (syscfg_is("CALLER_ANONYMOUS", "1")) {
    gsm_push_cmd("AT+CLIR=1", clir_delay_ms);
    gsm_push_cmd("AT+CLIR?", clir_delay_ms);
    framework::set_timer_interval(*clir_timer, clir_repeat);
    framework::start_timer(*clir_timer, 0);
  } else {
    gsm_push_cmd("AT+CLIR=0", clir_delay_ms);
  }
}

void df_settings_checking(void*) {
  framework::stop_timer(*df_settings_check_timer);
  const auto sim = platform::getsyscfg("GSM_SIM");
  if (sim && !sim->empty()) return;
  gsm_push_cmd("AT+ESIMS?", one_second_ms);
  framework::start_timer(*df_settings_check_timer, 0);
}

gsm_module* gsm_init(fxo_channel& owner) {
  tty_init(owner);
  auto module = std::make_unique<gsm_module>(owner);
  gsm = module.get();
  ipin_gsm.push_cmd = [](std::string_view command, int delay_ms) {
    gsm_push_cmd(command, delay_ms);
  };
  ipin_gsm.debug_on = [] { gsm_debug = true; };
  if (gsm_sms_init != nullptr) module->sms_cli = gsm_sms_init(owner);
  constexpr int no_power_pin = -1;
  module->power_pin = static_cast<int>(key_number("GSM_POWER", no_power_pin));
  if (module->power_pin != no_power_pin) write_gpio(module->power_pin, 1);
  write_gpio(static_cast<int>(key_number("GSM_RESET", default_reset_pin, 10)), 1);
  module->power_key_pin = static_cast<int>(key_number("GSM_PW", default_power_key_pin, 10));
  write_gpio(module->power_key_pin, 0);
  module->info_timer = framework::create_timer(info_interval, module.get(), get_gsm_info);
  framework::start_timer(*module->info_timer, 1);
  module->send_timer = framework::create_timer(send_tick, module.get(), gsm_send_cmd);
  module->no_response_timer =
      framework::create_timer(no_response_time, module.get(), cmd_no_response);
  framework::start_timer(*module->send_timer, 0);
  push_ipr();
  gsm_login = -1;
  gsm_push_cmd3(atcmd::model, delay_default);
  unix_write(owner, "HWF");
  gsm_state_timer = framework::create_timer(state_poll, nullptr, gsm_state_checking);
  bps_timer = framework::create_timer(bps_interval, nullptr, bps_setting);
  framework::start_timer(*bps_timer, 0);
  clir_timer = framework::create_timer(clir_first, nullptr, gsm_clir_checking);
  df_settings_check_timer = framework::create_timer(df_settings, nullptr, df_settings_checking);
  load(*module, "GSM INIT STATE", gsm_init_state, power_up_wait, "GSMPWH");
  owner.gsm = std::move(module);
  return owner.gsm.get();
}

}  // namespace portd
