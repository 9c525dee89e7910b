#include "voxd/rtp/jitter_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

namespace voxd {

namespace {

constexpr unsigned standard_initial_delay_ms = 60;
constexpr std::int32_t ticks_per_ms = 8;
constexpr std::int32_t ahead_tolerance = 32;    // 4 ms ahead of the device still plays
constexpr std::int32_t timestamp_jump = 65536;  // beyond this the stream restarted
constexpr std::int32_t late_after_ms = 160;     // past the delay
constexpr std::int32_t lower_below_ms = -10;
constexpr std::int32_t raise_above_ms = 8;
constexpr unsigned lower_step_ms = 2;
constexpr unsigned raise_step_ms = 4;
constexpr int window = static_cast<int>(jitter_buffer::slot_count);

std::int16_t signed16(std::uint16_t value) { return static_cast<std::int16_t>(value); }
std::int32_t signed32(std::uint32_t value) { return static_cast<std::int32_t>(value); }

}  // namespace

std::uint32_t jitter_buffer::monotonic_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

jitter_buffer::jitter_buffer(unsigned min_delay_ms, unsigned max_delay_ms,
                             std::size_t packet_capacity, clock_fn clock)
    : min_delay_(min_delay_ms),
      max_delay_(max_delay_ms),
      delay_(min_delay_ms <= standard_initial_delay_ms ? standard_initial_delay_ms
                                                       : min_delay_ms + min_delay_ms / 2),
      jitter_(static_cast<std::int32_t>(delay_) * ticks_per_ms * 16),
      receive_(std::make_unique<jitter_slot>(packet_capacity)),
      clock_(std::move(clock)) {
  for (auto& slot : slots_) slot = std::make_unique<jitter_slot>(packet_capacity);
  receive_->in_use = true;
}

std::unique_ptr<jitter_buffer> jitter_buffer_create(unsigned min_delay_ms, unsigned max_delay_ms,
                                                    std::size_t packet_capacity) {
  return std::make_unique<jitter_buffer>(min_delay_ms, max_delay_ms, packet_capacity);
}

void jitter_buffer::flush() {
  head_ = top_ = 0;
  for (auto& slot : slots_) slot->in_use = false;
  last_ = nullptr;
  played_.reset();
  resync_ = true;
}

void jitter_buffer::file(std::uint16_t seq) {
  auto& place = slots_[seq % slot_count];
  std::swap(place, receive_);
  place->in_use = true;
  // The packet handed out last may be the one displaced; it must not be released later, when
  // it holds the next received packet.
  if (last_ == receive_.get()) last_ = nullptr;
  receive_->in_use = true;
  receive_->flags = 0;
}

void jitter_buffer::adapt(std::uint32_t now, std::uint32_t timestamp) {
  const std::int64_t difference =
      signed32(ticks_per_ms * (now - previous_arrival_) - (timestamp - previous_timestamp_));
  // A gap wider than a restart counts as one: a single wild timestamp must not swamp (or
  // overflow) the estimate.
  const auto deviation =
      static_cast<std::int32_t>(std::min<std::int64_t>(std::abs(difference), timestamp_jump));
  jitter_ += deviation - ((jitter_ + 8) >> 4);
  const std::int32_t excess = (jitter_ >> 4) / ticks_per_ms - static_cast<std::int32_t>(delay_);
  if (excess < lower_below_ms && delay_ > min_delay_) {
    delay_ = std::max(min_delay_, delay_ - std::min(delay_, lower_step_ms));
  } else if (excess > raise_above_ms && delay_ < max_delay_) {
    delay_ = std::min(max_delay_, delay_ + raise_step_ms);
  }
}

void jitter_buffer::insert_current() {
  const std::uint32_t now = clock_();
  jitter_slot& slot = *receive_;
  slot.arrival = now;
  const std::uint16_t seq = slot.sequence;
  const std::uint32_t timestamp = slot.timestamp;

  // A packet the device has already played past arrived too late: filing it would move the head
  // back and play it out of order, then wait for the device to reach the packets after it.
  if (played_ && signed16(static_cast<std::uint16_t>(seq - *played_)) <= 0 &&
      signed16(static_cast<std::uint16_t>(*played_ - seq)) <= window)
    return;

  if (head_ == top_ && !at(head_).in_use) {
    file(seq);
    head_ = top_ = seq;
  } else {
    const std::int16_t ahead_of_head = signed16(static_cast<std::uint16_t>(seq - head_));
    if (ahead_of_head < 0) {
      if (signed16(static_cast<std::uint16_t>(top_ - seq)) > window) return;  // far too late
      file(seq);
      head_ = seq;
    } else if (signed16(static_cast<std::uint16_t>(seq - top_)) <= 0) {
      file(seq);
    } else {
      if (ahead_of_head > window) {  // the stream jumped: start over
        flush();
        return;
      }
      file(seq);
      top_ = seq;
    }
    adapt(now, timestamp);
  }
  previous_arrival_ = now;
  previous_timestamp_ = timestamp;
}

int jitter_buffer::take(std::uint16_t position, std::uint32_t now) {
  head_ = position;
  jitter_slot& slot = at(position);
  last_ = &slot;
  played_ = slot.sequence;
  if (signed32(now - slot.arrival) - static_cast<std::int32_t>(delay_) > late_after_ms) {
    slot.flags |= jitter_slot::late_flag;
  }
  return 1;
}

int jitter_buffer::load(std::uint32_t t) {
  if (last_ != nullptr) {
    last_->in_use = false;
    last_ = nullptr;
  }
  if (!at(top_).in_use) {
    resync_ = true;
    return 0;
  }
  const std::uint32_t now = clock_();

  if (!resync_) {
    std::uint16_t position = head_;
    bool found = false;
    for (int step = 0; step <= window; ++step, ++position) {
      if (at(position).in_use) {
        found = true;
        break;
      }
      if (position == top_) break;
    }
    if (!found) {
      resync_ = true;
      return 0;
    }
    const std::int32_t diff = signed32(at(position).timestamp - t);
    if (diff >= -timestamp_jump && diff <= timestamp_jump) {
      if (diff > ahead_tolerance) return 0;
      return take(position, now);
    }
    resync_ = true;
    head_ = position;
  }

  // Resyncing: play from head once the delay is buffered or the head has waited it out. The head
  // is moved onto a packet first, so that a released slot is never handed out again.
  for (int step = 0; step <= window && !at(head_).in_use && head_ != top_; ++step) ++head_;
  const jitter_slot& first = at(head_);
  const std::int32_t span_ms = signed32(at(top_).timestamp - first.timestamp) / ticks_per_ms;
  const auto delay = static_cast<std::int32_t>(delay_);
  if (delay > span_ms && signed32(now - first.arrival) < delay) return 0;
  resync_ = false;
  return take(head_, now);
}

}  // namespace voxd
