// board: the simulated hardware of the gateway.
#include <cstdlib>

#include "board/board.h"

int main(int argc, char** argv) {
  const auto opts = board::parse_options(argc, argv, std::getenv("GATEWAY_ROOT"));
  if (!opts) return 2;
  return board::run(*opts);
}
