// An ordered list with insertion by position: owned values are held by value, borrowed objects
// as plain pointers (datalist<device*>), and the list never frees what it only borrows.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/memblk.h"
#include "framework/typeinfo.h"

namespace framework {

template <typename T>
class datalist {
 public:
  using iterator = typename std::list<T>::iterator;
  using const_iterator = typename std::list<T>::const_iterator;

  datalist() = default;
  datalist(const datalist& other) : items_(other.items_) {}
  datalist& operator=(const datalist& other) {
    copy(other);
    return *this;
  }
  datalist(datalist&&) noexcept = default;
  datalist& operator=(datalist&&) noexcept = default;

  int size() const { return static_cast<int>(items_.size()); }

  // Inserts so that the new element takes position `pos`: 0 or below is the head, `pos` at or
  // beyond the count the tail. Returns the element, which stays where it is until removed.
  T& insert(int pos, T value) {
    auto where = pos >= size() ? items_.end() : at(pos < 0 ? 0 : pos);
    return *items_.insert(where, std::move(value));
  }
  T& append(T value) { return items_.emplace_back(std::move(value)); }

  // Unlinks the first element that is `data`: for a list of pointers the element equal to it,
  // for a list of values that very element. The element is handed back, not destroyed here.
  std::optional<T> remove_data(const T& data) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (is_same_element(*it, data)) return take(it);
    }
    return std::nullopt;
  }
  // Unlinks the element at `pos`; nothing for a position outside the list.
  std::optional<T> remove(int pos) {
    if (pos < 0 || pos >= size()) return std::nullopt;
    return take(at(pos));
  }

  // The element at `pos`, or null outside the list.
  T* get(int pos) { return pos < 0 || pos >= size() ? nullptr : &*at(pos); }
  const T* get(int pos) const { return const_cast<datalist*>(this)->get(pos); }
  // For lists of pointers: the pointer at `pos`, or null.
  T getdata(int pos) const requires std::is_pointer_v<T> {
    const T* item = get(pos);
    return item ? *item : nullptr;
  }

  T* first() { return items_.empty() ? nullptr : &items_.front(); }
  T* last() { return items_.empty() ? nullptr : &items_.back(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // Makes this list hold copies of `src`'s elements (borrowed pointers stay borrowed); returns
  // the new count.
  int copy(const datalist& src) {
    if (this != &src) items_ = src.items_;
    return size();
  }

  // Scratch memory that lives exactly as long as the list.
  void* allocmem(std::size_t size) { return pool_.alloc(size); }

 private:
  static bool is_same_element(const T& item, const T& data) {
    if constexpr (std::is_pointer_v<T>) {
      return item == data;
    } else {
      return &item == &data;
    }
  }
  iterator at(int pos) { return std::next(items_.begin(), pos); }
  std::optional<T> take(iterator it) {
    std::optional<T> value(std::move(*it));
    items_.erase(it);
    return value;
  }

  std::list<T> items_;
  memblk pool_;
};

// A list can itself be a typed value of a dataset.
template <typename T>
struct type_traits<datalist<T>> {
  static constexpr std::string_view name = "datalist";
};

}  // namespace framework
