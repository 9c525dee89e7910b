// The caller's identity on the telephone: the FSK message framed by the signals that the
// configured caller-ID standard asks for (a line polarity reversal, a dual-tone alert or a first
// ring before the data, ringing after it), run as a chain of steps on one timer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/timer.h"

namespace portd {

struct dsp_audio;
struct fxs_channel;

// "CID_SIGNALING_TYPE": what goes before the data, and whether the phone rings after it.
enum class cid_signaling : int {
  dt_as_noring = 1,      // dual-tone alert
  dt_as_ring = 2,        // dual-tone alert, ring after
  lr_dt_as_noring = 3,   // line reversal, dual-tone alert
  lr_dt_as_ring = 4,     // line reversal, dual-tone alert, ring after
  rp_as_noring = 5,      // first ring
  rp_as_ring = 6,        // first ring, ring after
  send_af_1st_ring = 7,  // first ring, ring after
};

// The signalling of a "CID_SIGNALING_TYPE" value; anything unknown, empty or unset is the last.
cid_signaling cid_signaling_type(const std::optional<std::string>& value);

// FSK modes passed to the DSP and the message builder.
inline constexpr int fsk_bellcore = 1;
inline constexpr int fsk_other = 2;

struct cid_generator {
  int ctl_fd = -1;                          // the port's DSP control descriptor
  std::unique_ptr<framework::timer> timer;  // every step re-arms it once, so a new call replaces
  dsp_audio* audio = nullptr;
  fxs_channel* channel = nullptr;
  std::string name;    // at most 63 characters
  std::string number;  // at most 63
  std::string time;    // "%m%d%H%M", at most 31
  cid_signaling type = cid_signaling::send_af_1st_ring;
  // Milliseconds. The four that fall back to a default keep the last sequence's value while their
  // key is unset.
  int delay_before_cid = 0;
  int delay_after_cid = 0;
  int delay_before_cas = 0;
  int cas_duration = 0;
  int first_ring_duration = 0;
  int fsk_mode = fsk_other;
};

// Reads the timing keys and makes the timer on first use.
void init_cid_generator(cid_generator& cid);

// Starts a sequence with this identity, replacing one that runs. The flag is unused.
void generate_cid(cid_generator& cid, int flag, std::string_view time, std::string_view number,
                  std::string_view name);

// Cancels a sequence at any step: no timer, no ringing, no tone, FSK off.
void stop_ring_and_cid(cid_generator& cid);

// The steps, as timer callbacks with the generator as argument.
void start_line_reverse(cid_generator& cid);
void gen_ring_or_tone_before_cid(void* generator);
void stop_gen_ring_or_tone_before_cid(void* generator);
void start_gen_cid(void* generator);
void gen_ring_after_cid(void* generator);
void clean_up_cid(cid_generator& cid);

}  // namespace portd
