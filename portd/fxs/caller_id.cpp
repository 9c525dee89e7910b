// The caller-ID sequence of the telephone port.
#include "portd/fxs/caller_id.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "framework/log.h"
#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "portd/core/config.h"
#include "portd/dsp/cid.h"
#include "portd/dsp/dsp_audio.h"

namespace portd {

namespace rq = platform::dsp_request;
using framework::log_message;

namespace {

constexpr std::chrono::milliseconds first_step{50};
constexpr int default_delay_before_cid = 500;
constexpr int min_delay = 100;  // the two delays below it take their default
constexpr int default_delay_after_cid = 2500;
constexpr int delay_after_cid_extra = 700;  // the phone needs it to show the data before a ring
constexpr int default_delay_before_cas = 800;
constexpr int default_first_ring = 800;
constexpr int default_cas_duration = 100;
constexpr int min_duration = 10;  // durations of 9 ms or less take their default
constexpr std::chrono::milliseconds ring_after_pause{100};
constexpr std::size_t time_max = 31;
constexpr std::uint32_t fsk_off = 0;

struct signaling_name {
  std::string_view text;
  cid_signaling type;
};
constexpr signaling_name signaling_names[] = {
    {"DT_AS_NORING", cid_signaling::dt_as_noring},
    {"DT_AS_RING", cid_signaling::dt_as_ring},
    {"LR_DT_AS_NORING", cid_signaling::lr_dt_as_noring},
    {"LR_DT_AS_RING", cid_signaling::lr_dt_as_ring},
    {"RP_AS_NORING", cid_signaling::rp_as_noring},
    {"RP_AS_RING", cid_signaling::rp_as_ring},
    {"SEND_AF_1ST_RING", cid_signaling::send_af_1st_ring},
};

bool reverses_line(cid_signaling type) {
  return type == cid_signaling::lr_dt_as_noring || type == cid_signaling::lr_dt_as_ring;
}

bool rings_first(cid_signaling type) {
  return type == cid_signaling::rp_as_noring || type == cid_signaling::rp_as_ring ||
         type == cid_signaling::send_af_1st_ring;
}

bool rings_after(cid_signaling type) {
  return type == cid_signaling::dt_as_ring || type == cid_signaling::lr_dt_as_ring ||
         type == cid_signaling::rp_as_ring || type == cid_signaling::send_af_1st_ring;
}

// A key read as a number: the field's previous value when the key is unset, and the key's default
// when it holds no number (which would read as 0 and so take the default anyway), named.
int number_or(const char* key, int base, int previous, int fallback) {
  const auto value = platform::getsyscfg(key);
  return value ? static_cast<int>(setting_number(key, *value, fallback, base)) : previous;
}

void next_step(cid_generator& cid, framework::timer_callback step, int ms) {
  framework::set_timer_callback(*cid.timer, step);
  framework::set_timer_interval(*cid.timer, std::chrono::milliseconds(ms));
  framework::start_timer(*cid.timer, 1);
}

void stop_step(cid_generator& cid) {
  if (cid.timer) framework::stop_timer(*cid.timer);
}

void fsk_process(cid_generator& cid, std::uint32_t mode) {
  if (DSP_REQUEST(cid.ctl_fd, rq::fsk_process, &mode) < 0 && mode != fsk_off)
    std::fprintf(stderr, "cannot enable fsk process %s\n", std::strerror(errno));
}

std::string cut(std::string_view text, std::size_t max) { return std::string(text.substr(0, max)); }

}  // namespace

cid_signaling cid_signaling_type(const std::optional<std::string>& value) {
  if (value)
    for (const auto& row : signaling_names)
      if (*value == row.text) return row.type;
  return cid_signaling::send_af_1st_ring;
}

void init_cid_generator(cid_generator& cid) {
  cid.type = cid_signaling_type(platform::getsyscfg("CID_SIGNALING_TYPE"));
  cid.delay_before_cid =
      number_or("DELAY_BF_CID", 10, cid.delay_before_cid, default_delay_before_cid);
  if (cid.delay_before_cid < min_delay) cid.delay_before_cid = default_delay_before_cid;
  cid.delay_after_cid =
      number_or("DELAY_AF_CID", 10, default_delay_after_cid, default_delay_after_cid);
  cid.delay_after_cid += delay_after_cid_extra;
  cid.delay_before_cas =
      number_or("DELAY_BF_CAS", 10, cid.delay_before_cas, default_delay_before_cas);
  if (cid.delay_before_cas < min_delay) cid.delay_before_cas = default_delay_before_cas;
  cid.fsk_mode = syscfg_is("CID_FSK_MODE", "BELLCORE") ? fsk_bellcore : fsk_other;
  cid.first_ring_duration =
      number_or("CID_FIRST_RING_DURATION", 0, cid.first_ring_duration, default_first_ring);
  if (cid.first_ring_duration < min_duration) cid.first_ring_duration = default_first_ring;
  cid.cas_duration = number_or("CAS_DURATION", 0, cid.cas_duration, default_cas_duration);
  if (cid.cas_duration < min_duration) cid.cas_duration = default_cas_duration;
  if (!cid.timer) cid.timer = framework::create_timer(first_step, &cid, nullptr);
}

void generate_cid(cid_generator& cid, int /*flag*/, std::string_view time, std::string_view number,
                  std::string_view name) {
  init_cid_generator(cid);
  cid.name = cut(name, cid_field_max);
  cid.number = cut(number, cid_field_max);
  cid.time = cut(time, time_max);
  if (reverses_line(cid.type)) {
    start_line_reverse(cid);
    return;
  }
  stop_step(cid);
  gen_ring_or_tone_before_cid(&cid);
}

void start_line_reverse(cid_generator& cid) {
  cid.audio->gen_ring(ring_off);
  cid.audio->line_reverse();
  next_step(cid, gen_ring_or_tone_before_cid, cid.delay_before_cas);
}

void gen_ring_or_tone_before_cid(void* generator) {
  auto& cid = *static_cast<cid_generator*>(generator);
  cid.audio->gen_ring(ring_off);
  if (rings_first(cid.type)) {
    cid.audio->gen_ring(ring_on);
    next_step(cid, stop_gen_ring_or_tone_before_cid, cid.first_ring_duration);
  } else {
    cid.audio->gen_tone(platform::tone::alert);
    next_step(cid, stop_gen_ring_or_tone_before_cid, cid.cas_duration);
  }
}

void stop_gen_ring_or_tone_before_cid(void* generator) {
  auto& cid = *static_cast<cid_generator*>(generator);
  stop_step(cid);
  cid.audio->gen_ring(ring_off);
  cid.audio->gen_tone(platform::tone::off);
  next_step(cid, start_gen_cid, cid.delay_before_cid);
  cid.audio->qvdsp_loopstat_set(line_state::caller_id);
}

void start_gen_cid(void* generator) {
  auto& cid = *static_cast<cid_generator*>(generator);
  cid.audio->gen_ring(ring_off);
  stop_step(cid);
  fsk_process(cid, static_cast<std::uint32_t>(cid.fsk_mode));
  cid.audio->qvdsp_loopstat_set(line_state::caller_id);
  // A voice device that cannot be opened costs the caller's identity, never the call: the
  // ring after the data still comes.
  send_cid_on_line(cid.audio->hw, cid.fsk_mode, cid.time, cid.number, cid.name);
  next_step(cid, gen_ring_after_cid, cid.delay_after_cid);
}

void gen_ring_after_cid(void* generator) {
  auto& cid = *static_cast<cid_generator*>(generator);
  cid.audio->gen_ring(ring_off);
  stop_step(cid);
  clean_up_cid(cid);
  if (rings_after(cid.type)) {
    pause_for(ring_after_pause);
    cid.audio->gen_ring(ring_on);
  }
}

void clean_up_cid(cid_generator& cid) {
  DEBUG_LOG(log_message, "CID clean up!");
  fsk_process(cid, fsk_off);
  std::uint32_t codec = platform::dsp_value::codec_stopped;
  if (DSP_REQUEST(cid.ctl_fd, rq::codec, &codec) < 0)
    DEBUG_LOG(log_message, "set codec failed! %m");
}

void stop_ring_and_cid(cid_generator& cid) {
  stop_step(cid);
  cid.audio->gen_ring(ring_off);
  cid.audio->gen_tone(platform::tone::off);
  clean_up_cid(cid);
}

}  // namespace portd
