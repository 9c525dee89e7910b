// portd: the port controller. Sets up the process and the ports, then runs the loop.
#include <csignal>
#include <cstdlib>

#include "framework/app.h"
#include "framework/log.h"
#include "portd/core/channel.h"
#include "portd/core/link.h"
#include "portd/core/reboot.h"
#include "portd/dsp/led.h"
#include "portd/dsp/prompt.h"
#include "portd/sms/sms_service.h"

namespace {

void fail(int line, const char* message) {
  framework::debug_log(framework::log_message, "main", "main", line, "%s", message);
  std::exit(-1);
}

}  // namespace

int main(int argc, char** argv) {
  // Children (the reboot command, remote administration) are never waited for, and a write to a
  // peer that has gone must not end the process.
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  framework::app_init(argc, argv, {}, "portd");
  portd::coordinator_init();
  portd::audio_dev_init();
  portd::portd_auto_reboot_init();
  if (portd::gpio_init() < 0) fail(__LINE__, "gpio init failed!");
  portd::gsm_sms_init = portd::sms_side_create;
  if (portd::create_channels() < 0) fail(__LINE__, "create channels failed!");
  if (portd::ipin_callback_init() < 0)
    framework::debug_log(framework::log_message, "main", "main", __LINE__, "%s",
                         "create ipin callback fail!");
  framework::app_run();
  return 0;
}
