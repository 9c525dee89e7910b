// voxd, the media gateway: serves the user agent's control connections and carries the voice
// of each line between its device and RTP, all from the framework's one loop.
#include <cstdio>

#include "crypt/keys.h"
#include "framework/app.h"
#include "framework/options.h"
#include "voxd/gateway/media_gw_init.h"
#include "voxd/gateway/options.h"

int main(int argc, char** argv) {
  // A bad command line ends the process inside app_init.
  framework::app_init(argc, argv, voxd::voxd_options(), "voxd");
  if (crypto::load_store_cipher_keys() < 0) return -1;
  if (voxd::media_gw_init_all() < 0) return -1;
  if (const auto ms = framework::app_getopt_int("poll-inval")) {
    std::fprintf(stderr, "set poll interval: %d\n", *ms);
    framework::app_set_loop_type(framework::loop_interval, &*ms);
  }
  framework::app_run();
  return 0;
}
