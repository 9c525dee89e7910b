// The driver requests of the voice DSP and GPIO devices: one table that both the device and the
// simulated board read, because a request code's size and direction bits do not describe what
// its argument really is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The Linux request-code layout: direction in bits 30-31, size in 16-29, magic in 8-15.
constexpr std::uint32_t ioc_write = 1;
constexpr std::uint32_t ioc_read = 2;
constexpr std::uint32_t ioc(std::uint32_t direction, std::uint32_t number, std::uint32_t size) {
  constexpr std::uint32_t magic = 'V';
  return direction << 30 | size << 16 | magic << 8 | number;
}

namespace dsp_request {
constexpr std::uint32_t tone = ioc(ioc_write, 0x01, 4);
constexpr std::uint32_t ring = ioc(ioc_write, 0x02, 4);
constexpr std::uint32_t dtmf_key = ioc(ioc_write, 0x03, 4);
constexpr std::uint32_t mute = ioc(ioc_write, 0x07, 4);
constexpr std::uint32_t identify = ioc(ioc_read, 0x08, 4);
constexpr std::uint32_t codec = ioc(ioc_write, 0x09, 4);
constexpr std::uint32_t gain = ioc(ioc_write, 0x0A, 4);
constexpr std::uint32_t echo_canceller = ioc(ioc_write, 0x0C, 4);
constexpr std::uint32_t dtmf_detect = ioc(ioc_write, 0x0F, 4);
constexpr std::uint32_t line_state = ioc(ioc_write, 0x17, 4);
constexpr std::uint32_t fsk_process = ioc(ioc_write, 0x18, 4);
constexpr std::uint32_t conference = ioc(ioc_write, 0x1A, 4);
constexpr std::uint32_t vad = ioc(ioc_write, 0x1E, 4);
constexpr std::uint32_t tone_descriptor = ioc(ioc_write, 0x21, 28);
constexpr std::uint32_t agc = ioc(ioc_write, 0x3D, 4);
constexpr std::uint32_t cid_receive = ioc(ioc_write, 0x3E, 4);
constexpr std::uint32_t ring_cadence = ioc(ioc_write, 0x46, 4);
constexpr std::uint32_t gpio_level = ioc(ioc_write, 0x47, 4);
constexpr std::uint32_t gpio_config_fixed = ioc(ioc_write, 0x48, 4);
constexpr std::uint32_t capability = ioc(ioc_read, 0x50, 4);
constexpr std::uint32_t packet_period = ioc(ioc_write, 0x51, 4);
constexpr std::uint32_t gpio_state = ioc(ioc_write, 0x52, 4);
constexpr std::uint32_t gpio_config = ioc(ioc_write, 0x53, 4);
}  // namespace dsp_request

// "/dev/gpio" uses plain numbers with an 8-byte pin record.
namespace gpio_request {
constexpr std::uint32_t read_pin = 0;
constexpr std::uint32_t write_pin = 1;
constexpr std::uint32_t disable_irq = 0x80;
}  // namespace gpio_request

// Which way the argument's bytes travel.
enum class arg_direction : std::uint8_t { in, out, in_out };

struct request_info {
  std::string_view name;
  std::uint32_t code;
  std::size_t size;  // the argument's real size in bytes
  arg_direction direction;
  bool may_be_null;  // the key request may be sent without an argument
};

// The row of a request code; nullopt for a code no driver here knows.
std::optional<request_info> find_request(std::uint32_t code);

// Argument values with a meaning of their own.
namespace dsp_value {
constexpr std::uint32_t codec_stopped = 0xff0000;
constexpr std::uint32_t codec_start_bit = 0x80000000;
constexpr std::uint32_t codec_rtp_payload_bit = 0x40000000;
constexpr std::uint32_t codec_ulaw = 0x50;
constexpr std::uint32_t codec_alaw = 0x10050;
constexpr std::uint32_t codec_g729 = 0x10000a;
constexpr std::uint32_t codec_g729_vad = 0x10001a;
constexpr std::uint32_t codec_g7231 = 0x140016;
constexpr std::uint32_t codec_g7231_vad = 0x140036;
constexpr std::uint32_t codec_t38 = 0x950000;
constexpr std::uint32_t gain_muted = 0x1A1;
constexpr std::uint32_t key_play_flags = 0x8100;
constexpr std::size_t identifier_size = 16;
constexpr std::string_view identifier = "140";
constexpr std::uint32_t capability_none = 0;
}  // namespace dsp_value

// Tone words of the tone request: the low byte names the tone, bit 31 plays it beside the
// remembered one, and the 0x808080 flags send it towards the network.
namespace tone {
constexpr std::uint32_t off = 0;
constexpr std::uint32_t dial = 1;
constexpr std::uint32_t ringback = 2;
constexpr std::uint32_t refused = 3;
constexpr std::uint32_t beep = 5;
constexpr std::uint32_t no_service = 7;
constexpr std::uint32_t disabled = 8;
constexpr std::uint32_t alert = 9;
constexpr std::uint32_t second_bit = 0x80000000;
constexpr std::uint32_t busy = second_bit | 3;
constexpr std::uint32_t network_dial = 0x80808004;
constexpr std::uint32_t network_dial_2 = 0x80808005;
}  // namespace tone

// Event records read from the control device: 128 bytes, type in bytes 0-1 (little-endian),
// key code in bytes 6-7, hook level in bytes 8-9.
namespace dsp_event {
constexpr std::size_t record_size = 128;
constexpr std::size_t key_offset = 6;
constexpr std::size_t hook_offset = 8;
constexpr std::uint16_t system_ready = 224;
constexpr std::uint16_t key_played = 230;
constexpr std::uint16_t key_detected = 234;
constexpr std::uint16_t hook = 239;
constexpr std::uint16_t off_hook = 0;  // hook level 0 is off hook
constexpr std::uint16_t on_hook = 1;
}  // namespace dsp_event

}  // namespace platform
