#include "platform/sound.h"

namespace platform {

std::optional<int> sound_standin(std::uint32_t request, void* arg) {
  switch (request) {
    case oss_request::speed:
    case oss_request::set_format:
    case oss_request::channels:
      // The value asked for is the value taken, and it stays in the argument as the answer.
      return arg ? 0 : -1;
    case ep7211_request::law:
    case ep7211_request::record_chunk:
    case ep7211_request::play_chunk:
      return 0;
    default:
      return std::nullopt;
  }
}

}  // namespace platform
