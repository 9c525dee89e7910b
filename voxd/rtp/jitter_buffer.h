// The jitter buffer of a receiving channel: holds received RTP packets of one stream in 64
// slots by sequence number until the device reaches their timestamps, and adapts its playout
// delay to the measured interarrival jitter. Times are milliseconds of a monotonic clock; RTP
// timestamps run at 8 kHz. Packets move between slots by swapping owners, so nothing is
// allocated after creation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace voxd {

class jitter_slot {
 public:
  explicit jitter_slot(std::size_t capacity) : bytes_(capacity) {}

  // Where the caller writes the received packet (header included) before insert_current.
  std::span<std::uint8_t> buffer() { return bytes_; }
  // The packet as filed: its first `length` bytes.
  std::span<const std::uint8_t> packet() const {
    return std::span<const std::uint8_t>(bytes_).first(length);
  }
  bool late() const { return (flags & late_flag) != 0; }

  static constexpr std::uint8_t late_flag = 1;

  bool in_use = false;
  std::uint8_t flags = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t arrival = 0;  // ms
  std::uint16_t length = 0;   // set by the caller, at most buffer().size()

 private:
  std::vector<std::uint8_t> bytes_;
};

class jitter_buffer {
 public:
  // Milliseconds of a monotonic clock.
  using clock_fn = std::function<std::uint32_t()>;
  static constexpr std::size_t slot_count = 64;

  jitter_buffer(unsigned min_delay_ms, unsigned max_delay_ms, std::size_t packet_capacity,
                clock_fn clock = monotonic_ms);

  // Forgets every packet and waits for the delay to fill again.
  void flush();
  // The slot the next received packet goes into: fill its buffer, length, sequence and
  // timestamp, then call insert_current.
  jitter_slot& receive_slot() { return *receive_; }
  // Files the receive slot by its sequence number (or drops it, leaving it as receive slot).
  void insert_current();
  // 1 when last_slot() is to be played at device timestamp t, 0 when nothing is to be played.
  int load(std::uint32_t t);
  // The packet handed out by the last load that returned 1, until the next load.
  const jitter_slot* last_slot() const { return last_; }

  unsigned delay() const { return delay_; }
  unsigned min_delay() const { return min_delay_; }
  unsigned max_delay() const { return max_delay_; }
  bool resyncing() const { return resync_; }
  std::uint16_t head() const { return head_; }
  std::uint16_t top() const { return top_; }

  static std::uint32_t monotonic_ms();

 private:
  jitter_slot& at(std::uint16_t seq) { return *slots_[seq % slot_count]; }
  void file(std::uint16_t seq);
  void adapt(std::uint32_t now, std::uint32_t timestamp);
  int take(std::uint16_t position, std::uint32_t now);

  unsigned min_delay_;
  unsigned max_delay_;
  unsigned delay_;
  bool resync_ = true;
  std::uint32_t previous_arrival_ = 0;
  std::uint32_t previous_timestamp_ = 0;
  std::int32_t jitter_;  // 1/16 timestamp units
  std::uint16_t head_ = 0;
  std::uint16_t top_ = 0;
  // The sequence number handed out last since the flush: the device has played up to it.
  std::optional<std::uint16_t> played_;
  std::array<std::unique_ptr<jitter_slot>, slot_count> slots_;
  std::unique_ptr<jitter_slot> receive_;
  jitter_slot* last_ = nullptr;
  clock_fn clock_;
};

// Made once per receiving channel; jitter_buffer_create(30, 250, 1000) in this system.
std::unique_ptr<jitter_buffer> jitter_buffer_create(unsigned min_delay_ms, unsigned max_delay_ms,
                                                    std::size_t packet_capacity);

}  // namespace voxd
