// A first-in first-out queue of borrowed objects (or small values); it never frees what it holds.
#pragma once

#include <algorithm>
#include <deque>
#include <optional>

namespace framework {

template <typename T>
class dataqueue {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  int size() const { return static_cast<int>(items_.size()); }
  bool is_empty() const { return items_.empty(); }

  void append(T data) { items_.push_back(std::move(data)); }

  // Removes the head and hands it over; nothing when the queue is empty.
  std::optional<T> next() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> head(std::move(items_.front()));
    items_.pop_front();
    return head;
  }
  // The head, left in place; null when the queue is empty.
  const T* peek() const { return items_.empty() ? nullptr : &items_.front(); }

  // Drops every element (the queue holds no ownership, so nothing is freed).
  void empty() { items_.clear(); }

  // The position of the first element equal to `data`, counted from 1.
  std::optional<int> search(const T& data) const {
    auto it = std::find(items_.begin(), items_.end(), data);
    if (it == items_.end()) return std::nullopt;
    return static_cast<int>(it - items_.begin()) + 1;
  }
  // Unlinks the first element equal to `data`.
  bool remove(const T& data) {
    auto it = std::find(items_.begin(), items_.end(), data);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
  }

  const T* first() const { return peek(); }
  const T* last() const { return items_.empty() ? nullptr : &items_.back(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  std::deque<T> items_;
};

}  // namespace framework
