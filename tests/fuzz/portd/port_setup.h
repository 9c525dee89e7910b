// The ports of the port controller for its fuzz targets: a DSP that accepts every request, a
// serial line whose writes are kept, sipua's link sockets present, and a clock that moves only
// when a target moves it, so that an input replays the same way every time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/timer.h"
#include "portd/core/channel.h"
#include "portd/core/link.h"
#include "portd/dsp/dsp_audio.h"
#include "portd/fxs/fxs_channel.h"
#include "portd/fxs/fxs_states.h"
#include "portd/fxs/fxs_texts.h"
#include "portd/gsm/at_engine.h"
#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/module.h"
#include "portd/gsm/replies.h"
#include "portd/sms/sms_service.h"
#include "tests/fuzz/fuzz_input.h"

namespace fuzzing {

inline std::vector<std::string>& module_writes() {
  static std::vector<std::string> lines;
  return lines;
}

inline std::chrono::steady_clock::time_point& fake_now() {
  static std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  return now;
}

// Once per run.
inline void port_settings() {
  fuzz_root();
  portd::set_dsp_ioctl([](int, std::uint32_t, void*) { return 0; });
  portd::set_tty_writer([](std::string_view bytes) { module_writes().emplace_back(bytes); });
  framework::set_timer_clocks([] { return fake_now(); },
                              [] {
                                return std::chrono::system_clock::time_point(
                                    fake_now().time_since_epoch() + std::chrono::hours(470'000));
                              });
  portd::slic = 1;
  portd::gsm_sms_init = portd::sms_side_create;
}

// Moves the clock, firing what falls due on the way.
inline void advance(std::chrono::milliseconds time) {
  for (auto step = std::chrono::milliseconds(0); step < time;
       step += std::chrono::milliseconds(10)) {
    fake_now() += std::chrono::milliseconds(10);
    framework::timer_check_timeout();
  }
}

// The telephone port and the GSM port as start-up makes them, with sipua's sockets of both.
class ports {
 public:
  ports() {
    portd::coordinator_init();
    portd::gsm_default_set = false;
    module_writes().clear();

    fxs = std::make_unique<portd::fxs_channel>();
    fxs->hw = portd::fxs_hw;
    fxs->dsp_audio.register_audio(portd::fxs_hw);
    portd::register_channel(0, portd::fxs_type, *fxs);
    portd::set_fxs_params(*fxs);
    fxs_ok = portd::fxs_callback_create(*fxs, portd::link_path(portd::fxs_hw)) != nullptr;
    fxs->hook_down_handler = portd::fxs_channel_hook_down;
    fxs->login = true;
    portd::fxs_load_idle_state(*fxs);

    fxo = std::make_unique<portd::fxo_channel>();
    fxo_ok = portd::fxo_setup(*fxo, 0, portd::fxo_hw) == 0;
    fxo->login = true;
  }
  ~ports() {
    portd::coordinator_init();  // the registry forgets the ports before they go
    fxs.reset();
    fxo.reset();
    for (auto* t : {&portd::gsm_state_timer, &portd::bps_timer, &portd::clir_timer,
                    &portd::df_settings_check_timer, &portd::tty_timer})
      t->reset();
  }
  ports(const ports&) = delete;
  ports& operator=(const ports&) = delete;

  void drain() const {
    sipua_fxs.drain();
    sipua_fxo.drain();
    module_writes().clear();
  }

 private:
  descriptor_sweep sweep_;

 public:
  unix_peer sipua_fxs{portd::peer_path(portd::fxs_hw)};
  unix_peer sipua_fxo{portd::peer_path(portd::fxo_hw)};
  std::unique_ptr<portd::fxs_channel> fxs;
  std::unique_ptr<portd::fxo_channel> fxo;
  bool fxs_ok = false;
  bool fxo_ok = false;
};

}  // namespace fuzzing
