// Tones, keys and FSK over libspandsp.
#include "board/tones.h"

#include <spandsp.h>

#include <array>
#include <vector>

#include "board/dsp_frame.h"
#include "platform/dsp_requests.h"

namespace board {
namespace {

constexpr int tone_level = -13;  // dBm0
constexpr int key_level = -10;
constexpr int key_on_ms = 100;
constexpr int key_off_ms = 100;
constexpr int samples_per_ms = sample_rate / 1000;
constexpr std::uint32_t tone_number_mask = 0xff;
constexpr std::uint32_t network_flags = 0x00808000;

struct tone_row {
  std::uint32_t word;
  std::string_view name;
  bool towards_network;
  int f1, f2;     // Hz, 0 for none
  int on1, off1;  // ms; on1 0 plays without cadence
  int on2, off2;
};

constexpr std::array tone_table = {
    tone_row{platform::tone::dial, "dial", false, 350, 440, 0, 0, 0, 0},
    tone_row{platform::tone::ringback, "ringback", false, 440, 480, 2000, 4000, 0, 0},
    tone_row{platform::tone::refused, "busy", false, 480, 620, 500, 500, 0, 0},
    tone_row{platform::tone::busy, "busy", false, 480, 620, 500, 500, 0, 0},
    tone_row{platform::tone::second_bit | platform::tone::beep, "beep", false, 440, 0, 0, 0, 0, 0},
    tone_row{platform::tone::beep, "beep", false, 440, 0, 0, 0, 0, 0},
    tone_row{platform::tone::no_service, "no-service", false, 950, 1400, 330, 330, 0, 0},
    tone_row{platform::tone::disabled, "disabled", false, 480, 620, 250, 250, 0, 0},
    tone_row{platform::tone::alert, "alert", false, 2130, 2750, 0, 0, 0, 0},
    tone_row{platform::tone::network_dial, "", true, 425, 0, 0, 0, 0, 0},
    tone_row{platform::tone::network_dial_2, "", true, 425, 0, 1000, 4000, 0, 0},
};

const tone_row* find_row(std::uint32_t word) {
  for (const auto& row : tone_table)
    if (row.word == word) return &row;
  return nullptr;
}

}  // namespace

std::optional<tone_info> find_tone(std::uint32_t word) {
  if ((word & tone_number_mask) == platform::tone::off && (word & network_flags) == 0)
    return tone_info{"off", false};
  if (const tone_row* row = find_row(word)) return tone_info{row->name, row->towards_network};
  return std::nullopt;
}

std::optional<char> played_key(std::uint32_t code) {
  constexpr std::string_view keys = "?123456789*0#";
  if (code >= 1 && code < keys.size()) return keys[code];
  return std::nullopt;
}

std::optional<std::uint16_t> reported_code(char key) {
  if (key >= '0' && key <= '9') return static_cast<std::uint16_t>(key - '0');
  if (key == '*') return 10;
  if (key == '#') return 11;
  if (key >= 'A' && key <= 'D') return static_cast<std::uint16_t>(12 + key - 'A');
  return std::nullopt;
}

tone_player::tone_player() = default;
tone_player::~tone_player() { play(platform::tone::off); }

void tone_player::play(std::uint32_t word) {
  if (state_ != nullptr) tone_gen_free(state_);
  state_ = nullptr;
  const tone_row* row = find_row(word);
  if (row == nullptr) return;
  // Without a cadence the tone stands until it is stopped.
  const bool steady = row->on1 == 0;
  tone_gen_descriptor_t* descriptor = tone_gen_descriptor_init(
      nullptr, row->f1, tone_level, row->f2, row->f2 ? tone_level : 0, steady ? 1000 : row->on1,
      steady ? 0 : row->off1, row->on2, row->off2, 1);
  if (descriptor == nullptr) return;
  state_ = tone_gen_init(nullptr, descriptor);  // copies the descriptor
  tone_gen_descriptor_free(descriptor);
}

void tone_player::add(std::span<std::int16_t> out) {
  if (state_ == nullptr) return;
  std::vector<std::int16_t> sound(out.size());
  tone_gen(state_, sound.data(), static_cast<int>(sound.size()));
  mix_into(out, sound);
}

key_player::key_player() : state_(dtmf_tx_init(nullptr)) {
  dtmf_tx_set_level(state_, key_level, 0);
  dtmf_tx_set_timing(state_, key_on_ms, key_off_ms);
}
key_player::~key_player() { dtmf_tx_free(state_); }

void key_player::start(char key) {
  stop();
  const char digits[] = {key, '\0'};
  dtmf_tx_put(state_, digits, 1);
  key_ = key;
  remaining_ = (key_on_ms + key_off_ms) * samples_per_ms;
}

void key_player::stop() {
  dtmf_tx_free(state_);
  state_ = dtmf_tx_init(nullptr);
  dtmf_tx_set_level(state_, key_level, 0);
  dtmf_tx_set_timing(state_, key_on_ms, key_off_ms);
  remaining_ = 0;
}

std::optional<char> key_player::add(std::span<std::int16_t> out) {
  if (remaining_ <= 0) return std::nullopt;
  std::vector<std::int16_t> sound(out.size());
  dtmf_tx(state_, sound.data(), static_cast<int>(sound.size()));
  mix_into(out, sound);
  const int before = remaining_;
  remaining_ -= static_cast<int>(out.size());
  // The key counts as ended when its tone (not its gap) is over.
  const int gap = key_off_ms * samples_per_ms;
  if (before > gap && remaining_ <= gap) return key_;
  return std::nullopt;
}

fsk_player::fsk_player() { set_bellcore(true); }
fsk_player::~fsk_player() {
  if (state_ != nullptr) fsk_tx_free(state_);
}

void fsk_player::set_bellcore(bool bellcore) {
  if (state_ != nullptr && bellcore == bellcore_) return;
  bellcore_ = bellcore;
  if (state_ != nullptr) fsk_tx_free(state_);
  state_ = fsk_tx_init(nullptr, &preset_fsk_specs[bellcore ? FSK_BELL202 : FSK_V23CH1],
                       &fsk_player::next_bit, this);
}

void fsk_player::queue(const std::vector<bool>& bits) {
  bits_.insert(bits_.end(), bits.begin(), bits.end());
}

int fsk_player::next_bit(void* self) {
  auto& player = *static_cast<fsk_player*>(self);
  if (player.bits_.empty()) return 1;  // marks between bursts
  const bool bit = player.bits_.front();
  player.bits_.pop_front();
  return bit ? 1 : 0;
}

void fsk_player::add(std::span<std::int16_t> out) {
  if (bits_.empty()) return;
  std::vector<std::int16_t> sound(out.size());
  fsk_tx(state_, sound.data(), static_cast<int>(sound.size()));
  mix_into(out, sound);
}

}  // namespace board
