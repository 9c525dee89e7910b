// A received SMS as the module hands it over: the hexadecimal SMS-DELIVER PDU and the character
// conversions behind it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "portd/sms/pdu.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text = fuzzing::text_of(bytes);
  (void)portd::pdu_decode_to_utf8(text);
  (void)portd::ucs2toutf8(bytes);
  (void)portd::septets_to_utf8(bytes);
  if (!bytes.empty()) (void)portd::unpack_septets(bytes.subspan(1), bytes[0], bytes[0] % 7);
  // Text that outside parties choose (an SMS server's body) on its way into a PDU.
  (void)portd::utf8toucs2(text, portd::user_data_max);
  (void)portd::ascii_to_septets(text);
  return 0;
}
