// The telephone port (FXS): its channel owns the port's DSP control device, turns hook and key
// reports into the events of its state machine, plays keys queued for the line, and sends the
// dialled number to sipua after the line's digit map.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/timer.h"
#include "portd/core/channel.h"
#include "portd/fxs/caller_id.h"

namespace portd {

inline constexpr std::chrono::milliseconds hook_debounce{200};
inline constexpr std::chrono::milliseconds led_off_delay{500};
inline constexpr int default_autodial_time = 5;          // seconds between digits
inline constexpr std::uint32_t led_on_dsp_bit = 0x8000;  // the LED hangs on a DSP pin

// Results of fxs_dial_out beside -1 (refused).
inline constexpr int dialled = 0;
inline constexpr int dialled_star_command = 2;

struct fxs_channel : portd_channel {
  fxs_channel();
  ~fxs_channel() override;

  std::uint32_t io_params = 0;  // "S_L%d_LED": the LED's pin, led_on_dsp_bit for a DSP pin
  std::unique_ptr<framework::timer> hook_timer;
  int hook_state = 0;  // the last level the DSP reported
  std::string cid_name;
  std::string cid_number;
  std::string cid_time;
  cid_generator cid;
  std::unique_ptr<framework::timer> led_off_timer;
  int autodial_time = default_autodial_time;
  bool reversed = false;  // "CONNECTED" reversed the polarity; the call record restores it
  bool h323 = false;
  bool pstn_call = false;  // switched through to the PSTN line by the default route
  // The waiting call is one that its peer took back from hold: lifting the handset alone
  // reconnects it.
  bool reconnect_on_lift = false;
  void (*hook_down_handler)(fxs_channel& channel) = nullptr;

  framework::sock_watch ctl_watch;  // the control device in the loop
};

// True when a numbered setting (from get_syscfg) is set to exactly value.
inline bool fxs_setting_is(const std::optional<std::string>& setting, std::string_view value) {
  return setting && *setting == value;
}

// The port on control device hw; nullptr when the device or the link cannot be had.
std::unique_ptr<fxs_channel> fxs_create(int id, int hw);
// What start-up calls: the telephone port with its id and hardware index.
inline std::unique_ptr<fxs_channel> create_fxs_channel(int id, int hw = fxs_hw) {
  return fxs_create(id, hw);
}

void set_fxs_params(fxs_channel& channel);
void set_fxs_io_params(fxs_channel& channel);
void set_autodial_time(fxs_channel& channel);

// The control device's loop callback, argument the channel.
void fxs_callback(void* channel, int mask, int fd);
// One 128-byte control message as read from the device.
void fxs_handle_dsp_message(fxs_channel& channel, std::span<const std::uint8_t> message);

// Only the hook level that stands 200 ms after the last report counts.
void channel_processHook(fxs_channel& channel, int level);
void hook_lowpass(void* channel);
void channel_processKey(fxs_channel& channel, int code);
void handle_dtmf_ack(fxs_channel& channel, int type);

// Sends the digits to sipua after the digit map: dialled, dialled_star_command, or -1 (refused,
// with the refusal tone).
int fxs_dial_out(fxs_channel& channel, std::string digits);

// The hot-line number when the hot line is on, else nullopt.
std::optional<std::string> hot_line_enable(const fxs_channel& channel);
int get_prefix_mode(std::string_view digit_map);
std::uint32_t nstate_pin_mask(int hw);

void gen_cid(fxs_channel& channel);
void dsp_led_off(void* channel);

}  // namespace portd
