#include "framework/app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <forward_list>
#include <utility>
#include <vector>

#include "framework/crash.h"
#include "framework/log.h"
#include "framework/timer.h"

namespace framework {

namespace {

constexpr std::size_t registry_growth = 16;
constexpr int quit_requested = 0x100;
constexpr int drain_passes = 1000;
constexpr int default_interval_ms = 20000;
constexpr int highest_closed_fd = 255;

struct handler {
  void* obj;
  sock_callback callback;
};

struct registry {
  std::vector<pollfd> pfds;       // handed to poll() as it is
  std::vector<handler> handlers;  // indexed like pfds
  int defrag = 0;                 // entries freed since the last compaction
};

registry& reg() {
  static registry& instance = *new registry;
  return instance;
}

std::atomic<int> quit_word{0};
static_assert(std::atomic<int>::is_always_lock_free);

int type = loop_poll;
int interval_ms = default_interval_ms;

struct quit_record {
  void* arg;
  quit_handler fn;
};
std::forward_list<quit_record>& quit_handlers() {
  static std::forward_list<quit_record>& instance = *new std::forward_list<quit_record>;
  return instance;
}

bool quitting() { return quit_word.load() != 0; }

int mask_of(short revents) {
  int mask = 0;
  if (revents & (POLLIN | POLLPRI)) mask |= mask_readable;
  if (revents & POLLOUT) mask |= mask_writable;
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) mask |= mask_error;
  return mask;
}

void dispatch(int ready) {
  auto& r = reg();
  // The size is read at every step: handlers may register while we walk.
  for (std::size_t i = 0; ready > 0 && i < r.pfds.size(); ++i) {
    if (r.pfds[i].revents == 0 || r.pfds[i].fd < 0) continue;
    const int mask = mask_of(r.pfds[i].revents);
    if (mask != 0) {
      const handler h = r.handlers[i];
      h.callback(h.obj, mask, r.pfds[i].fd);
    }
    r.pfds[i].revents = 0;
    --ready;
  }
}

void compact_if_needed() {
  if (reg().defrag > 0) pfd_defragment();
}

// poll() over every entry and dispatch; the poll result.
int poll_and_dispatch(int timeout_ms) {
  auto& r = reg();
  const int n = ::poll(r.pfds.data(), r.pfds.size(), timeout_ms);
  if (n > 0) dispatch(n);
  return n;
}

void run_quit_handlers() {
  for (const auto& h : quit_handlers()) h.fn(h.arg);
}

void on_sigquit(int) { app_quit(0); }

void at_exit() {
  run_quit_handlers();
  // Buffered output first: it would be lost once its descriptor is closed.
  std::fflush(nullptr);
  flush_log_msg();
  for (int fd = 0; fd <= highest_closed_fd; ++fd) {
    ::fsync(fd);
    // Standard error stays open for reports written later in the exit (sanitizers), and the
    // kernel closes the standard three at once anyway.
    if (fd > STDERR_FILENO) ::close(fd);
  }
}

void seed_random() {
  unsigned seed = 0;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || ::read(fd, &seed, sizeof seed) != ssize_t(sizeof seed)) {
    timeval now{};
    gettimeofday(&now, nullptr);
    seed = unsigned(now.tv_usec);
  }
  if (fd >= 0) ::close(fd);
  std::srand(seed);
  srandom(seed);
}

void install_signals() {
  signal_handler_init();
  struct sigaction action {};
  action.sa_handler = on_sigquit;
  sigemptyset(&action.sa_mask);
  sigaction(SIGQUIT, &action, nullptr);
  // A peer that goes away shows as EPIPE on the write, never as the end of the program.
  signal(SIGPIPE, SIG_IGN);
}

void loop_poll_driven() {
  while (!quitting()) {
    compact_if_needed();
    const int n = poll_and_dispatch(0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (quitting()) break;
    const int timeout = timer_check_timeout();
    if (quitting()) break;
    compact_if_needed();
    poll_and_dispatch(timeout);
  }
}

void loop_fixed_interval() {
  while (!quitting()) {
    int n;
    do {
      compact_if_needed();
      n = poll_and_dispatch(0);
    } while (n > 0 && !quitting());
    timer_check_timeout();
    if (quitting()) break;
    compact_if_needed();
    ::usleep(useconds_t(interval_ms) * 1000);
  }
}

}  // namespace

