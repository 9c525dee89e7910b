// What a relay server sends: the method choice, authentication status and command replies on the
// control connection, and the datagrams (data, keepalives, errors) it relays.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/relay_wire.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::input_cursor in(data, size);
  while (!in.empty()) {
    const auto record = in.record16();
    if (record.size() >= common::relay_message_size)
      (void)common::relay_parse_reply(record.first<common::relay_message_size>());
    (void)common::relay_keepalive_kind(record);
    const common::relay_datagram datagram = common::relay_parse_datagram(record);
    if (datagram.kind == common::relay_datagram::data) {
      // The payload must lie inside the datagram it came in.
      if (datagram.payload.data() < record.data() ||
          datagram.payload.data() + datagram.payload.size() > record.data() + record.size())
        __builtin_trap();
    }
  }
  return 0;
}
