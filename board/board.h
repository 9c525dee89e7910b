// The board program: prepares the root that the gateway's programs run in, serves the device
// sockets under ROOT/dev/ and the text control socket ROOT/board.sock, and clocks the DSP.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace board {

struct options {
  std::string root;
  int lines = 4;
  bool rtp_chip = false;  // a chip that exchanges whole RTP packets with the host
};

// The options of "board [--lines N] [--rtp-chip]" with GATEWAY_ROOT; nullopt (and a message) when
// bad.
std::optional<options> parse_options(int argc, char** argv, const char* root);

// Answer to one control line: "ok", "error REASON", or the help text.
struct answer {
  std::string text;
  bool broadcast_system = false;  // a system report that the other clients see
};

// One command line of the control socket, applied to the DSP.
class dsp;
class gsm_module;
answer dispatch(dsp& chip, std::string_view line, gsm_module* gsm = nullptr);

// Runs until SIGTERM or SIGINT; the exit status.
int run(const options& opts);

}  // namespace board