int app_init(int argc, char** argv, std::span<const app_option> table, std::string_view name) {
  if (!table.empty()) {
    if (app_parse_command_line(argc, argv, table) < 0) std::exit(-1);
    app_read_config_files(table, name);
    app_read_config_store(table);
  }
  seed_random();
  scheduler_init(app_thread_scheduler());
  install_signals();
  std::atexit(at_exit);
  return 0;
}

int app_run() {
  if (type == loop_interval)
    loop_fixed_interval();
  else
    loop_poll_driven();

  run_quit_handlers();
  for (int pass = 0; pass < drain_passes; ++pass) {
    timer_check_timeout();
    poll_and_dispatch(0);
  }
  // Cleared, so that a loop can be run again (tests do).
  return quit_word.exchange(0) & 0xff;
}

int app_quit(int code) {
  const int word = (code & 0xff) | quit_requested;
  quit_word.store(word);
  return word;
}

int app_on_quit(void* arg, quit_handler fn) {
  quit_handlers().push_front({arg, fn});
  return 0;
}

int app_set_loop_type(int new_type, const int* ms) {
  if (new_type == loop_poll) {
    type = loop_poll;
    return 0;
  }
  if (new_type != loop_interval) return -1;
  type = loop_interval;
  if (ms) interval_ms = *ms;
  return 0;
}

int _app_schedule() {
  compact_if_needed();
  poll_and_dispatch(0);
  return timer_check_timeout();
}

int register_sock(int fd, int events, void* obj, sock_callback callback) {
  auto& r = reg();
  if (const int at = find_registered_sock(fd, obj, callback); at >= 0) {
    r.pfds[std::size_t(at)].events = short(events);
    return at;
  }
  if (r.pfds.size() == r.pfds.capacity()) {
    r.pfds.reserve(r.pfds.size() + registry_growth);
    r.handlers.reserve(r.pfds.capacity());
  }
  r.pfds.push_back({fd, short(events), 0});
  r.handlers.push_back({obj, callback});
  return int(r.pfds.size());
}

void unregister_sock(int fd, void* obj, sock_callback callback) {
  const int at = find_registered_sock(fd, obj, callback);
  if (at < 0) return;
  auto& entry = reg().pfds[std::size_t(at)];
  entry.fd = -1;
  entry.events = 0;
  ++reg().defrag;
}

void unregister_object(void* obj) {
  auto& r = reg();
  for (std::size_t i = 0; i < r.pfds.size(); ++i) {
    if (r.pfds[i].fd < 0 || r.handlers[i].obj != obj) continue;
    r.pfds[i].fd = -1;
    r.pfds[i].events = 0;
    ++r.defrag;
  }
  cancel_all_task(obj);
}

int find_registered_sock(int fd, void* obj, sock_callback callback) {
  const auto& r = reg();
  if (fd < 0) return -1;
  for (std::size_t i = 0; i < r.pfds.size(); ++i)
    if (r.pfds[i].fd == fd && r.handlers[i].obj == obj && r.handlers[i].callback == callback)
      return int(i);
  return -1;
}

void pfd_defragment() {
  auto& r = reg();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < r.pfds.size(); ++i) {
    if (r.pfds[i].fd == -1) continue;
    r.pfds[kept] = r.pfds[i];
    r.handlers[kept] = r.handlers[i];
    ++kept;
  }
  r.pfds.resize(kept);
  r.handlers.resize(kept);
  r.defrag = 0;
}

sock_watch::sock_watch(int fd, int events, void* obj, sock_callback callback)
    : fd_(fd), obj_(obj), callback_(callback) {
  if (register_sock(fd, events, obj, callback) < 0) callback_ = nullptr;
}

sock_watch::~sock_watch() { reset(); }

sock_watch::sock_watch(sock_watch&& other) noexcept
    : fd_(other.fd_), obj_(other.obj_), callback_(std::exchange(other.callback_, nullptr)) {}

sock_watch& sock_watch::operator=(sock_watch&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    obj_ = other.obj_;
    callback_ = std::exchange(other.callback_, nullptr);
  }
  return *this;
}

void sock_watch::reset() {
  if (callback_) unregister_sock(fd_, obj_, std::exchange(callback_, nullptr));
}

}  // namespace framework
