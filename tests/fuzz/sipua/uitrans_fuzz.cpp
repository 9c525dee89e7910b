// Port texts into the agent: each record is one datagram of the port link, handled as the link's
// reader hands it over.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sipua/uitrans.h"
#include "tests/fuzz/sipua/running_phone.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::phone_settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::running_phone phone;
  if (!phone.ready()) return 0;
  fuzzing::input_cursor in(data, size);
  while (!in.empty()) {
    std::string text(fuzzing::text_of(in.record16()));
    if (!text.starts_with("MSG")) std::replace(text.begin(), text.end(), '\n', ' ');
    sipua::ui_process_text(*phone.the_line, text);
    phone.turn();
  }
  return 0;
}
