// The send delay of a channel with the payload buffer enabled: device packets wait here three
// deep before they go out, so that audio read just before a DTMF start can still be discarded.
// The slots are made once; queuing a packet copies nothing and allocates nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace voxd {

inline constexpr std::size_t payload_packet_size = 4096;

class payload_queue {
 public:
  // Packets held back before the oldest is sent.
  static constexpr int delay = 3;
  // The held packets and the one being read.
  static constexpr int capacity = delay + 1;

  struct packet {
    std::array<std::uint8_t, payload_packet_size> data{};
    std::size_t length = 0;
    std::span<std::uint8_t> bytes() { return std::span(data).first(length); }
  };

  int count() const { return count_; }
  // The free slot after the newest packet: fill it, then push it. Valid while count() <
  // capacity.
  packet& next() { return slots_[(first_ + count_) % capacity]; }
  // Appends the slot returned by next(); -1 when full.
  int push();
  // The oldest packet; count() must be above 0.
  packet& front() { return slots_[first_]; }
  // Drops the oldest packet; -1 when empty.
  int pop();
  void clear() { first_ = count_ = 0; }

 private:
  std::array<packet, capacity> slots_;
  int first_ = 0;
  int count_ = 0;
};

}  // namespace voxd
