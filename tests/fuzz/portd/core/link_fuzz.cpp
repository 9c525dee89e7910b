// Port texts into the port controller: each record is one datagram of sipua's link to the
// telephone port or to the GSM port, cut into lines as the link cuts it; the clock moves between
// them so that the ports' time-outs run too.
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
  if (!p.fxs_ok || !p.fxo_ok) return 0;
  fuzzing::input_cursor in(data, size);
  while (!in.empty()) {
    const std::uint8_t kind = in.byte();
    portd::line_cutter cutter;
    std::vector<std::string> lines = cutter.feed(fuzzing::text_of(in.record16()));
    if (auto last = cutter.finish()) lines.push_back(*last);
    for (const std::string& line : lines) {
      (void)portd::classify_ipin(line);
      if (kind & 1)
        portd::gsm_process_zel_info(*p.fxo, line);
      else
        portd::fxs_process_zel_info(*p.fxs, line);
    }
    fuzzing::advance(std::chrono::milliseconds((kind >> 1) * 20));
    p.drain();
  }
  return 0;
}
