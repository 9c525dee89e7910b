// The program's one loop: a registry of descriptors waited on together, the software timers fired
// between waits, and the start-up and quit sequence of a program built on the framework.
#pragma once

#include <poll.h>

#include <span>
#include <string_view>

#include "framework/options.h"

namespace framework {

// Mask bits handed to a socket callback; several may be set together.
constexpr int mask_readable = 1;  // POLLIN or POLLPRI
constexpr int mask_writable = 4;  // POLLOUT
constexpr int mask_error = 8;     // POLLERR, POLLHUP or POLLNVAL

using sock_callback = void (*)(void* obj, int mask, int fd);
using quit_handler = void (*)(void* arg);

enum loop_type : int { loop_poll = 0, loop_interval = 1 };

// Parses options (a bad command line ends the process with exit(-1)), seeds the random
// generators, clears the task queue, installs the signal handlers and the exit handler. An empty
// table means the program has no options.
int app_init(int argc, char** argv, std::span<const app_option> table, std::string_view name);

// Runs the loop until app_quit, then the quit handlers and 1000 draining passes; the quit code.
int app_run();

// Safe from a signal handler. Stores (code & 255) | 0x100, so that a code of 0 still quits.
int app_quit(int code);

// The newest handler runs first. Handlers are never removed.
int app_on_quit(void* arg, quit_handler fn);

// Type 0 polls; type 1 sleeps a fixed interval (milliseconds, 20000 at start) when nothing was
// ready. 0, or -1 for an unknown type.
int app_set_loop_type(int type, const int* ms);

// One non-blocking pass for code that must keep the loop alive while it waits.
int _app_schedule();

// An entry's identity is (fd, obj, callback). The same identity again only replaces the events
// and returns its position; otherwise the new entry count.
int register_sock(int fd, int events, void* obj, sock_callback callback);
// Callers unregister before they close the descriptor. Safe inside any handler.
void unregister_sock(int fd, void* obj, sock_callback callback);
// Every entry of obj, and every task queued for it.
void unregister_object(void* obj);
int find_registered_sock(int fd, void* obj, sock_callback callback);
void pfd_defragment();

// A registration that ends with its owner.
class sock_watch {
 public:
  sock_watch() = default;
  sock_watch(int fd, int events, void* obj, sock_callback callback);
  ~sock_watch();
  sock_watch(sock_watch&& other) noexcept;
  sock_watch& operator=(sock_watch&& other) noexcept;
  sock_watch(const sock_watch&) = delete;
  sock_watch& operator=(const sock_watch&) = delete;

  bool active() const { return callback_ != nullptr; }
  void reset();

 private:
  int fd_ = -1;
  void* obj_ = nullptr;
  sock_callback callback_ = nullptr;
};

}  // namespace framework
