// The telephone port's channel: its construction, the control device's reports, and dial-out.
#include "portd/fxs/fxs_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <string>

#include "common/byte_io.h"
#include "framework/log.h"
#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/dialing/dialplan.h"
#include "portd/dsp/led.h"
#include "portd/fxs/fxs_states.h"
#include "portd/fxs/fxs_texts.h"
#include "portd/starcodes/star_tables.h"

namespace portd {

using framework::log_message;

namespace {

constexpr std::uint16_t loop_status_code = 0x90;
constexpr std::uint16_t loop_status_bits = 0x3C0;
constexpr int slic_inverted_above = 2;  // these chips report the hook the other way round
constexpr int slic_without_loop_status = 2;
constexpr int second_bank_hw = 4;  // ports 4 to 7 sit on the DSP's second loop-status word
constexpr int min_autodial_time = 2;

// The DSP's loop-status word as the ports found it at start-up, for ports 0-3 and 4-7.
std::array<std::uint16_t, 2> loop_status{};

// Key codes of the detector: 0-9 the digits, then '*' and '#'.
constexpr int key_star = 10;
constexpr int key_pound = 11;

void close_control(int fd) {
  if (fd >= 0) platform::device_close(fd);
}

}  // namespace

fxs_channel::fxs_channel() { fxo = false; }

fxs_channel::~fxs_channel() {
  ctl_watch.reset();
  close_control(dsp_audio.ctl_fd);
  dsp_audio.ctl_fd = -1;
}

std::uint32_t nstate_pin_mask(int hw) {
  switch (hw) {
    case 0:
    case 4:
      return 0x40;
    case 1:
    case 5:
      return 0x80;
    case 2:
    case 6:
      return 0x100;
    case 3:
    case 7:
      return 0x200;
    default:
      return 0x1;
  }
}

int get_prefix_mode(std::string_view digit_map) {
  return digit_map.find_first_of(":+-|") != std::string_view::npos ? 1 : 0;
}

void set_autodial_time(fxs_channel& channel) {
  long seconds = key_number("AUTODIAL_TIME", default_autodial_time);
  if (seconds < min_autodial_time) seconds = default_autodial_time;
  channel.autodial_time = static_cast<int>(seconds);
}

void dsp_led_off(void* arg) {
  auto& channel = *static_cast<fxs_channel*>(arg);
  channel.dsp_audio.qvdsp_gpio_ctl(channel.dsp_audio.ctl_fd, static_cast<int>(channel.io_params),
                                   led_dark);
}

void set_fxs_io_params(fxs_channel& channel) {
  channel.io_params = 0;
  const std::string key = "S_L" + std::to_string(channel.id + 1) + "_LED";
  const auto value = platform::getsyscfg(key);
  if (!value) return;
  channel.io_params = static_cast<std::uint32_t>(setting_number(key, *value, 0));
  if ((channel.io_params & led_on_dsp_bit) == 0) return;
  channel.dsp_audio.qvdsp_gpio_config(channel.dsp_audio.ctl_fd, channel.io_params);
  channel.led_off_timer = framework::create_timer(led_off_delay, &channel, dsp_led_off);
  framework::start_timer(*channel.led_off_timer, 1);
}

void set_fxs_params(fxs_channel& channel) {
  channel.dsp_audio.prompt_buf.clear();
  channel.dsp_audio.voice_fd = -1;
  channel.hook_timer = framework::create_timer(hook_debounce, &channel, hook_lowpass);
  channel.fxo = false;
  channel.sas.reset();
  set_fxs_io_params(channel);
  channel.cid.ctl_fd = channel.dsp_audio.ctl_fd;
  channel.cid.audio = &channel.dsp_audio;
  channel.cid.channel = &channel;
}

std::unique_ptr<fxs_channel> fxs_create(int id, int hw) {
  auto channel = std::make_unique<fxs_channel>();
  const std::string path = "/dev/qvdspctl" + std::to_string(hw);
  const int fd = platform::device_open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    DEBUG_LOG(log_message, "open %s: %m", path.c_str());
    return nullptr;
  }
  channel->dsp_audio.ctl_fd = fd;
  channel->id = id;
  channel->hw = hw;
  channel->dsp_audio.register_audio(hw);
  channel->dsp_audio.gen_ring(ring_off);
  if (slic != slic_without_loop_status && (hw == 0 || hw == second_bank_hw)) {
    const int status = qvdsp_gpio_get_state(fd, loop_status_code);
    if (status >= 0)
      loop_status[hw == 0 ? 0 : 1] = static_cast<std::uint16_t>(status & loop_status_bits);
  }
  channel->h323 = syscfg_is("ENDPOINT_TYPE", "H323");
  set_autodial_time(*channel);
  register_channel(id, fxs_type, *channel);
  set_fxs_params(*channel);

  if (!fxs_callback_create(*channel, link_path(hw))) {
    DEBUG_LOG(log_message, "FXS callback create unsuccessfully!");
    return nullptr;  // leaves the registry as it goes
  }
  channel->ctl_watch = framework::sock_watch(fd, POLLIN, channel.get(), fxs_callback);
  fxs_star_cmd_init(*channel);

  if (fxs_setting_is(get_syscfg("L%d_DISABLE", id + 1), "1")) {
    channel->disabled = true;
    enter(*channel, fxs_state::disabled, fxs_disable_state);
  } else {
    fxs_load_idle_state(*channel);
  }
  channel->hook_down_handler = fxs_channel_hook_down;
  channel->led = create_led(static_cast<int>(channel->io_params));

  const std::uint16_t status = loop_status[hw <= 3 ? 0 : 1];
  channel->dsp_audio.qvdsp_loopstat_set((status & nstate_pin_mask(hw)) != 0 ? line_state::normal
                                                                            : line_state::standby);
  return channel;
}

