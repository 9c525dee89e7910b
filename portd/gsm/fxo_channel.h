// The GSM port: the device's second telephone port, whose line is the GSM module and whose audio
// is DSP line 1. Towards sipua it is one more line that goes off and on hook, dials numbers and
// names the caller of a GSM call; its state machine (gsm/fxo_states.h) joins the two legs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/timer.h"
#include "portd/core/channel.h"
#include "portd/gsm/at_engine.h"
#include "portd/gsm/dtmf_detect.h"

namespace portd {

// Use states of the GSM line.
namespace fxo_use {
inline constexpr int on_hook = 0;
inline constexpr int off_hook = 1;
inline constexpr int forwarded = 2;  // ringing, forwarded to the fixed VoIP number
}  // namespace fxo_use

// Flags of fxo_hook_up.
inline constexpr int hook_up_quiet = 0;
inline constexpr int hook_up_send_hd = 1;
inline constexpr int hook_up_detector = 0x8000;  // the GSM caller's keys come from the audio
inline constexpr int hook_up_dialling = hook_up_send_hd | hook_up_detector;

inline constexpr std::size_t trust_entries = 15;
using trust_list = std::array<std::optional<std::string>, trust_entries>;

struct gsm_group;

struct fxo_channel : portd_channel {
  fxo_channel();
  ~fxo_channel() override;
  bool busy() const override { return use_state != fxo_use::on_hook; }

  std::unique_ptr<gsm_module> gsm;
  int status_led_pin = -1;
  int use_state = fxo_use::on_hook;
  bool ringing = false;
  bool forwarding = false;
  dtmf_detector detector;
  std::string caller_number;  // of the ringing GSM call; empty: none
  std::string pdial_number;   // the next VoIP-to-GSM call dials it; empty: none
  trust_list pstn_trust;
  trust_list voip_trust;
  std::string voip_caller;  // from "ci"
  bool voip_password_entry = false;
  bool keys_from_text = false;
  int user_dialling = 0;
  int status_tries = 0;
  bool voip_call = false;
  bool vacant_number = false;
  std::string forward_number;        // the gateway-forward number of "fw"; empty: none
  std::unique_ptr<gsm_group> group;  // the member role of group call forwarding, or none

  framework::sock_watch ctl_watch;
  int failed_reads = 0;
};

// The one GSM port, null until it is made.
extern fxo_channel* fxo_port;

std::unique_ptr<fxo_channel> fxo_create(int id, int hw);
// Everything of the construction after the control device is open (ctl_fd set): the link, the
// registry, the detector, the module. 0, or -1 when the link cannot be bound.
int fxo_setup(fxo_channel& channel, int id, int hw);
void fxo_hook_up(fxo_channel& channel, int flags);
void fxo_hook_down(fxo_channel& channel);
void send_call_party_id(fxo_channel& channel);
int cid_fw();
std::optional<std::string> sip_cid_fw_prefix();
// 1 when the call was forwarded to the fixed VoIP number, 0 when there is none.
int fxo_mode_predefined_dial(fxo_channel& channel);
// The byte count sent, 0 when a local code was handled, -1 for an empty number.
int fxo_dial_out(fxo_channel& channel, std::string number);
void gsm_status_led_create(fxo_channel& channel);
void fxo_callback(void* channel, int mask, int fd);
void fxo_handle_dsp_message(fxo_channel& channel, std::span<const std::uint8_t> message);
void fxo_channel_processKey(fxo_channel& channel, int code);

// Who may cross the gateway in either direction.
inline constexpr int auth_none = 0;
inline constexpr int auth_password = 1;
inline constexpr int auth_trust_list = 2;
inline constexpr int auth_password_or_list = 3;
inline constexpr int auth_unknown = -1;  // a value the port does not know: nobody passes
long disable_in();
long disable_out();
int fw2voip_auth_mode(const fxo_channel& channel);
int fw2pstn_auth_mode(const fxo_channel& channel);
inline constexpr std::size_t password_max = 31;
std::optional<std::string> pstn_auth_passwd();
std::optional<std::string> voip_auth_passwd();
// Why a direction's check refuses every caller it applies to (a mode the port does not know, or
// a password mode without a password), or nullopt when the setting can let a caller through.
std::optional<std::string> fw2voip_auth_fault(const fxo_channel& channel);
std::optional<std::string> fw2pstn_auth_fault(const fxo_channel& channel);
void pstn_trust_list_init(fxo_channel& channel);
void voip_trust_list_init(fxo_channel& channel);
int pstn_trust_list_cmp(const fxo_channel& channel);
int voip_trust_list_cmp(const fxo_channel& channel);
long gsm_fw_mode();
int dev_reboot();
void voxd_mute(fxo_channel& channel, int mute);

// The line handler of the port's link.
ui_link* gsm_callback_create(fxo_channel& channel, std::string_view path);
void gsm_process_zel_info(portd_channel& channel, std::string_view line);
// The "MSG" relay: the user, message id and body that sipua passes on; the body is the target
// number, a line feed and the message.
struct msg_relay {
  std::string number;
  std::string message;
};
std::optional<msg_relay> parse_msg_info(std::string_view text);

}  // namespace portd
