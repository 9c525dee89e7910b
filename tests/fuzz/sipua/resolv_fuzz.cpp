// DNS answers as the agent reads them: A answers for a name it asked, and SRV answers with the
// addresses of their additional section.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "sipua/resolv.h"
#include "sipua/resolv_srv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> answer(data, size);
  // The id and name of the query are those the answer claims, so that its records are read.
  const std::uint16_t id = size >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  (void)sipua::parse_a_answer(answer, "sip.example.net", id);
  (void)sipua::parse_a_answer(answer, "a", id);
  if (const auto entries = sipua::parse_srv_answer(answer))
    if (entries->size() > sipua::max_srv_entries) __builtin_trap();
  return 0;
}
