// Pins of "/dev/gpio", the LED state machine and the call-waiting beep.
#include "portd/dsp/led.h"

#include <fcntl.h>

#include <array>
#include <new>

#include "common/byte_io.h"
#include "framework/log.h"
#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "portd/core/channel.h"
#include "portd/dsp/dsp_audio.h"

namespace portd {

int gpio_fd = -1;

namespace {

constexpr std::uint8_t read_preset = 0xFF;
using pin_record = std::array<std::uint8_t, 8>;

pin_record pin_request(int pin, std::uint8_t value) {
  pin_record record{};
  common::byte_writer w(record);
  w.le32(static_cast<std::uint32_t>(pin));
  w.u8(value);
  return record;
}

constexpr const char* blinking_name = "LED BLINKING STATE";
constexpr const char* on_name = "LED ON STATE";
constexpr const char* no_blinking_name = "LED NO BLINKING STATE";

int blink_step(led_indicator& led, std::string_view, std::string_view);
int resync(led_indicator& led, std::string_view, std::string_view);
int lit(led_indicator& led, std::string_view, std::string_view);
int hook_down(led_indicator& led, std::string_view, std::string_view);
int light_only(led_indicator& led, std::string_view, std::string_view);
int dark_only(led_indicator& led, std::string_view, std::string_view);

constexpr portd_state_entry led_blinking_state[] = {
    {"OnTimedOut", on<led_indicator, blink_step>},
    {"SYNC", on<led_indicator, resync>},
    {"HookUp", on<led_indicator, lit>},
    {"HookDown", on<led_indicator, hook_down>},
};

constexpr portd_state_entry led_on_state[] = {
    {"HookDown", on<led_indicator, hook_down>},
};

constexpr portd_state_entry led_no_blinking_state[] = {
    {"HookUP", on<led_indicator, light_only>},
    {"HookDown", on<led_indicator, dark_only>},
};

void blink(led_indicator& led) {
  led.load_state(blinking_name, led_blinking_state,
                 timeout_ms(static_cast<std::int32_t>(led.period)), false);
}

int blink_step(led_indicator& led, std::string_view, std::string_view) {
  write_gpio(led.pin, led.phase != 0 ? led_dark : led_lit);
  blink(led);
  led.phase = led.phase >= 1 ? 0 : led.phase + 1;
  return 0;
}

// Every LED starts its period again from dark, so that all blink in step.
int resync(led_indicator& led, std::string_view, std::string_view) {
  led.phase = 1;
  LIGHT(led.pin, led_dark);
  blink(led);
  return 0;
}

int lit(led_indicator& led, std::string_view, std::string_view) {
  LIGHT(led.pin, led_lit);
  led.load_state(on_name, led_on_state, no_timeout, false);
  return 0;
}

int hook_down(led_indicator& led, std::string_view, std::string_view) {
  led.phase = 0;
  LIGHT(led.pin, led_dark);
  blink(led);
  emit_event_to_all_leds("SYNC");
  return 0;
}

int light_only(led_indicator& led, std::string_view, std::string_view) {
  return LIGHT(led.pin, led_lit);
}

int dark_only(led_indicator& led, std::string_view, std::string_view) {
  return LIGHT(led.pin, led_dark);
}

void sas_indicating(void* arg) {
  auto& indicator = *static_cast<sas_indicate*>(arg);
  framework::stop_timer(*indicator.repeat);
  indicator.owner->dsp_audio.gen_tone_2(platform::tone::beep);
  pause_for(sas_beep_length);
  indicator.owner->dsp_audio.gen_tone_2(platform::tone::off);
  framework::start_timer(*indicator.repeat, 1);
}

}  // namespace

int gpio_init() {
  gpio_fd = platform::device_open("/dev/gpio", O_RDWR);
  if (gpio_fd < 0) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return -1;
  }
  pin_record off{};
  DSP_REQUEST(gpio_fd, platform::gpio_request::disable_irq, off.data());
  return gpio_fd;
}

int read_gpio(int pin) {
  pin_record record = pin_request(pin, read_preset);
  if (DSP_REQUEST(gpio_fd, platform::gpio_request::read_pin, record.data()) < 0) return -1;
  return record[4];
}

int write_gpio(int pin, int value) {
  pin_record record = pin_request(pin, static_cast<std::uint8_t>(value));
  return DSP_REQUEST(gpio_fd, platform::gpio_request::write_pin, record.data()) < 0 ? -1 : 0;
}

int LIGHT(int pin, int value) { return write_gpio(pin, value); }

std::unique_ptr<led_indicator> create_led(int pin) {
  std::unique_ptr<led_indicator> led(new (std::nothrow) led_indicator);
  if (!led) return nullptr;
  led->pin = pin;
  led->period = led_default_period_ms;
  const auto blinking = platform::getsyscfg("LED_BLINKING");
  if (blinking == "1" || blinking == "2") {
    led->load_state(blinking_name, led_blinking_state, timeout_ms(led_default_period_ms), false);
    led->mode = *blinking == "1" ? 1 : 2;
  } else {
    led->load_state(no_blinking_name, led_no_blinking_state, no_timeout, false);
    led->mode = 0;
    LIGHT(pin, led_dark);
  }
  emit_event_to_all_leds("SYNC");
  // The new LED is not yet its port's, so the call above cannot reach it.
  led->emit_event("SYNC");
  return led;
}

void make_led_blinking(led_indicator* led, unsigned period) {
  if (led == nullptr) return;
  led->period = period;
  blink(*led);
}

void stop_led_blinking(led_indicator* led) {
  if (led == nullptr) return;
  led->load_state(no_blinking_name, led_no_blinking_state, no_timeout, false);
}

std::unique_ptr<sas_indicate> create_sas_indicate(portd_channel& channel) {
  std::unique_ptr<sas_indicate> indicator(new (std::nothrow) sas_indicate);
  if (!indicator) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return nullptr;
  }
  indicator->owner = &channel;
  indicator->repeat = framework::create_timer(sas_repeat, indicator.get(), sas_indicating);
  channel.dsp_audio.gen_tone(platform::tone::off);
  sas_indicating(indicator.get());
  return indicator;
}

void destroy_indicate(std::unique_ptr<sas_indicate> indicator) {
  if (!indicator) return;
  indicator->repeat.reset();
  indicator->owner->dsp_audio.gen_tone_2(platform::tone::off);
}

}  // namespace portd
