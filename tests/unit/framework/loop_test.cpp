#include "framework/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "framework/timer.h"
#include "platform/unique_fd.h"

namespace framework {
namespace {

struct socket_pair {
  socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  platform::unique_fd a, b;
};

struct reader {
  std::string log;
  char tag = '?';
  bool unregister_self = false;
  bool quit = false;
};

void on_readable(void* obj, int mask, int fd) {
  auto* r = static_cast<reader*>(obj);
  if (mask & mask_readable) r->log += r->tag;
  if (r->unregister_self) unregister_sock(fd, obj, on_readable);
  if (r->quit) app_quit(7);
}
void on_readable_too(void* obj, int, int) { static_cast<reader*>(obj)->log += '2'; }

TEST(Registry, IdentityIsTheTriple) {
  socket_pair p;
  reader r;
  const int first = register_sock(p.a.get(), POLLOUT, &r, on_readable);
  EXPECT_EQ(register_sock(p.a.get(), POLLIN, &r, on_readable), first - 1);  // its position
  EXPECT_EQ(find_registered_sock(p.a.get(), &r, on_readable), first - 1);
  EXPECT_EQ(register_sock(p.a.get(), POLLIN, &r, on_readable_too), first + 1);
  EXPECT_EQ(find_registered_sock(p.a.get(), &r, nullptr), -1);
  unregister_sock(p.a.get(), &r, nullptr);  // no such entry: nothing changes

  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  r.tag = '1';
  _app_schedule();
  EXPECT_EQ(r.log, "12");

  unregister_object(&r);
  EXPECT_EQ(find_registered_sock(p.a.get(), &r, on_readable), -1);
  _app_schedule();
  EXPECT_EQ(r.log, "12");
}

TEST(Registry, UnregisterInsideOwnHandlerStopsAtOnce) {
  socket_pair p;
  reader r;
  r.unregister_self = true;
  register_sock(p.a.get(), POLLIN, &r, on_readable);
  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  _app_schedule();
  _app_schedule();  // still readable, but no longer registered
  EXPECT_EQ(r.log, "?");
}

TEST(Registry, WatchEndsWithItsOwner) {
  socket_pair p;
  reader r;
  {
    sock_watch w(p.a.get(), POLLIN, &r, on_readable);
    sock_watch moved = std::move(w);
    EXPECT_GE(find_registered_sock(p.a.get(), &r, on_readable), 0);
  }
  EXPECT_EQ(find_registered_sock(p.a.get(), &r, on_readable), -1);
}

// An entry of the registry that notes each call in a shared log and may act on the registry.
struct probe {
  std::string* log;
  char tag;
  int fd = -1;
  int events = POLLIN;
  probe* drop = nullptr;  // unregistered by this probe's handler
  probe* add = nullptr;   // registered by this probe's handler
  bool drain = false;     // reads what is waiting
  int last_mask = 0;
};

void on_probe(void* obj, int mask, int fd) {
  auto* p = static_cast<probe*>(obj);
  *p->log += p->tag;
  p->last_mask = mask;
  if (p->drop) unregister_sock(p->drop->fd, p->drop, on_probe);
  if (p->add) register_sock(p->add->fd, p->add->events, p->add, on_probe);
  if (p->drain) {
    char byte;
    while (::recv(fd, &byte, 1, MSG_DONTWAIT) == 1) {
    }
  }
}

void watch(probe& p) { register_sock(p.fd, p.events, &p, on_probe); }
void unwatch(probe& p) { unregister_sock(p.fd, &p, on_probe); }

void make_readable(const socket_pair& p) { ASSERT_EQ(::write(p.b.get(), "x", 1), 1); }

TEST(Registry, CallsReadyEntriesInRegistrationOrder) {
  // The later registered descriptor has the lower number, and each descriptor carries two
  // entries: the order of registration, not of descriptors, decides.
  socket_pair low, high;
  std::string log;
  probe a{&log, 'a', high.a.get()}, b{&log, 'b', low.a.get()}, c{&log, 'c', high.a.get()},
      d{&log, 'd', low.a.get()};
  for (probe* p : {&a, &b, &c, &d}) watch(*p);
  make_readable(low);
  make_readable(high);
  _app_schedule();
  EXPECT_EQ(log, "abcd");
  for (probe* p : {&a, &b, &c, &d}) unwatch(*p);
}

TEST(Registry, ChangesMadeByAHandlerCountFromTheNextPass) {
  // A drops B, which is ready in the same pass, and adds C: B is not called again, and C only
  // from the next pass on.
  socket_pair p;
  std::string log;
  probe a{&log, 'a', p.a.get()}, b{&log, 'b', p.a.get()}, c{&log, 'c', p.a.get()};
  a.drop = &b;
  a.add = &c;
  watch(a);
  watch(b);
  make_readable(p);
  _app_schedule();
  EXPECT_EQ(log, "a");
  _app_schedule();
  EXPECT_EQ(log, "aac");
  EXPECT_EQ(find_registered_sock(p.a.get(), &b, on_probe), -1);
  unwatch(a);
  unwatch(c);
}

TEST(Registry, ReadinessIsLevelTriggered) {
  // Unread data is offered again at every pass until it has been read.
  socket_pair p;
  std::string log;
  probe a{&log, 'a', p.a.get()};
  watch(a);
  make_readable(p);
  _app_schedule();
  _app_schedule();
  EXPECT_EQ(log, "aa");
  a.drain = true;
  _app_schedule();
  _app_schedule();
  EXPECT_EQ(log, "aaa");
  unwatch(a);
}

TEST(Registry, EachEntryHearsOnlyWhatItAskedFor) {
  socket_pair p;
  std::string log;
  probe reads{&log, 'r', p.a.get(), POLLIN}, writes{&log, 'w', p.a.get(), POLLOUT};
  watch(reads);
  watch(writes);
  _app_schedule();  // writable, nothing to read
  EXPECT_EQ(log, "w");
  EXPECT_EQ(writes.last_mask, mask_writable);
  writes.events = 0;  // the same identity again: only its events change
  watch(writes);
  make_readable(p);
  _app_schedule();
  EXPECT_EQ(log, "wr");
  EXPECT_EQ(reads.last_mask, mask_readable);
  unwatch(reads);
  unwatch(writes);
}

TEST(Registry, HangUpReachesAnEntryThatAskedForNothing) {
  socket_pair p;
  std::string log;
  probe a{&log, 'a', p.a.get(), 0};
  watch(a);
  _app_schedule();
  EXPECT_EQ(log, "");
  ::shutdown(p.a.get(), SHUT_RDWR);
  _app_schedule();
  EXPECT_EQ(log, "a");
  EXPECT_TRUE(a.last_mask & mask_error);
  unwatch(a);
}

TEST(Registry, DescriptorNumberUsedAgainAfterAClose) {
  // An owner that closes before it unregisters, and a new descriptor that gets the number.
  std::string log;
  auto first = std::make_unique<socket_pair>();
  probe a{&log, 'a', first->a.get()};
  watch(a);
  first.reset();
  unwatch(a);
  socket_pair second;
  ASSERT_EQ(second.a.get(), a.fd);
  probe b{&log, 'b', second.a.get()};
  watch(b);
  make_readable(second);
  _app_schedule();
  EXPECT_EQ(log, "b");
  unwatch(b);
}

TEST(Registry, DescriptorsThatCannotWaitReportAtEveryPass) {
  // A character device without a wait of its own, such as /dev/null, is always ready; a number
  // that names no file is always invalid.
  platform::unique_fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  int closed_fds[2];
  ASSERT_EQ(::pipe(closed_fds), 0);
  ::close(closed_fds[0]);
  ::close(closed_fds[1]);
  const struct {
    int fd;
    int mask;
  } cases[] = {{null.get(), mask_readable}, {closed_fds[0], mask_error}};
  for (const auto& c : cases) {
    std::string log;
    probe a{&log, 'a', c.fd};
    watch(a);
    _app_schedule();
    _app_schedule();
    EXPECT_EQ(log, "aa") << c.fd;
    EXPECT_EQ(a.last_mask, c.mask) << c.fd;
    unwatch(a);
  }
}

void quit_with(void* arg) { app_quit(*static_cast<int*>(arg)); }

TEST(Loop, QuitCodes) {
  const struct { int code, returned; } cases[] = {{0, 0}, {256, 0}, {-1, 255}, {42, 42}};
  for (const auto& c : cases) {
    int code = c.code;
    auto t = create_timer(0, &code, quit_with);
    start_timer(*t, 1);
    EXPECT_EQ(app_run(), c.returned) << c.code;
  }
}

int quit_calls = 0;
void count_quit(void*) { ++quit_calls; }
void tick(void* arg) { ++*static_cast<int*>(arg); }

TEST(Loop, QuitFromHandlerRunsQuitHandlersAndDrains) {
  socket_pair p;
  reader r;
  r.quit = true;
  app_on_quit(nullptr, count_quit);
  int ticks = 0;
  auto t = create_timer(0, &ticks, tick);
  start_timer(*t, -1);
  sock_watch w(p.a.get(), POLLIN, &r, on_readable);
  ASSERT_EQ(::write(p.b.get(), "x", 1), 1);
  EXPECT_EQ(app_run(), 7);
  EXPECT_EQ(quit_calls, 1);
  EXPECT_GE(ticks, 1000);  // the draining passes still fire timers
}

struct drain_then_quit {
  std::unique_ptr<timer> quit;
};
void on_data_arm_quit(void* obj, int, int fd) {
  char byte;
  while (::recv(fd, &byte, 1, MSG_DONTWAIT) == 1) {
  }
  start_timer(*static_cast<drain_then_quit*>(obj)->quit, 1);
}

TEST(Loop, TimerArmedByAHandlerFiresBeforeTheLoopSleeps) {
  // Nothing else is armed or ready once the handler has run: a loop that slept on what it knew
  // before the handler would wait for the guard instead.
  socket_pair p;
  int code = 5, late = 99;
  drain_then_quit owner{create_timer(0, &code, quit_with)};
  auto guard = create_timer(2000, &late, quit_with);
  start_timer(*guard, 1);
  sock_watch w(p.a.get(), POLLIN, &owner, on_data_arm_quit);
  make_readable(p);
  EXPECT_EQ(app_run(), 5);
  stop_timer(*guard);
}

TEST(Loop, LoopTypes) {
  EXPECT_EQ(app_set_loop_type(2, nullptr), -1);
  const int ms = 1;
  EXPECT_EQ(app_set_loop_type(loop_interval, &ms), 0);
  int code = 3;
  auto t = create_timer(5, &code, quit_with);
  start_timer(*t, 1);
  EXPECT_EQ(app_run(), 3);
  EXPECT_EQ(app_set_loop_type(loop_poll, nullptr), 0);
}

}  // namespace
}  // namespace framework
