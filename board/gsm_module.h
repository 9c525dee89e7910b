// The simulated GSM module: a raw pseudo-terminal at ROOT/dev/ttyS0 that speaks the AT commands
// of the gateway's module (echo on, answers framed by CR LF, ERROR for the unknown), follows its
// power-key and reset pins, and plays the GSM network: calls both ways, SMS, USSD, coverage. Its
// far party's voice is DSP line 1, which passes audio only while a call is up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace board {

class dsp;

inline constexpr int gsm_audio_line = 1;
inline constexpr int gsm_power_key_pin = 5;
inline constexpr int gsm_reset_pin = 6;

class gsm_module {
 public:
  using event_sink = std::function<void(std::string_view)>;
  gsm_module(event_sink events, dsp& chip);
  ~gsm_module();
  gsm_module(const gsm_module&) = delete;
  gsm_module& operator=(const gsm_module&) = delete;

  // Opens the pseudo-terminal and links ROOT/dev/ttyS0 to it. False (and a message) on failure.
  bool start(const std::filesystem::path& root);
  int fd() const { return master_.get(); }
  bool wants_write() const { return !output_.empty(); }
  void on_readable();
  void on_writable();
  // Every frame period: the ring cadence, the paced output and the power key.
  void tick();
  void on_gpio(int pin, int level);

  // A control word after "gsm": "" when done, else the reason it was refused. nullopt when the
  // word is none of the module's.
  std::optional<std::string> command(std::string_view verb, std::string_view argument);

  // What the module's own commands answer: the lines (without framing) and whether it knows the
  // command. Exposed for the tests.
  std::string answer(std::string_view line);

 private:
  enum class call { none, ringing, dialling, connected };
  void send(std::string_view bytes);
  void reply(std::string_view line) { send("\r\n" + std::string(line) + "\r\n"); }
  void end_call(std::string_view report);
  void set_call(call state);
  void boot();
  void power_off();
  void handle_line(std::string_view line);
  void finish_sms();
  // An incoming call whose +CLIP carries the text: "" when it rings, else why not.
  std::string ring_from(std::string_view caller);

  event_sink events_;
  dsp& chip_;
  platform::unique_fd master_;
  platform::unique_fd slave_;  // held open, so the line stays up between the port's opens
  std::string input_;
  std::string output_;
  std::size_t split_ = 0;  // bytes written per period; 0 writes everything at once

  bool powered_ = true;
  bool hung_ = false;
  bool network_ = true;
  std::optional<std::uint64_t> key_pressed_at_;
  std::uint64_t ticks_ = 0;
  call call_ = call::none;
  std::string caller_;
  std::uint64_t next_ring_ = 0;
  bool reading_pdu_ = false;
  std::string pdu_;
  int sms_reference_ = 0;
  // The network services and the module's settings.
  int call_waiting_ = 0;
  std::map<int, std::string> forwarding_;  // reason: number
  int clir_ = 0;
  std::string imei_ = "356938035643809";
};

// An SMS-DELIVER PDU (hexadecimal, SMSC length byte first) from number with text, in the GSM
// 7-bit alphabet when every character has a code there, else in UCS2.
std::string deliver_pdu(std::string_view number, std::string_view text);

}  // namespace board
