#include "framework/app.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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