void fxs_handle_dsp_message(fxs_channel& channel, std::span<const std::uint8_t> message) {
  common::byte_reader in(message);
  const std::uint8_t type = in.u8();
  if (!in.ok()) return;
  switch (type) {
    case platform::dsp_event::system_ready:
      DEBUG_LOG(log_message, "msg.type=%x  !!!!!!! system ready MSG received !!!!!!!!", type);
      return;
    case platform::dsp_event::key_played:
      handle_dtmf_ack(channel, type);
      return;
    case platform::dsp_event::key_detected: {
      in.skip(platform::dsp_event::key_offset - 1);
      const std::uint8_t code = in.u8();
      if (in.ok()) channel_processKey(channel, code);
      return;
    }
    case platform::dsp_event::hook: {
      in.skip(platform::dsp_event::hook_offset - 1);
      const std::uint8_t level = in.u8();
      if (in.ok()) channel_processHook(channel, level);
      return;
    }
    default:
      return;  // other DSP reports mean nothing to the port
  }
}

void fxs_callback(void* arg, int mask, int fd) {
  auto& channel = *static_cast<fxs_channel*>(arg);
  std::array<std::uint8_t, platform::dsp_event::record_size> message{};
  const ssize_t n = ::read(fd, message.data(), message.size());
  if (n < 0) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return;
  }
  if ((mask & framework::mask_readable) == 0) return;
  fxs_handle_dsp_message(channel, std::span(message.data(), static_cast<std::size_t>(n)));
}

void channel_processHook(fxs_channel& channel, int level) {
  DEBUG_LOG(log_message, "fxs %d Hook state: %d", channel.id, level);
  channel.hook_state = level;
  framework::start_timer(*channel.hook_timer, 1);
}

void hook_lowpass(void* arg) {
  auto& channel = *static_cast<fxs_channel*>(arg);
  int level = channel.hook_state;
  if (slic > slic_inverted_above) level = level == 0 ? 1 : 0;
  const bool lifted = level == platform::dsp_event::off_hook;
  channel.off_hook = lifted;
  channel.dsp_audio.clear_dtmf_buf();
  channel.emit_event(lifted ? "HookUp" : "HookDown");
}

void channel_processKey(fxs_channel& channel, int code) {
  if (code >= 0 && code <= 9) {
    const char key[] = {static_cast<char>('0' + code), '\0'};
    channel.emit_event("DTMFKeyPress", key);
  } else if (code == key_star) {
    channel.emit_event("StarKeyPress", "*");
  } else if (code == key_pound) {
    channel.emit_event("PoundKeyPress", "#");
  }
}

void handle_dtmf_ack(fxs_channel& channel, int type) {
  auto& audio = channel.dsp_audio;
  --audio.dtmf_pending;
  if (type != platform::dsp_event::key_played || audio.dtmf_queue.empty() || audio.dtmf_pending > 0)
    return;
  audio.dtmf_queue.erase(0, 1);
  if (audio.dtmf_queue.empty()) {
    audio.enable_dtmf_detect(audio.ctl_fd);
    return;
  }
  // A key the DSP refused is never acknowledged: drop the rest rather than wait for ever with
  // detection off.
  if (audio.gen_dtmf(audio.dtmf_queue.front()) < 0) audio.clear_dtmf_buf();
}

std::optional<std::string> hot_line_enable(const fxs_channel& channel) {
  if (!fxs_setting_is(get_syscfg("L%d_HOT_LINE_ENABLE", channel.id + 1), "1")) return std::nullopt;
  auto number = get_syscfg("L%d_HOT_LINE_NUM", channel.id + 1);
  if (!number || number->empty()) return std::nullopt;
  number->resize(std::min(number->size(), dial_text_max));
  return number;
}

namespace {

std::string line_digit_map(const fxs_channel& channel) {
  const std::string map = get_fxs_dial_plan(channel.id);
  return use_load_digit_map() ? get_digit_map(map) : map;
}

int refuse_dial_out(fxs_channel& channel) {
  channel.dsp_audio.gen_tone(platform::tone::refused);
  return -1;
}

}  // namespace

int fxs_dial_out(fxs_channel& channel, std::string digits) {
  const std::string map = line_digit_map(channel);
  if (!channel.login && is_sip_p2p() && !is_ipaddr(digits)) return refuse_dial_out(channel);
  if (digits.empty()) return refuse_dial_out(channel);
  int result = dialled;
  if (get_prefix_mode(map) && !is_h323_group_mode()) {
    DEBUG_LOG(log_message, "input=%s prefix=%s", digits.c_str(), map.c_str());
    result = dial_plan_matching(digits, map, channel.dial_plan.matched_entry);
    channel.dial_plan.matched_entry.clear();
    channel.dial_plan.exact_match = false;
    if (result < 0) result = dialled;
  }
  channel.dial_number = digits.substr(0, dial_number_max);
  if (!pound_key_as_digit() && !channel.dial_number.empty() && channel.dial_number.back() == '#')
    channel.dial_number.pop_back();
  // A map that drops the number, or a lone '#', leaves nothing to call.
  if (channel.dial_number.empty()) return refuse_dial_out(channel);
  DEBUG_LOG(log_message, "dial out: %s", channel.dial_number.c_str());
  channel.star.code.clear();  // the keys of the call that follows start a code of their own
  unix_write(channel, channel.dial_number);
  return result;
}

void gen_cid(fxs_channel& channel) {
  generate_cid(channel.cid, 0, channel.cid_time, channel.cid_number, channel.cid_name);
}

}  // namespace portd
