// The GSM port's channel: construction, the control device's key reports, the two hook actions,
// the caller's identity towards sipua, and dialling VoIP numbers from the GSM line.
#include "portd/gsm/fxo_channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "framework/log.h"
#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "platform/system.h"
#include "portd/core/config.h"
#include "portd/core/link.h"
#include "portd/dialing/dialplan.h"
#include "portd/dsp/led.h"
#include "portd/group/gsm_group.h"
#include "portd/gsm/fxo_states.h"
#include "portd/gsm/module.h"
#include "portd/sms/sim_exp.h"

namespace portd {

using framework::log_message;

fxo_channel* fxo_port = nullptr;

namespace {

constexpr std::uint32_t key_from_detector_bit = 0x1000;
constexpr int fatal_failed_reads = 128;  // the read after this many failures in a row ends portd
constexpr int key_star = 10;
constexpr int key_pound = 11;
constexpr std::size_t rpid_max = 127;

void key_sink(void* owner, int code) {
  fxo_channel_processKey(*static_cast<fxo_channel*>(owner), code);
}

// An unset or empty mode is no check. Any other text than the three modes is a mistake (a mode
// typed in lower case, say), and a mistake must not open the line to anyone.
int mode_of(const std::optional<std::string>& value) {
  if (!value || value->empty()) return auth_none;
  if (*value == "PASSWD") return auth_password;
  if (*value == "TRUSTLIST") return auth_trust_list;
  if (*value == "PASSWD_TRUSTLIST") return auth_password_or_list;
  return auth_unknown;
}

// One direction of the GSM line's check, as the store names its settings.
struct auth_direction {
  const char* mode_key;  // after "L%d"
  const char* password_key;
  const char* calls;
};
constexpr auth_direction to_voip = {"_FW2VOIP_AUTH_MODE", "L1_FW_TO_VOIP_PASSWD",
                                    "GSM calls to VoIP"};
constexpr auth_direction to_pstn = {"_FW2PSTN_AUTH_MODE", "L1_FW_TO_PSTN_PASSWD",
                                    "VoIP calls to the GSM line"};

int auth_mode(const fxo_channel& channel, const auth_direction& direction) {
  return mode_of(get_syscfg("L%d%s", channel.id + 1, direction.mode_key));
}

std::optional<std::string> password(const char* key) {
  auto value = platform::getsyscfg(key);
  if (!value || value->empty()) return std::nullopt;
  value->resize(std::min(value->size(), password_max));
  return value;
}

std::optional<std::string> auth_fault(const fxo_channel& channel, const auth_direction& direction) {
  const std::string key = "L" + std::to_string(channel.id + 1) + direction.mode_key;
  const int mode = auth_mode(channel, direction);
  if (mode == auth_unknown) {
    return key + " \"" + get_syscfg("%s", key.c_str()).value_or("") +
           "\" is no mode (PASSWD, TRUSTLIST, PASSWD_TRUSTLIST): " + direction.calls +
           " are refused";
  }
  if (mode == auth_password && !password(direction.password_key)) {
    return key + " is PASSWD and " + direction.password_key + " is not set: " + direction.calls +
           " are refused";
  }
  return std::nullopt;
}

void read_trust_list(fxo_channel& channel, trust_list& list, const char* format) {
  for (std::size_t entry = 0; entry < trust_entries; ++entry) {
    auto value = get_syscfg(format, channel.id + 1, static_cast<int>(entry + 1));
    if (value && !value->empty()) {
      DEBUG_LOG(log_message, "channel%d trust num %s", channel.id, value->c_str());
      list[entry] = std::move(*value);
    }
  }
}

bool in_list(const trust_list& list, std::string_view number) {
  if (number.empty()) return false;
  for (const auto& entry : list)
    if (entry && *entry == number) return true;
  return false;
}

void line_state_key(const fxo_channel& channel, std::string_view state) {
  platform::setsyscfg("LINE" + std::to_string(channel.id + 1) + "_STATE", state);
}

}  // namespace

fxo_channel::fxo_channel() { fxo = true; }

fxo_channel::~fxo_channel() {
  if (fxo_port == this) fxo_port = nullptr;
  dtmf_detect_close(*this);
  ctl_watch.reset();
  gsm.reset();
  if (dsp_audio.ctl_fd >= 0) platform::device_close(dsp_audio.ctl_fd);
  dsp_audio.ctl_fd = -1;
}

// ---- who may cross

long disable_in() { return key_number("L1_DISABLE_IN", 0, 10); }
long disable_out() { return key_number("L1_DISABLE_OUT", 0, 10); }
int fw2voip_auth_mode(const fxo_channel& channel) { return auth_mode(channel, to_voip); }
int fw2pstn_auth_mode(const fxo_channel& channel) { return auth_mode(channel, to_pstn); }
std::optional<std::string> pstn_auth_passwd() { return password(to_voip.password_key); }
std::optional<std::string> voip_auth_passwd() { return password(to_pstn.password_key); }
std::optional<std::string> fw2voip_auth_fault(const fxo_channel& channel) {
  return auth_fault(channel, to_voip);
}
std::optional<std::string> fw2pstn_auth_fault(const fxo_channel& channel) {
  return auth_fault(channel, to_pstn);
}
void pstn_trust_list_init(fxo_channel& channel) {
  read_trust_list(channel, channel.pstn_trust, "L%d_PSTN_TRUST_NUM_%d");
}
void voip_trust_list_init(fxo_channel& channel) {
  read_trust_list(channel, channel.voip_trust, "L%d_VOIP_TRUST_NUM_%d");
}
int pstn_trust_list_cmp(const fxo_channel& channel) {
  return in_list(channel.pstn_trust, channel.caller_number) ? 1 : 0;
}
int voip_trust_list_cmp(const fxo_channel& channel) {
  return in_list(channel.voip_trust, channel.voip_caller) ? 1 : 0;
}
long gsm_fw_mode() { return key_number("GSM_FW_MODE", 0, 10); }
int dev_reboot() { return platform::reboot_device(); }

void voxd_mute(fxo_channel& channel, int mute) {
  static int last = 0;
  if (mute == last) return;
  last = mute;
  if (inband_dtmf() != 0) return;
  unix_write(channel, mute != 0 ? "dtmfmute" : "dtmfunmute");
}

// ---- the channel

void gsm_status_led_create(fxo_channel& channel) {
  // Without a pin, or with a value that names none, the module has no status LED.
  constexpr long no_pin = -1;
  const long pin = key_number("GSM_ST_LED", no_pin);
  if (pin == no_pin) return;
  channel.status_led_pin = static_cast<std::uint8_t>(pin);
  channel.led = create_led(channel.status_led_pin);
}

std::unique_ptr<fxo_channel> fxo_create(int id, int hw) {
  DEBUG_LOG(log_message, "!!! FXO create: %d!!!!", id);
  auto channel = std::make_unique<fxo_channel>();
  const std::string path = "/dev/qvdspctl" + std::to_string(hw);
  const int fd = platform::device_open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    DEBUG_LOG(log_message, "%s:%m", path.c_str());
    return nullptr;
  }
  channel->dsp_audio.ctl_fd = fd;
  channel->ctl_watch = framework::sock_watch(fd, 1, channel.get(), fxo_callback);
  if (fxo_setup(*channel, id, hw) < 0) return nullptr;
  return channel;
}

