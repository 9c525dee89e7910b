// The acts that reach beyond the programs: reboot, the clock, other programs, the watchdog,
// scheduling and signals. On the device they are done; hosted, those that would touch the host
// are reported to the simulated board instead, and fail when no board listens.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

// The priority of the voice path's real-time scheduling.
inline constexpr int voice_realtime_priority = 80;

// Starts "/sbin/reboot" and goes on at once. 0, or -1.
int reboot_device();

// Starts the program at the fixed path with argv (argv[0] first), through no shell, and does not
// wait for it. An argument is passed as it stands and can never become a command. 0, or -1.
int start_program(std::string_view path, std::span<const std::string> argv);

// Sets the system clock to a time in seconds since the epoch. 0, or -1.
int set_system_time(std::chrono::seconds since_epoch);

// Makes tz the local time zone of this process, as the TZ variable spells it. 0, or -1.
int set_time_zone(std::string_view tz);

// Asks the real-time round-robin class for this process. 0, or -1.
int set_realtime_priority(int priority);

// Sends sig to every process whose program is called name (the base name of its first
// command-line word), never to this process. The count signalled, or -1.
int signal_by_name(std::string_view name, int sig);

// The hardware watchdog: once opened it must be kicked, or the device resets.
class watchdog {
 public:
  static std::optional<watchdog> open();
  int kick();

 private:
  explicit watchdog(unique_fd fd) : fd_(std::move(fd)) {}
  unique_fd fd_;  // none when hosted
};

}  // namespace platform
