// Playout buffer.
#include "board/playout.h"

namespace board {

playout::playout(std::uint16_t step, std::size_t prefill, std::size_t capacity)
    : step_(step), prefill_(prefill), capacity_(capacity) {}

void playout::push(std::uint16_t half_timestamp, std::vector<std::uint8_t> record) {
  if (!running_ && frames_.empty()) next_ = half_timestamp;
  auto ahead = static_cast<std::int16_t>(half_timestamp - static_cast<std::uint16_t>(next_));
  if (running_ && ahead < 0) return;  // too late to play
  const int span = static_cast<int>(capacity_) * step_;
  if (ahead >= span || -ahead >= span) {
    // A jump (a new talk spurt or a restarted writer): start again from it.
    frames_.clear();
    running_ = false;
    waited_ = 0;
    next_ = half_timestamp;
    ahead = 0;
  }
  // Before the stream runs, an earlier frame may still arrive and becomes the first.
  frames_.emplace(next_ + ahead, std::move(record));
  while (frames_.size() > capacity_) frames_.erase(frames_.begin());
  if (running_ && frames_.begin()->first > next_ + span) next_ = frames_.begin()->first;
}

std::optional<std::vector<std::uint8_t>> playout::pop() {
  if (frames_.empty()) {
    running_ = false;
    waited_ = 0;
    return std::nullopt;
  }
  if (!running_) {
    if (frames_.size() < prefill_ && ++waited_ < prefill_) return std::nullopt;
    running_ = true;
    next_ = frames_.begin()->first;
  }
  std::optional<std::vector<std::uint8_t>> out;
  auto first = frames_.begin();
  if (first->first <= next_) {
    out = std::move(first->second);
    frames_.erase(first);
  }
  next_ += step_;
  return out;
}

}  // namespace board
