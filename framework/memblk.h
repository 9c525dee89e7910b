// A block pool: hands out pieces of large zeroed blocks and frees them all at once, for values
// that live exactly as long as their container.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace framework {

class memblk {
 public:
  // Pieces are aligned for any pointer or 64-bit value on every target we build for.
  static constexpr std::size_t word =
      std::max({sizeof(void*), alignof(std::int64_t), alignof(double)});
  // The smallest block; larger ones are the next powers of two that hold header and request.
  static constexpr std::size_t min_block_size = 4096;
  // The largest piece a pool hands out. A bigger request is a programming error and aborts.
  static constexpr std::size_t max_request = 65528;

 private:
  struct block_header {
    block_header* next;
    std::size_t capacity;
    std::size_t remaining;
  };

 public:
  // A block's data area starts here, so that every piece stays word-aligned.
  static constexpr std::size_t header_size = (sizeof(block_header) + word - 1) / word * word;

  memblk() = default;
  memblk(memblk&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  memblk& operator=(memblk&& other) noexcept;
  memblk(const memblk&) = delete;
  memblk& operator=(const memblk&) = delete;
  ~memblk() { free(); }

  // A zeroed piece of `size` bytes rounded up to the word, taken from the newest block with room,
  // else from a new block; null when no memory is left.
  void* alloc(std::size_t size);
  // Frees every block; earlier pieces are gone.
  void free();

  // For inspection: the number of blocks and the capacity of the newest one.
  std::size_t block_count() const;
  std::size_t newest_capacity() const { return head_ ? head_->capacity : 0; }

 private:
  block_header* head_ = nullptr;
};

}  // namespace framework
