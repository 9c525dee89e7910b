#include "framework/app.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <forward_list>
#include <utility>
#include <vector>

#include "framework/crash.h"
#include "framework/log.h"
#include "framework/timer.h"
#include "platform/unique_fd.h"

namespace framework {

namespace {

constexpr std::size_t registry_growth = 16;
constexpr int quit_requested = 0x100;
constexpr int drain_passes = 1000;
constexpr int default_interval_ms = 20000;
constexpr int highest_closed_fd = 255;
constexpr int freed = -1;
// What poll() reports at once for a descriptor that epoll cannot hold: a file without a wait of
// its own (a plain file, /dev/null) is always ready, and a number that names no file is invalid.
constexpr short always_ready = POLLIN | POLLOUT;
constexpr short invalid = POLLNVAL;
// Reported to every entry of a descriptor, whatever it asked for.
constexpr short always_reported = POLLERR | POLLHUP | POLLNVAL;
static_assert(EPOLLIN == POLLIN && EPOLLPRI == POLLPRI && EPOLLOUT == POLLOUT &&
              EPOLLERR == POLLERR && EPOLLHUP == POLLHUP);

// One registration. Entries keep their place while handlers run: a freed one only has its fd
// set to `freed` and goes at the next compaction, so the walk of a pass is never disturbed.
struct entry {
  int fd;
  short events;
  short revents;  // what the last wait found, for this entry's events only
  void* obj;
  sock_callback callback;
};

// A descriptor as the kernel's wait set holds it: once, with the events of all its entries.
struct watched {
  int fd;
  std::uint32_t events;
  short refused;  // 0 while epoll holds it; else what poll() would report for it every time
};

// The loop sleeps in epoll_wait over a set that changes only when an entry is registered, has
// its events changed or is removed, so a wake-up costs what is ready and not what is registered.
struct registry {
  std::vector<entry> entries;  // in registration order
  int defrag = 0;              // entries freed since the last compaction
  platform::unique_fd epoll;
  std::vector<watched> set;
  std::vector<epoll_event> ready;  // room for every descriptor of the set
  int refused = 0;                 // how many of the set epoll would not hold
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

bool live(const entry& e) { return e.fd != freed; }

std::vector<watched>::iterator find_watched(registry& r, int fd) {
  return std::find_if(r.set.begin(), r.set.end(), [fd](const watched& w) { return w.fd == fd; });
}

bool epoll_change(registry& r, int op, int fd, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return ::epoll_ctl(r.epoll.get(), op, fd, &ev) == 0;
}

// What poll() would report for a descriptor that epoll refused with `error`.
short refused_as(int error) { return error == EPERM ? always_ready : invalid; }

// Tells the kernel the events of every live entry of `fd`. A descriptor that gains an entry is
// added even when the set seems to hold it already: its owner may have closed it before it
// unregistered, and the number may now name another file.
void sync_watch(int fd, bool new_entry) {
  auto& r = reg();
  bool any = false;
  std::uint32_t events = 0;
  for (const auto& e : r.entries) {
    if (e.fd != fd) continue;
    any = true;
    events |= std::uint16_t(e.events);
  }
  const auto known = find_watched(r, fd);
  const bool held = known != r.set.end();
  if (held) r.refused -= known->refused != 0;
  if (!any) {
    if (!held) return;
    // Fails harmlessly when the descriptor was closed first: the kernel then dropped it.
    if (known->refused == 0) epoll_change(r, EPOLL_CTL_DEL, fd, 0);
    r.set.erase(known);
    return;
  }
  short refused = 0;
  if (!held || known->events != events || new_entry) {
    const int op = held ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    const int other = held ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (!epoll_change(r, op, fd, events) &&
        !((errno == ENOENT || errno == EEXIST) && epoll_change(r, other, fd, events)))
      refused = refused_as(errno);
  } else {
    refused = known->refused;
  }
  r.refused += refused != 0;
  if (held) {
    *known = {fd, events, refused};
  } else {
    r.set.push_back({fd, events, refused});
    if (r.ready.size() < r.set.size()) r.ready.resize(r.set.size());
  }
}

// Gives each live entry of `fd` what it asked for of `found`, and error and hang-up always, as
// poll() does; the number of entries that now have something to hear.
int mark_entries(registry& r, int fd, short found) {
  int marked = 0;
  for (auto& e : r.entries) {
    if (e.fd != fd) continue;
    e.revents = short(found & (e.events | always_reported));
    if (e.revents != 0) ++marked;
  }
  return marked;
}

void dispatch(int ready) {
  auto& r = reg();
  // The size is read at every step: handlers may register while we walk.
  for (std::size_t i = 0; ready > 0 && i < r.entries.size(); ++i) {
    if (r.entries[i].revents == 0 || !live(r.entries[i])) continue;
    const entry e = r.entries[i];
    const int mask = mask_of(e.revents);
    if (mask != 0) e.callback(e.obj, mask, e.fd);
    // Read again: the handler may have grown the registry and moved it.
    r.entries[i].revents = 0;
    --ready;
  }
}

void compact_if_needed() {
  if (reg().defrag > 0) pfd_defragment();
}

// One wait, up to timeout_ms (-1: until something is ready), and the dispatch of what it found;
// the wait's result.
int wait_and_dispatch(int timeout_ms) {
  auto& r = reg();
  if (r.refused > 0) timeout_ms = 0;
  int n = 0;
  if (!r.ready.empty()) {
    n = ::epoll_wait(r.epoll.get(), r.ready.data(), int(r.ready.size()), timeout_ms);
  } else if (timeout_ms != 0) {
    // Nothing registered yet: a signal or the next timer ends the sleep, as in poll().
    n = ::poll(nullptr, 0, timeout_ms);
  }
  if (n < 0) return n;
  int marked = 0;
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = r.ready[std::size_t(i)];
    marked += mark_entries(r, ev.data.fd, short(ev.events));
  }
  if (r.refused > 0)
    for (const auto& w : r.set)
      if (w.refused != 0) marked += mark_entries(r, w.fd, w.refused);
  if (marked > 0) dispatch(marked);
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

// Each pass fires the due timers, then sleeps until the earliest of them or until a descriptor
// is ready, and dispatches what is. Descriptors that became ready while handlers ran are found
// by the next pass's wait, which the due timers make a time-out of 0.
void loop_poll_driven() {
  while (!quitting()) {
    const int timeout = timer_check_timeout();
    if (quitting()) break;
    compact_if_needed();
    wait_and_dispatch(timeout);
  }
}

void loop_fixed_interval() {
  while (!quitting()) {
    int n;
    do {
      compact_if_needed();
      n = wait_and_dispatch(0);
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
    wait_and_dispatch(0);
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
  wait_and_dispatch(0);
  return timer_check_timeout();
}

int register_sock(int fd, int events, void* obj, sock_callback callback) {
  auto& r = reg();
  if (fd < 0) return -1;
  if (const int at = find_registered_sock(fd, obj, callback); at >= 0) {
    r.entries[std::size_t(at)].events = short(events);
    sync_watch(fd, false);
    return at;
  }
  if (!r.epoll) r.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!r.epoll) return -1;
  if (r.entries.size() == r.entries.capacity())
    r.entries.reserve(r.entries.size() + registry_growth);
  r.entries.push_back({fd, short(events), 0, obj, callback});
  sync_watch(fd, true);
  return int(r.entries.size());
}

namespace {

void free_entry(entry& e) {
  const int fd = std::exchange(e.fd, freed);
  e.events = 0;
  e.revents = 0;
  ++reg().defrag;
  sync_watch(fd, false);
}

}  // namespace

void unregister_sock(int fd, void* obj, sock_callback callback) {
  const int at = find_registered_sock(fd, obj, callback);
  if (at >= 0) free_entry(reg().entries[std::size_t(at)]);
}

void unregister_object(void* obj) {
  for (auto& e : reg().entries)
    if (live(e) && e.obj == obj) free_entry(e);
  cancel_all_task(obj);
}

int find_registered_sock(int fd, void* obj, sock_callback callback) {
  const auto& r = reg();
  if (fd < 0) return -1;
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    const entry& e = r.entries[i];
    if (e.fd == fd && e.obj == obj && e.callback == callback) return int(i);
  }
  return -1;
}

void pfd_defragment() {
  auto& r = reg();
  std::erase_if(r.entries, [](const entry& e) { return !live(e); });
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
