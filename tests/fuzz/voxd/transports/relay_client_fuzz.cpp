// Relay traffic into the media gateway's relay client: the input (after one byte of options) is
// everything a relay server says on the control connection, to a client running its blocking
// handshake: the method choice, authentication, the command reply and what follows it.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/app.h"
#include "framework/options.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/relay_server.h"
#include "voxd/transports/relay_client.h"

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
  framework::app_clear_options();
  std::thread serving = server->say(in.rest());

  if (auto r = voxd::relay_socket(AF_INET, (options & 1) != 0 ? SOCK_STREAM : SOCK_DGRAM, 0)) {
    voxd::relay_setopt(*r, voxd::relay_opt_server, server->address);
    voxd::relay_setopt(*r, voxd::relay_opt_timeout, 1);
    if ((options & 2) != 0) {
      voxd::relay_setopt(*r, voxd::relay_opt_user, std::optional<std::string_view>("user"));
      voxd::relay_setopt(*r, voxd::relay_opt_password, std::optional<std::string_view>("pass"));
    }
    const sockaddr_in target = fuzzing::relay_target();
    // A datagram relay is only ever bound; a stream relay also connects.
    if ((options & 5) == 5)
      voxd::relay_connect(*r, target, sizeof target);
    else
      voxd::relay_bind(*r, target, sizeof target);
    voxd::relay_close(std::move(r));
  }
  serving.join();
  for (int pass = 0; pass < 5; ++pass) framework::_app_schedule();  // the deferred frees
  return 0;
}
