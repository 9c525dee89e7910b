#include "portd/core/link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "framework/log.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "portd/core/channel.h"
#include "portd/core/config.h"
#include "portd/core/reboot.h"
#include "portd/dsp/led.h"

namespace portd {

ipin_gsm_hooks ipin_gsm;

namespace {

constexpr mode_t fifo_mode = 0644;
constexpr std::string_view global_fifo = "/etc/ipin";
constexpr std::string_view unplugged_watchdog = "100";

// The global FIFO, open for the life of the process.
struct global_ipin {
  platform::unique_fd fifo;
  platform::unique_fd writer;
  framework::sock_watch watch;
  line_cutter lines;
};
global_ipin& ipin() {
  static global_ipin state;
  return state;
}

bool is_key(std::string_view text) {
  return text.size() == 1 &&
         std::string_view("0123456789*#ABCDabcd").find(text[0]) != std::string_view::npos;
}

void deliver(ui_link& link, std::string_view line) {
  if (link.handler && link.owner) link.handler(*link.owner, line);
}

// Opens a FIFO for reading with a writer of our own, so that it never reads as ended. Refuses
// anything that is not a FIFO: a plain file there would read as ready for ever.
bool open_fifo(const std::string& path, platform::unique_fd& reader, platform::unique_fd& writer) {
  reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return false;
  }
  struct stat info {};
  if (::fstat(reader.get(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
    DEBUG_LOG(framework::log_message, "%s is not a FIFO", path.c_str());
    reader.reset();
    return false;
  }
  writer.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!writer) DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
  return true;
}

// Reads what a FIFO holds and hands each line on.
template <class Deliver>
void read_fifo_lines(int fd, line_cutter& lines, Deliver&& on_line) {
  char buffer[receive_size];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return;
  }
  for (const std::string& line : lines.feed(std::string_view(buffer, std::size_t(n))))
    on_line(line);
  // A full read leaves more of its last line in the FIFO.
  if (std::size_t(n) < sizeof buffer)
    if (const auto last = lines.finish()) on_line(*last);
}

void unplug(portd_channel* channel) {
  if (!channel) return;
  channel->emit_event("UNPLUG");
  channel->login = false;
  if (led_indicator* led = channel->led.get()) {
    led->period = led_default_period_ms;
    if (led->mode != 0) make_led_blinking(led, led_default_period_ms);
    emit_event_to_all_leds("SYNC");
  }
}

}  // namespace

// ---- lines

std::vector<std::string> line_cutter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (const char c : bytes) {
    if (c == '\n') {
      if (skipping_)
        skipping_ = false;
      else if (auto line = end_line())
        lines.push_back(std::move(*line));
      continue;
    }
    if (skipping_) continue;
    if (line_.size() < line_max) {
      line_.push_back(c);
      continue;
    }
    // The tail of a line that long could carry a command of its own: it goes, up to its newline.
    DEBUG_LOG(framework::log_failed, "FAILED");
    if (line_.starts_with("ci")) {
      if (auto line = end_line()) lines.push_back(std::move(*line));
    }
    line_.clear();
    skipping_ = true;
  }
  return lines;
}

std::optional<std::string> line_cutter::finish() {
  std::optional<std::string> line;
  if (!skipping_) line = end_line();
  line_.clear();
  skipping_ = false;
  return line;
}

std::optional<std::string> line_cutter::end_line() {
  // sipua ends each text with its NUL: the line is what comes before it.
  std::string line = line_.substr(0, line_.find('\0'));
  line_.clear();
  if (line.empty()) return std::nullopt;
  return line;
}

// ---- the link

std::string link_path(int hw) { return "/tmp/.zelui" + std::to_string(hw); }
std::string peer_path(int hw) { return "/tmp/.zelui_cli" + std::to_string(hw); }
std::string channel_fifo_path(int hw) { return "/tmp/ipin" + std::to_string(hw); }

int unix_datagram_sock_create(int fd, std::string_view path) {
  const auto address = platform::unix_address(path);
  if (!address) {
    errno = ENAMETOOLONG;
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return -1;
  }
  platform::unique_fd created;
  if (fd < 0) {
    created.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!created) {
      DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
      return -1;
    }
    fd = created.get();
  }
  ::unlink(address->sun_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return -1;  // a socket made here closes with `created`
  }
  created.release();
  return fd;
}

int zel_callback_init(ui_link& link, std::string_view path) {
  const int fd = unix_datagram_sock_create(-1, platform::system_path(path));
  if (fd < 0) {
    DEBUG_LOG(framework::log_failed, "FAILED");
    return -1;
  }
  link.fd.reset(fd);
  link.watch = framework::sock_watch(fd, framework::mask_readable, &link, zel_info_callback);
  return fd;
}

void set_default_path(ui_link& link, int hw) {
  link.peer = platform::unix_address(platform::system_path(peer_path(hw))).value_or(sockaddr_un{});
  link.peer_len = sizeof(sockaddr_un);
}

ui_link* callback_create(portd_channel& channel, std::string_view path) {
  auto link = std::make_unique<ui_link>();
  if (zel_callback_init(*link, path) < 0) return nullptr;
  link->owner = &channel;
  set_default_path(*link, channel.hw);
  create_channel_ipin_callback(*link);
  channel.ui_link = std::move(link);
  return channel.ui_link.get();
}

