// The GSM module's serial bytes: the input is what the module says, in chunks as the serial line
// delivers them, with pauses between; the lines reach the reply reader of the GSM port, and an
// SMS the module reports ("+CMT" and its PDU) goes on to the SMS side.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/fuzz/portd/port_setup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::port_settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::ports p;
  if (!p.fxo_ok) return 0;
  portd::tty_lines serial;
  fuzzing::input_cursor in(data, size);
  while (!in.empty()) {
    const std::uint8_t pause = in.byte();
    for (const std::string& line : serial.feed(fuzzing::text_of(in.record8())))
      portd::parse_tty_info(*p.fxo, line);
    fuzzing::advance(std::chrono::milliseconds(pause * 20));
    p.drain();
  }
  return 0;
}