int fxo_setup(fxo_channel& channel, int id, int hw) {
  channel.id = id;
  channel.hw = hw;
  if (!gsm_callback_create(channel, link_path(hw))) {
    DEBUG_LOG(log_message, "FXO callback create unsuccessfully!");
    return -1;
  }
  channel.dsp_audio.register_audio(hw);
  register_channel(id, fxo_type, channel);
  sim_exp_init(channel);
  channel.dsp_audio.dtmf_encode_detect(channel.dsp_audio.ctl_fd, 1);
  dtmf_detect_init(channel.detector, &channel, key_sink);
  fxo_port = &channel;
  gsm_init(channel);
  channel.group = gsm_group_create(channel);
  gsm_status_led_create(channel);
  pstn_trust_list_init(channel);
  voip_trust_list_init(channel);
  for (const auto& fault : {fw2voip_auth_fault(channel), fw2pstn_auth_fault(channel)})
    if (fault) DEBUG_LOG(log_message, "%s", fault->c_str());
  fxo_hook_down(channel);
  fxo_load_idle(channel);
  return 0;
}

void fxo_hook_up(fxo_channel& channel, int flags) {
  if ((flags & hook_up_send_hd) != 0) unix_write(channel, "hd");
  if (channel.led) channel.led->emit_event("HookUp");
  channel.forwarding = false;
  if (channel.use_state == fxo_use::on_hook && (flags & hook_up_detector) != 0)
    dtmf_detect_open(channel);
  channel.use_state = fxo_use::off_hook;
  line_state_key(channel, "ACTIVE");
  if (channel.gsm && channel.gsm->sms_cli) channel.gsm->sms_cli->line_state("ACTIVE");
  gsm_group_keepalive(channel.group.get());
}

void fxo_hook_down(fxo_channel& channel) {
  unix_write(channel, "hu");
  channel.use_state = fxo_use::on_hook;
  channel.caller_number.clear();
  if (channel.led) channel.led->emit_event("HookDown");
  channel.forwarding = false;
  channel.ringing = false;
  channel.voip_call = false;
  dtmf_detect_close(channel);
  sim_exp_set(sim_exp_of(channel));
  line_state_key(channel, "IDLE");
  if (channel.gsm && channel.gsm->sms_cli) channel.gsm->sms_cli->line_state("IDLE");
  gsm_group_keepalive(channel.group.get());
}

