// The DSP's playout buffer for one writer: frames arrive in bursts and out of order and leave
// one per frame period in timestamp order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace board {

class playout {
 public:
  // step: the half-timestamp advance of one frame; prefill: periods a new stream waits so that
  // a burst that starts it can arrive whole; capacity: frames held at most.
  explicit playout(std::uint16_t step = 40, std::size_t prefill = 2, std::size_t capacity = 64);

  // Takes a frame by its half timestamp; a frame older than the one due is dropped.
  void push(std::uint16_t half_timestamp, std::vector<std::uint8_t> record);

  // The frame of this period; nullopt while filling, for a lost frame or when empty.
  std::optional<std::vector<std::uint8_t>> pop();

  std::size_t size() const { return frames_.size(); }

 private:
  std::uint16_t step_;
  std::size_t prefill_;
  std::size_t capacity_;
  bool running_ = false;
  std::size_t waited_ = 0;
  std::int64_t next_ = 0;  // unwrapped half timestamp of the frame due
  std::map<std::int64_t, std::vector<std::uint8_t>> frames_;
};

}  // namespace board
