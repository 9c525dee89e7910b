#include "voxd/gateway/payload_queue.h"

namespace voxd {

int payload_queue::push() {
  if (count_ == capacity) return -1;
  ++count_;
  return 0;
}

int payload_queue::pop() {
  if (count_ == 0) return -1;
  first_ = (first_ + 1) % capacity;
  --count_;
  return 0;
}

}  // namespace voxd
