// Sound sources of the simulated DSP, over libspandsp: call-progress tones by tone word, DTMF
// keys and the 1200 bit/s caller-ID FSK modulator.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

struct tone_gen_state_s;
struct dtmf_tx_state_s;
struct fsk_tx_state_s;

namespace board {

// What a tone word means to the board: its event name, and whether it sounds towards the
// network (in the frames read) instead of towards the line.
struct tone_info {
  std::string_view name;  // empty for a tone without an event
  bool towards_network;
};
std::optional<tone_info> find_tone(std::uint32_t word);

// Key characters: the tone request plays codes 1-9, 11 for '0', 10 '*', 12 '#'; the key
// report gives 0-9, 10 '*', 11 '#', 12-15 'A'-'D'.
std::optional<char> played_key(std::uint32_t code);
std::optional<std::uint16_t> reported_code(char key);

class tone_player {
 public:
  tone_player();
  ~tone_player();
  tone_player(const tone_player&) = delete;
  tone_player& operator=(const tone_player&) = delete;
  // Plays a tone word; 0 or an unknown word stops the tone.
  void play(std::uint32_t word);
  bool playing() const { return state_ != nullptr; }
  void add(std::span<std::int16_t> out);

 private:
  struct tone_gen_state_s* state_ = nullptr;
};

// Keys of a person or of the DSP, one at a time, with a gap after each.
class key_player {
 public:
  key_player();
  ~key_player();
  key_player(const key_player&) = delete;
  key_player& operator=(const key_player&) = delete;
  void start(char key);
  void stop();
  bool busy() const { return remaining_ > 0; }
  // Adds this period's tone; returns the key whose tone ended in it.
  std::optional<char> add(std::span<std::int16_t> out);

 private:
  struct dtmf_tx_state_s* state_;
  int remaining_ = 0;  // samples of tone and gap left
  char key_ = 0;
};

// Caller-ID bits at 1200 bit/s; they keep sounding after the writer has gone.
class fsk_player {
 public:
  fsk_player();
  ~fsk_player();
  fsk_player(const fsk_player&) = delete;
  fsk_player& operator=(const fsk_player&) = delete;
  void set_bellcore(bool bellcore);
  void queue(const std::vector<bool>& bits);
  bool busy() const { return !bits_.empty(); }
  void add(std::span<std::int16_t> out);

 private:
  static int next_bit(void* self);
  struct fsk_tx_state_s* state_ = nullptr;
  bool bellcore_ = true;
  std::deque<bool> bits_;
};

}  // namespace board
