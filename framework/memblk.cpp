#include "framework/memblk.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace framework {

namespace {

std::size_t round_to_word(std::size_t size) {
  return (size + memblk::word - 1) / memblk::word * memblk::word;
}

}  // namespace

memblk& memblk::operator=(memblk&& other) noexcept {
  if (this != &other) {
    free();
    head_ = other.head_;
    other.head_ = nullptr;
  }
  return *this;
}

void* memblk::alloc(std::size_t size) {
  if (size > max_request) std::abort();
  size = round_to_word(size);

  for (block_header* block = head_; block; block = block->next) {
    if (block->remaining >= size) {
      std::byte* data = reinterpret_cast<std::byte*>(block) + header_size;
      void* piece = data + (block->capacity - block->remaining);
      block->remaining -= size;
      return piece;
    }
  }

  std::size_t block_size = min_block_size;
  while (block_size < header_size + size) block_size *= 2;
  void* memory = ::operator new(block_size, std::nothrow);
  if (!memory) return nullptr;
  std::memset(memory, 0, block_size);

  auto* block = static_cast<block_header*>(memory);
  block->next = head_;
  block->capacity = block_size - header_size;
  block->remaining = block->capacity - size;
  head_ = block;
  return static_cast<std::byte*>(memory) + header_size;
}

void memblk::free() {
  while (head_) {
    block_header* next = head_->next;
    ::operator delete(head_);
    head_ = next;
  }
}

std::size_t memblk::block_count() const {
  std::size_t count = 0;
  for (const block_header* block = head_; block; block = block->next) ++count;
  return count;
}

}  // namespace framework
