#include "sipua/runtime/ktimer.h"

#include <algorithm>
#include <climits>

namespace sipua {

namespace {

// A periodic timer later than this restarts its phase from now instead of catching up.
constexpr std::chrono::seconds catch_up_limit{2};

class steady_source final : public clock_source {
 public:
  monotonic_clock::time_point now() const override { return monotonic_clock::now(); }
};

}  // namespace

const clock_source& system_clock_source() {
  static const steady_source source;
  return source;
}

void ktimer::insert(ktimer_item item) {
  // After every timer due at the same time, so equal timers fire in the order they were set.
  auto at = std::find_if(items_.begin(), items_.end(),
                         [&](const ktimer_item& listed) { return listed.due > item.due; });
  items_.insert(at, item);
}

int ktimer::set(std::chrono::milliseconds delay, ktimer_fn callback, void* data) {
  if (callback == nullptr) return -1;
  insert({clock_->now() + delay, delay, callback, data, running_ ? pass_ : 0});
  return 0;
}

int ktimer::reset(ktimer_fn callback, void* data) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const ktimer_item& item) {
    return item.callback == callback && item.data == data;
  });
  if (it != items_.end()) items_.erase(it);
  return 0;
}

bool ktimer::armed(ktimer_fn callback, const void* data) const {
  return std::any_of(items_.begin(), items_.end(), [&](const ktimer_item& item) {
    return item.callback == callback && item.data == data;
  });
}

int ktimer::run() {
  ++pass_;
  running_ = true;
  auto now = clock_->now();
  for (;;) {
    // The earliest due timer that this pass did not set itself.
    auto it = std::find_if(items_.begin(), items_.end(), [&](const ktimer_item& item) {
      return item.due >= now || item.armed_in_pass != pass_;
    });
    if (it == items_.end() || it->due >= now) break;
    ktimer_item item = *it;
    items_.erase(it);
    if (item.callback(item.data) == 1) {
      if (now - item.due > catch_up_limit) item.due = now;
      item.due += item.interval;
      // A zero interval would never catch up with the clock.
      item.armed_in_pass = item.interval.count() > 0 ? 0 : pass_;
      insert(item);
    }
    now = clock_->now();
  }
  running_ = false;
  return 0;
}

int ktimer::get_timeout() const {
  if (items_.empty()) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(items_.front().due - clock_->now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
}

}  // namespace sipua