int cid_fw() {
  if (syscfg_is("ENDPOINT_TYPE", "H323")) return syscfg_is("H323_CID_FW", "0") ? 0 : 1;
  return syscfg_is("SIP_CID_FW_MODE", "DISABLE") ? 0 : 1;
}

std::optional<std::string> sip_cid_fw_prefix() {
  const auto endpoint = platform::getsyscfg("ENDPOINT_TYPE");
  if (endpoint && *endpoint != "SIP") return std::nullopt;
  const auto mode = platform::getsyscfg("SIP_CID_FW_MODE");
  if (mode && *mode != "1") return std::nullopt;
  auto prefix = platform::getsyscfg("CID_FW_PREFIX");
  if (!prefix || prefix->empty()) return std::nullopt;
  return prefix;
}

void send_call_party_id(fxo_channel& channel) {
  if (!channel.caller_number.empty()) {
    if (channel.gsm && channel.gsm->sms_cli)
      channel.gsm->sms_cli->call_record(1, channel.caller_number);
    std::string text = "RPID " + sip_cid_fw_prefix().value_or("") + channel.caller_number;
    text.resize(std::min(text.size(), rpid_max));
    channel.caller_number.clear();
    if (cid_fw() == 1) unix_write(channel, text);
  } else {
    gsm_push_cmd("AT+CLIP=1", delay_default);
  }
  channel.ringing = false;
}

int fxo_mode_predefined_dial(fxo_channel& channel) {
  const auto number = get_syscfg("L%d_FW_NUM_TO_VOIP", channel.id + 1);
  if (!number || number->empty()) return 0;
  channel.use_state = fxo_use::forwarded;
  dtmf_detect_close(channel);
  unix_write(channel, "hd");
  send_call_party_id(channel);
  unix_write(channel, *number);
  channel.forwarding = true;
  return 1;
}

int fxo_dial_out(fxo_channel& channel, std::string number) {
  if (number.empty()) return -1;
  gsm_group_keepalive(channel.group.get());
  dtmf_detect_close(channel);
  send_call_party_id(channel);
  std::string map = get_voip_dial_plan(channel.id);
  if (use_load_digit_map()) map = get_digit_map(map);
  int result = dial_plan_matching(number, map, channel.dial_plan.matched_entry);
  if (result > 1 && channel.gsm && channel.gsm->sms_cli)
    result = channel.gsm->sms_cli->star_command(channel, number);
  else if (result > 1)
    result = 0;
  channel.clear_dial_plan();
  channel.ringing = false;
  DEBUG_LOG(log_message, "res=%d fxo dial out%s", result, number.c_str());
  if (result > 1) return 0;
  // A map that drops the number leaves nothing to call.
  if (number.empty()) return 0;
  return unix_write(channel, number);
}

void fxo_channel_processKey(fxo_channel& channel, int code) {
  if (code < 0 || code > key_pound || channel.keys_from_text) return;
  const char key = code == key_star ? '*' : code == key_pound ? '#' : static_cast<char>('0' + code);
  DEBUG_LOG(log_message, "key=<key>");  // a password, or a PIN asked for in the call
  const char text[] = {key, '\0'};
  if (code == key_star)
    channel.emit_event("StarKeyPress", text);
  else if (code == key_pound)
    channel.emit_event("PoundKeyPress", text);
  else
    channel.emit_event("DTMFKeyPress", text);
}

void fxo_handle_dsp_message(fxo_channel& channel, std::span<const std::uint8_t> message) {
  if (message.size() < platform::dsp_event::key_offset + 2) return;
  if (message[0] != platform::dsp_event::key_detected) return;
  const std::uint32_t word = std::uint32_t(message[0]) | std::uint32_t(message[1]) << 8 |
                             std::uint32_t(message[2]) << 16 | std::uint32_t(message[3]) << 24;
  if ((word & key_from_detector_bit) != 0 && channel.detector.running) return;
  const int code = message[platform::dsp_event::key_offset];
  fxo_channel_processKey(channel, code);
}

void fxo_callback(void* arg, int mask, int fd) {
  auto& channel = *static_cast<fxo_channel*>(arg);
  std::array<std::uint8_t, platform::dsp_event::record_size> message{};
  const ssize_t n = ::read(fd, message.data(), message.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // woken without a record
    if (channel.failed_reads++ > fatal_failed_reads) std::exit(-1);
    return;
  }
  channel.failed_reads = 0;
  if ((mask & framework::mask_readable) == 0) return;
  fxo_handle_dsp_message(channel, std::span(message.data(), static_cast<std::size_t>(n)));
}

}  // namespace portd
