// A port's text link to sipua: one Unix datagram socket per port, one port text per datagram.
// Received datagrams are cut into lines for the port's line handler; unix_write is the one way
// portd sends a text. Two kinds of FIFO let other local programs in: "/tmp/ipin%d" carries the
// same lines as a port's link, "/etc/ipin" network and module commands.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "platform/unique_fd.h"

namespace portd {

struct portd_channel;

// The longest line handed to a handler, and the longest "MSG" relay text, which is handed over
// whole with its newlines.
inline constexpr std::size_t line_max = 254;
inline constexpr std::size_t msg_text_max = 1023;
inline constexpr std::size_t receive_size = 1024;
inline constexpr int eagain_retries = 5;

// Hands one line (never empty, never holding a NUL) to the port that owns the link.
using line_handler = void (*)(portd_channel& channel, std::string_view line);

// Cuts a byte stream into lines. A line that grows past line_max is dropped through its newline,
// so that its tail can never pass for a command of its own; only a caller identity ("ci...")
// keeps its start, which still names the caller. Empty lines are dropped.
class line_cutter {
 public:
  // The lines that the bytes complete.
  std::vector<std::string> feed(std::string_view bytes);
  // The bytes after the last newline as a final line. A datagram always ends so; a FIFO only
  // when its read did not fill the buffer, since otherwise more of the line is on its way.
  std::optional<std::string> finish();

 private:
  std::optional<std::string> end_line();

  std::string line_;
  bool skipping_ = false;  // inside a line that grew too long
};

struct ui_link {
  portd_channel* owner = nullptr;
  sockaddr_un peer{};  // sipua's socket of this line: "/tmp/.zelui_cli%d"
  socklen_t peer_len = sizeof(sockaddr_un);
  platform::unique_fd fd;  // bound at "/tmp/.zelui%d"
  line_handler handler = nullptr;

  framework::sock_watch watch;
  // The channel FIFO: the read end, and a write end held open so that the reader never sees the
  // end of file while writers come and go.
  platform::unique_fd fifo;
  platform::unique_fd fifo_writer;
  framework::sock_watch fifo_watch;
  line_cutter fifo_lines;
};

// Binds the port's link at the fixed path ("/tmp/.zelui%d", see link_path), points it at sipua's
// socket, opens the channel FIFO and gives the link to the channel (its ui_link). The caller then
// sets handler. nullptr when the bind fails.
ui_link* callback_create(portd_channel& channel, std::string_view path);
int zel_callback_init(ui_link& link, std::string_view path);
// Binds a datagram socket at path, creating it when fd is negative. The descriptor, or -1.
int unix_datagram_sock_create(int fd, std::string_view path);
void set_default_path(ui_link& link, int hw);

// Sends one port text to sipua, with the newline that ends it. The bytes sent, or -1. A text
// holding a NUL is refused, since sipua would read only its start. When a text cannot
// be delivered while the line is logged in, every voxd is ended, since its calls have no port.
int unix_write(portd_channel& channel, std::string_view text);

void zel_info_callback(void* link, int mask, int fd);

int create_channel_ipin_callback(ui_link& link);
void channel_ipin_info_callback(void* link, int mask, int fd);

// The global FIFO "/etc/ipin". 0, or -1 when it cannot be opened.
int ipin_callback_init();
void ipin_info_callback(void* arg, int mask, int fd);
void process_ipin_info(std::string_view line);

// The fixed paths of a port: its link socket, sipua's socket of the line and the port's FIFO.
std::string link_path(int hw);
std::string peer_path(int hw);
std::string channel_fifo_path(int hw);

// What a line of the global FIFO asks for (a table test reads it without acting).
enum class ipin_command { netdown, unplug, plug, gsm_debug, at, none };
ipin_command classify_ipin(std::string_view line);

// The GSM module takes the global FIFO's module commands through these, set when the module is
// set up; without a module the commands are logged and dropped.
inline constexpr int ipin_at_delay_ms = 2000;
struct ipin_gsm_hooks {
  void (*push_cmd)(std::string_view command, int delay_ms) = nullptr;
  void (*debug_on)() = nullptr;
};
extern ipin_gsm_hooks ipin_gsm;

}  // namespace portd
