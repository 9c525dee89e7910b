// The head that the two port channels share (the FXS port and the GSM port), and the registry in
// which every channel stands by kind and id: the rest of portd finds channels there, sends events
// to their LEDs and asks whether every line is idle.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/timer.h"
#include "portd/core/state_machine.h"
#include "portd/dialing/dialplan.h"
#include "portd/dsp/dsp_audio.h"

namespace portd {

struct ui_link;
struct led_indicator;
struct sas_indicate;
struct dsp_loop;
struct portd_channel;

// Kinds of channel in the registry.
inline constexpr int fxs_type = 0;  // the telephone port
inline constexpr int fxo_type = 1;  // the GSM port, which plays the outside (PSTN) line

// Hardware indexes of the two ports: they number the devices, links and FIFOs of a port.
inline constexpr int fxs_hw = 0;
inline constexpr int fxo_hw = 1;

// The longest texts that the channel's work buffers keep.
inline constexpr std::size_t dial_text_max = 127;
inline constexpr std::size_t dial_number_max = 31;

// Called with the whole star code once it is complete.
using star_matcher = int (*)(portd_channel& channel, std::string_view code);

// Keys typed on the keypad that may form a star code.
struct star_input {
  portd_channel* owner = nullptr;
  std::unique_ptr<framework::timer> timer;  // input time-out
  bool enabled = false;
  std::string code;    // typed so far, at most dial_text_max
  int admin_kind = 0;  // remote administration chosen: 0 none, 1 web, 2 telnet
  star_matcher matcher = nullptr;
};

struct portd_channel : portd_state_machine {
  portd_channel();
  // Leaves the registry, so that no lookup finds a channel that has gone.
  virtual ~portd_channel();

  // Whether the line is in use: the FXS port while its handset is off hook; the GSM port says
  // for itself.
  virtual bool busy() const { return off_hook; }

  std::unique_ptr<portd::ui_link> ui_link;  // the link to sipua, made by callback_create
  star_input star;
  portd::dsp_audio dsp_audio;  // its ctl_fd is the channel's DSP control descriptor
  std::unique_ptr<led_indicator> led;
  std::unique_ptr<sas_indicate> sas;  // the call-waiting beep while it runs
  int id = 0;                         // line number from 0; numbered keys use id + 1
  int hw = 0;
  bool off_hook = false;
  bool login = false;  // sipua reports the line registered
  bool disabled = false;
  dial_plan_memory dial_plan;  // of the dialling attempt under way
  // Route rules of the FXS port.
  std::string route_prefix;
  std::string route_matched;
  std::string gsm_number;   // the number being handled on the GSM port
  std::string dial_number;  // the number last sent by the FXS port, at most dial_number_max
  bool out_of_band_dtmf = false;
  bool fxo = false;          // false on the FXS port, true on the GSM port
  dsp_loop* loop = nullptr;  // this channel's half of a local audio loop, owned by the loop

  // Empties the dial-plan memory at the start and end of a dialling attempt.
  void clear_dial_plan();
};

// One slot of the registry. A slot is in use exactly while channel is not null.
struct channel_slot {
  int type = -1;
  int id = -1;
  portd_channel* channel = nullptr;
};

inline constexpr std::size_t channel_slots = 8;
// The registry refers to the channels; it does not own them.
extern std::array<channel_slot, channel_slots> channels;

// All lookups scan the slots in order and take the first match.
void coordinator_init();
// 0, also when the channel stands in the registry already; -1 when every slot is in use.
int register_channel(int id, int type, portd_channel& channel);
int unregister_channel(int id, int type);
portd_channel* get_channel_by_id(int id, int type);
// Raises the event on the LED of every channel that has one, in slot order.
void emit_event_to_all_leds(std::string_view event, std::string_view arg = {});
// On every channel whose id differs from id, or on every channel when id is -1.
void emit_event_to_all_channels(int id, std::string_view event, std::string_view arg = {});
// 1 when no registered channel is busy, else 0.
int all_lines_idle();
portd_channel* get_pstn_line(const portd_channel& channel);
portd_channel* get_idle_pstn_line(const portd_channel& channel);
portd_channel* get_fxs_line(const portd_channel& channel);
portd_channel* get_idle_fxs_line(const portd_channel& channel);

// Creates the port channels, which live until the process ends. 0, or -1 when one failed.
int create_channels();

}  // namespace portd
