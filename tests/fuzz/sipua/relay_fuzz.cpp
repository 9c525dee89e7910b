// Relay traffic into the agent's relay client: the input (after one byte of options) is
// everything a relay server says on the control connection while the client sets itself up:
// the method choice, authentication (plain or the digest method), the command reply.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sipua/relay.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/relay_server.h"

namespace {

const fuzzing::relay_server* server = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::fuzz_root();
  server = new fuzzing::relay_server;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::input_cursor in(data, size);
  const std::uint8_t options = in.byte();
  const fuzzing::descriptor_sweep sweep;
  std::thread serving = server->say(in.rest());

  const int kind = (options & 1) != 0 ? sipua::relay_kind_stream : sipua::relay_kind_datagram;
  if (auto r = sipua::relay_socket(AF_INET, kind, 0)) {
    sipua::relay_setopt(*r, sipua::relay_opt_server, server->address);
    sipua::relay_setopt(*r, sipua::relay_opt_timeout, 1);
    if ((options & 2) != 0) {
      sipua::relay_setopt(*r, sipua::relay_opt_user, std::optional<std::string_view>("user"));
      sipua::relay_setopt(*r, sipua::relay_opt_password, std::optional<std::string_view>("pass"));
    }
    sipua::relay_setopt(*r, sipua::relay_opt_encrypt, (options >> 3) & 1);
    sipua::relay_setopt(*r, sipua::relay_opt_udp_ext1, (options >> 4) & 1);
    sipua::relay_setopt(*r, sipua::relay_opt_bind_ext1, (options >> 5) & 1);
    const sockaddr_in target = fuzzing::relay_target();
    // A datagram relay is only ever bound; a stream relay also connects.
    if ((options & 5) == 5)
      sipua::relay_connect(*r, target, sizeof target);
    else
      sipua::relay_bind(*r, target, sizeof target);
    sipua::relay_close(std::move(r));
  }
  serving.join();
  return 0;
}
