// The named list of the runtime: an owning, optionally sorted sequence with search by a compare
// function that returns 0 for a match. Elements are owned; pop and remove hand them back.
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <memory>

namespace sipua {

enum class klist_kind { unordered = 0, ascending = 1, descending = 2 };

template <typename T>
class klist {
 public:
  using owner = std::unique_ptr<T>;
  // (listed element, new element) -> 1 when the listed one sorts after the new one.
  using order_fn = std::function<int(const T&, const T&)>;

  klist() = default;
  explicit klist(klist_kind kind, order_fn order = {}) : kind_(kind), order_(std::move(order)) {}

  bool empty() const { return items_.empty(); }
  int count() const { return static_cast<int>(items_.size()); }
  T* first() const { return items_.empty() ? nullptr : items_.front().get(); }
  T* last() const { return items_.empty() ? nullptr : items_.back().get(); }

  // Unordered lists only.
  T& push(owner element) { return *items_.emplace_front(std::move(element)); }
  T& push_back(owner element) { return *items_.emplace_back(std::move(element)); }

  // Sorted lists only: after every element that does not sort after the new one.
  T& insert(owner element) {
    auto at = std::find_if(items_.begin(), items_.end(), [&](const owner& listed) {
      const int after = order_(*listed, *element);
      return kind_ == klist_kind::ascending ? after == 1 : after == -1;
    });
    return **items_.insert(at, std::move(element));
  }

  owner pop() { return take(items_.begin()); }
  owner pop_back() { return items_.empty() ? nullptr : take(std::prev(items_.end())); }

  // The first element for which match(element) is true.
  template <typename Match>
  T* search(Match&& match) const {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const owner& e) { return match(*e); });
    return it == items_.end() ? nullptr : it->get();
  }
  template <typename Match>
  owner remove_get(Match&& match) {
    return take(
        std::find_if(items_.begin(), items_.end(), [&](const owner& e) { return match(*e); }));
  }
  // Destroys the first match; 0, or -1 when nothing matched.
  template <typename Match>
  int remove(Match&& match) {
    return remove_get(std::forward<Match>(match)) ? 0 : -1;
  }
  // Also finds the element by identity, as the callers that hold a plain pointer need.
  owner remove_get(const T* element) {
    return remove_get([element](const T& e) { return &e == element; });
  }

  // Calls fn(element) from the head; stops at the first non-zero result and returns -1.
  // fn may not add or remove elements of this list.
  template <typename Fn>
  int do_each(Fn&& fn) const {
    for (const owner& e : items_)
      if (fn(*e) != 0) return -1;
    return 0;
  }

  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  void clear() { items_.clear(); }

 private:
  owner take(typename std::list<owner>::iterator it) {
    if (it == items_.end()) return nullptr;
    owner element = std::move(*it);
    items_.erase(it);
    return element;
  }

  klist_kind kind_ = klist_kind::unordered;
  order_fn order_;
  std::list<owner> items_;
};

}  // namespace sipua
