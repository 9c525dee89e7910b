// Control requests into the media gateway: the input is the byte stream of one client's control
// connection (length-prefixed requests), served by a gateway with one device whose lines are
// driven here, so opened and enabled channels also move frames.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tests/fuzz/fuzz_input.h"
#include "tests/unit/voxd/gateway/fakes.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::fuzz_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  voxd::testing::session_fixture f;
  fuzzing::input_cursor in(data, size);
  while (!in.empty() && !f.session->closing()) {
    f.write_raw(in.record16());
    while (!f.reply().empty()) {
    }
    for (std::size_t line = 0; line < f.device->lines.size(); ++line)
      if (f.device->lines[line].open) f.device->tick(static_cast<int>(line));
  }
  return 0;
}
