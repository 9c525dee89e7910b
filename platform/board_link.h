// Reports a system act to the simulated board over its control socket, for hosted runs.
#pragma once

#include <chrono>
#include <string_view>

namespace platform {

// How long a report waits for the board's answer.
inline constexpr std::chrono::milliseconds board_answer_timeout{2000};

// Sends "system WHAT" and waits for "ok". 0, or -1 when no board listens, it answers an error
// or does not answer in time. what must be one line: a CR or LF in it is refused.
int report_to_board(std::string_view what);

}  // namespace platform