void zel_info_callback(void* arg, int mask, int fd) {
  if (!(mask & framework::mask_readable)) return;
  ui_link& link = *static_cast<ui_link*>(arg);
  char buffer[receive_size];
  ssize_t n = -1;
  for (int tries = 0; tries <= eagain_retries; ++tries) {
    // MSG_TRUNC gives the datagram's whole length, so a text cut by the buffer is known.
    n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 || errno != EAGAIN) break;
  }
  if (n < 0) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return;
  }
  const bool cut = std::size_t(n) > sizeof buffer;
  const std::string_view bytes(buffer, cut ? sizeof buffer : std::size_t(n));

  if (bytes.starts_with("MSG")) {
    // A message relay keeps its newlines and goes over whole, or not at all.
    const std::string_view text = bytes.substr(0, bytes.find('\0'));
    if (cut || text.size() > msg_text_max) {
      DEBUG_LOG(framework::log_failed, "FAILED");
      return;
    }
    deliver(link, text);
    return;
  }
  line_cutter lines;
  for (const std::string& line : lines.feed(bytes)) {
    deliver(link, line);
    DEBUG_LOG(framework::log_checkpoint, "CHECK POINT");
  }
  // The end of a datagram that did not fit is lost, so its last line is not whole.
  if (cut) {
    DEBUG_LOG(framework::log_failed, "FAILED");
    return;
  }
  if (const auto last = lines.finish()) deliver(link, *last);
}

int unix_write(portd_channel& channel, std::string_view text) {
  // Keys typed in a call may be a PIN.
  const std::string shown = is_key(text) ? std::string("<key>") : std::string(text);
  DEBUG_LOG(framework::log_message, "channel id=%d hw_id=%d login=%d text=%s", channel.id,
            channel.hw, int(channel.login), shown.c_str());
  ui_link* link = channel.ui_link.get();
  if (!link || !link->fd) return -1;
  if (text.find('\0') != std::string_view::npos) {
    DEBUG_LOG(framework::log_failed, "FAILED");
    return -1;
  }
  std::string datagram(text);
  datagram.push_back('\n');
  ssize_t sent = -1;
  for (int tries = 0; tries <= eagain_retries; ++tries) {
    sent = ::sendto(link->fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&link->peer), link->peer_len);
    if (sent >= 0 || errno != EAGAIN) break;
  }
  if (sent >= 0) return int(sent);
  DEBUG_LOG(framework::log_message, "sock %d: %m", link->fd.get());
  // voxd's calls on this line have no port behind them any more.
  if (channel.login) killall("voxd", SIGTERM);
  return -1;
}

// ---- the FIFOs

int create_channel_ipin_callback(ui_link& link) {
  const std::string path = platform::system_path(channel_fifo_path(link.owner->hw));
  if (::mkfifo(path.c_str(), fifo_mode) != 0 && errno != EEXIST) {
    DEBUG_LOG(framework::log_syserror, "SYS ERROR: %m");
    return -1;
  }
  if (!open_fifo(path, link.fifo, link.fifo_writer)) return -1;
  link.fifo_watch = framework::sock_watch(link.fifo.get(), framework::mask_readable, &link,
                                          channel_ipin_info_callback);
  return 0;
}

void channel_ipin_info_callback(void* arg, int mask, int fd) {
  if (!(mask & framework::mask_readable)) return;
  ui_link& link = *static_cast<ui_link*>(arg);
  read_fifo_lines(fd, link.fifo_lines, [&](std::string_view line) { deliver(link, line); });
}

int ipin_callback_init() {
  global_ipin& state = ipin();
  state.watch.reset();
  if (!open_fifo(platform::system_path(global_fifo), state.fifo, state.writer)) return -1;
  state.watch = framework::sock_watch(state.fifo.get(), framework::mask_readable, nullptr,
                                      ipin_info_callback);
  return 0;
}

void ipin_info_callback(void*, int mask, int fd) {
  if (!(mask & framework::mask_readable)) return;
  read_fifo_lines(fd, ipin().lines, [](std::string_view line) { process_ipin_info(line); });
}

ipin_command classify_ipin(std::string_view line) {
  if (line.starts_with("NETDOWN")) return ipin_command::netdown;
  if (line.starts_with("UNPLUG")) return ipin_command::unplug;
  if (line.starts_with("PLUG")) return ipin_command::plug;
  if (line == "GSM_DEBUG") return ipin_command::gsm_debug;
  if (line.size() >= 2 && (line[0] == 'A' || line[0] == 'a') && (line[1] == 'T' || line[1] == 't'))
    return ipin_command::at;
  return ipin_command::none;
}

void process_ipin_info(std::string_view line) {
  const std::string shown = log_masked(line);
  DEBUG_LOG(framework::log_message, "%s", shown.c_str());
  switch (classify_ipin(line)) {
    case ipin_command::netdown:
    case ipin_command::unplug:
      set_watchdog_state(unplugged_watchdog);
      unplug(get_channel_by_id(0, fxs_type));
      unplug(get_channel_by_id(0, fxo_type));
      platform::setsyscfg("STATUS_FXS0", "DOWN");
      platform::setsyscfg("STATUS_FXO0", "DOWN");
      break;
    case ipin_command::plug:
      set_watchdog_state(unplugged_watchdog);
      for (const int type : {fxs_type, fxo_type})
        if (portd_channel* channel = get_channel_by_id(0, type)) channel->emit_event("PLUG");
      break;
    case ipin_command::gsm_debug:
      if (ipin_gsm.debug_on) ipin_gsm.debug_on();
      break;
    case ipin_command::at:
      if (ipin_gsm.push_cmd)
        ipin_gsm.push_cmd(line, ipin_at_delay_ms);
      else
        DEBUG_LOG(framework::log_message, "no GSM module for %s", shown.c_str());
      break;
    case ipin_command::none:
      break;
  }
}

}  // namespace portd
