#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "sipua/app.h"

namespace sipua {
namespace {

TEST(RelayList, TakesEachEntryWithItsOwnPortOrThePresetOne) {
  std::optional<std::string_view> cursor = "127.0.0.2,:9,localhost:7000";
  const auto next = [&](sockaddr_in& at) {
    at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(5000);
    return get_next_relay_server_addr(cursor, at);
  };
  sockaddr_in at{};
  ASSERT_EQ(next(at), 1);
  EXPECT_EQ(at.sin_addr.s_addr, inet_addr("127.0.0.2"));
  EXPECT_EQ(ntohs(at.sin_port), 5000);
  EXPECT_EQ(next(at), -1) << "an entry without a host resolves to nothing";
  ASSERT_EQ(next(at), 1);
  EXPECT_EQ(at.sin_addr.s_addr, inet_addr("127.0.0.1"));
  EXPECT_EQ(ntohs(at.sin_port), 7000);
  EXPECT_FALSE(cursor.has_value());
  EXPECT_EQ(next(at), 0) << "the list is used up";
}

}  // namespace
}  // namespace sipua
