// STUN answers as the agent and the media gateway read them: the full codec, the agent's check of
// a Binding Response, and the media gateway's handler that takes one only from its server.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/stun.h"
#include "voxd/transports/stunlib.h"

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  common::StunMessage message;
  if (common::stunParseMessage(bytes, message, false) == 1) {
    // What parsed must encode again, with and without the integrity placeholder.
    std::array<std::uint8_t, 2048> out{};
    common::stunEncodeMessage(message, out, common::StunAtrString{}, false);
    common::stunEncodeMessage(message, out, common::stun_string("pass"), false);
  }

  // The answer to a request whose id the datagram carries, so the checks behind the id run.
  std::array<std::uint8_t, 16> id{};
  if (size >= common::stun_header_size) std::copy_n(data + 4, id.size(), id.begin());
  (void)common::stun_binding_answer(bytes, id);

  voxd::stun_handler handler;
  voxd::stun_handler_init(handler);
  const sockaddr_in server = loopback(common::stun_default_port);
  socklen_t length = sizeof server;
  voxd::set_stun_servaddr(handler, server, &length);
  handler.pending.push_back(id);
  (void)voxd::take_bindingresp(handler, bytes, server);
  return 0;
}
