// The port LEDs and the other pins of "/dev/gpio" (the GSM module's power and reset lines), and
// the call-waiting beep of the FXS port. An LED blinks in step with the others, is lit while its
// handset is off hook, or just follows the hook; it is a small state machine of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "framework/timer.h"
#include "portd/core/state_machine.h"

namespace portd {

struct portd_channel;

// The descriptor of "/dev/gpio", -1 when it could not be opened.
extern int gpio_fd;

// Writing 0 to an LED pin lights it.
constexpr int led_lit = 0;
constexpr int led_dark = 1;

int gpio_init();
int read_gpio(int pin);
int write_gpio(int pin, int value);
int LIGHT(int pin, int value);

struct led_indicator : portd_state_machine {
  int pin = 0;
  int phase = 0;
  unsigned period = 100;  // ms
  int mode = 0;           // 0 steady, 1 or 2 blinking ("LED_BLINKING")
};

constexpr unsigned led_default_period_ms = 100;
constexpr unsigned led_registered_period_ms = 1000;

// A new LED on pin, in the state "LED_BLINKING" asks for; raises "SYNC" on every LED.
std::unique_ptr<led_indicator> create_led(int pin);
void make_led_blinking(led_indicator* led, unsigned period);
void stop_led_blinking(led_indicator* led);

// The call-waiting beep: 200 ms of tone at once and every 20 s, until destroyed.
struct sas_indicate {
  std::unique_ptr<framework::timer> repeat;
  portd_channel* owner = nullptr;
};
constexpr std::chrono::milliseconds sas_repeat{20000};
constexpr std::chrono::milliseconds sas_beep_length{200};

std::unique_ptr<sas_indicate> create_sas_indicate(portd_channel& channel);
// Stops the beep and the tone; the owner's sas is cleared. Nothing for null.
void destroy_indicate(std::unique_ptr<sas_indicate> indicator);

}  // namespace portd
