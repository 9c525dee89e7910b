// What the GSM module says: each line from the serial line becomes events for the module and the
// GSM port, status keys in the store, "HWS"/"HWF" towards sipua, or goes to the wait of the AT
// engine. Every line also counts as a sign of life.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "framework/timer.h"

namespace portd {

struct fxo_channel;
struct gsm_module;

// Registration as last reported: -1 unknown (at start, after a loss), 0 not, 1 registered.
extern int gsm_login;
inline constexpr std::chrono::milliseconds tty_silence{60000};
extern std::unique_ptr<framework::timer> tty_timer;

// The reply line begins with the prefix, letters in either case: modules differ in how they
// write their reports.
bool starts_nocase(std::string_view text, std::string_view prefix);

void parse_tty_info(fxo_channel& channel, std::string_view line);
void gsm_no_response(void* channel);
int no_carrier_in_waiting_answer_reboot();
// The module reports the network gained (true) or lost: "HWS" or "HWF" once per change.
void report_registration(fxo_channel& channel, bool registered);

// The network services (call waiting and forwarding, set after each registration).
int set_call_wait(gsm_module& module, int mode);
int set_call_forward(gsm_module& module, int reason, int mode, std::string_view number,
                     int seconds);
void report_call_wait_return(gsm_module& module, std::string_view result);
void report_call_forward_return(gsm_module& module, std::string_view result);
void report_call_wait_state(gsm_module& module, std::string_view line);
void report_call_forward_state(gsm_module& module, std::string_view line);
// The set-up after a registration.
void start_network_services(gsm_module& module);

}  // namespace portd
