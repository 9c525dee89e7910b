// The one table of device requests.
#include "platform/dsp_requests.h"

#include <array>

namespace platform {
namespace {

constexpr std::size_t word = 4;
constexpr std::size_t gpio_record = 8;

constexpr std::array requests = {
    request_info{"tone", dsp_request::tone, word, arg_direction::in, false},
    request_info{"ring", dsp_request::ring, word, arg_direction::in, false},
    request_info{"dtmf_key", dsp_request::dtmf_key, word, arg_direction::in, true},
    request_info{"mute", dsp_request::mute, word, arg_direction::in, false},
    request_info{"identify", dsp_request::identify, dsp_value::identifier_size, arg_direction::out,
                 false},
    request_info{"codec", dsp_request::codec, word, arg_direction::in, false},
    request_info{"gain", dsp_request::gain, word, arg_direction::in, false},
    request_info{"echo_canceller", dsp_request::echo_canceller, word, arg_direction::in, false},
    request_info{"dtmf_detect", dsp_request::dtmf_detect, word, arg_direction::in, false},
    request_info{"line_state", dsp_request::line_state, word, arg_direction::in, false},
    request_info{"fsk_process", dsp_request::fsk_process, word, arg_direction::in, false},
    request_info{"conference", dsp_request::conference, word, arg_direction::in, false},
    request_info{"vad", dsp_request::vad, word, arg_direction::in, false},
    request_info{"tone_descriptor", dsp_request::tone_descriptor, 28, arg_direction::in, false},
    request_info{"agc", dsp_request::agc, word, arg_direction::in, false},
    request_info{"cid_receive", dsp_request::cid_receive, 6, arg_direction::in, false},
    request_info{"ring_cadence", dsp_request::ring_cadence, 16, arg_direction::in, false},
    request_info{"gpio_level", dsp_request::gpio_level, 8, arg_direction::in, false},
    request_info{"gpio_config_fixed", dsp_request::gpio_config_fixed, 8, arg_direction::in, false},
    request_info{"capability", dsp_request::capability, word, arg_direction::out, false},
    request_info{"packet_period", dsp_request::packet_period, word, arg_direction::in, false},
    request_info{"gpio_state", dsp_request::gpio_state, word, arg_direction::in_out, false},
    request_info{"gpio_config", dsp_request::gpio_config, word, arg_direction::in, false},
    request_info{"gpio_read_pin", gpio_request::read_pin, gpio_record, arg_direction::in_out,
                 false},
    request_info{"gpio_write_pin", gpio_request::write_pin, gpio_record, arg_direction::in, false},
    request_info{"gpio_disable_irq", gpio_request::disable_irq, gpio_record, arg_direction::in,
                 false},
};

}  // namespace

std::optional<request_info> find_request(std::uint32_t code) {
  for (const auto& row : requests)
    if (row.code == code) return row;
  return std::nullopt;
}

}  // namespace platform
