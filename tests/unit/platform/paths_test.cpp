/*
 * Checks that fixed paths move under the root named by GATEWAY_ROOT, and that a socket address is
 * refused when it cannot hold its path whole.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "tests/unit/platform/temp_root.h"

namespace platform {
namespace {

// Names are matched whole: "/proc" and what lies below stay with the host, but "/procfs" moves.
// Relative paths are left alone.
TEST(SystemPath, MovesFixedPathsUnderTheRootButNotTheHostsOwn) {
  const testing::temp_root root;
  const std::string r = root.path().string();
  const struct {
    std::string_view fixed;
    std::string expected;
  } cases[] = {
      {"/tmp/voxd0", r + "/tmp/voxd0"},       {"/etc/syscfg", r + "/etc/syscfg"},
      {"/dev/gpio", r + "/dev/gpio"},         {"/procfs", r + "/procfs"},
      {"/proc/net/route", "/proc/net/route"}, {"/proc", "/proc"},
      {"/dev/urandom", "/dev/urandom"},       {"relative/file", "relative/file"},
  };
  EXPECT_TRUE(hosted());
  for (const auto& c : cases) EXPECT_EQ(system_path(c.fixed), c.expected) << c.fixed;
}

TEST(SystemPath, OnTheDeviceIsTheFixedPath) {
  ::unsetenv("GATEWAY_ROOT");
  // A change of the environment counts only after this reload.
  reload_gateway_root();
  EXPECT_FALSE(hosted());
  EXPECT_EQ(gateway_root(), "");
  EXPECT_EQ(system_path("/tmp/voxd0"), "/tmp/voxd0");
}

TEST(UnixAddress, RefusesWhatWouldBeCut) {
  // The room includes the closing zero byte, so the longest path is one shorter. A zero byte
  // inside would cut the path there.
  const std::size_t room = sizeof(sockaddr_un{}.sun_path);
  const std::string longest(room - 1, 'a');
  const auto fits = unix_address(longest);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->sun_family, AF_UNIX);
  EXPECT_EQ(std::string_view(fits->sun_path), longest);

  EXPECT_FALSE(unix_address(std::string(room, 'a')));
  EXPECT_FALSE(unix_address(""));
  EXPECT_FALSE(unix_address(std::string_view("/tmp/a\0b", 8)));
}

}  // namespace
}  // namespace platform
