#include "sipua/voxdcli.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "../../platform/temp_root.h"
#include "fake_voxd.h"
#include "platform/paths.h"
#include "sipua/settings.h"

namespace sipua {
namespace {

TEST(VoxdAddress, FormsAndTheirDefaults) {
  const struct {
    std::string_view text;
    bool path;
    std::uint16_t port;  // 0: no address at all
  } cases[] = {
      {"unix:voxd0", true, 1},       {"/tmp/voxd0", true, 1},        {"10.0.0.2", false, 6221},
      {"tcp:10.0.0.2", false, 6221}, {"10.0.0.2:2427", false, 2427}, {"10.0.0", false, 0},
      {"10.0.0.256", false, 0},      {"10.0.0.2:", false, 0},        {"10.0.0.2:70000", false, 0},
      {"10,0.0.2", false, 0},
  };
  for (const auto& c : cases) {
    const auto address = parse_voxd_address(c.text);
    if (c.port == 0) {
      EXPECT_FALSE(address) << c.text;
      continue;
    }
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->path.has_value(), c.path) << c.text;
    if (!c.path) {
      EXPECT_EQ(ntohs(address->inet->sin_port), c.port) << c.text;
    }
  }
}

class voxdcli_test : public ::testing::Test {
 protected:
  voxdcli_test() { config().debug = false; }
  platform::testing::temp_root root_;
  std::string path_ = (root_.path() / "tmp/voxd0").string();
  testing::fake_voxd gateway_{path_};
};

common::channel_info channel_numbered(std::uint32_t id) {
  common::channel_info channel;
  channel.id = id;
  channel.key = 1;
  channel.mode = common::mode_send | common::mode_play;
  return channel;
}

TEST_F(voxdcli_test, ReadsTheGatewayAndKeepsWhatItAnswersPerChannel) {
  const auto client = voxdcli::create(path_);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->getinfo());
  ASSERT_EQ(client->info().devices.size(), 1u);
  EXPECT_EQ(client->info().devices[0].formats.size(), 4u);

  const int session = client->create_session(0);
  ASSERT_EQ(session, 0);
  for (std::uint32_t id : {1u, 2u, 3u})
    EXPECT_EQ(client->open_channel(session, channel_numbered(id)), static_cast<int>(id));
  ASSERT_TRUE(client->get_channel_info(session, 2));
  EXPECT_EQ(ntohs(client->get_channel_info(session, 2)->local_rtp->sin_port), 40002);

  EXPECT_EQ(client->close_channel(session, 2), 0);
  const auto& channels = client->get_session(session)->channels;
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].id, 1u);
  EXPECT_EQ(channels[1].id, 3u);
  EXPECT_EQ(client->close_channel(session, 2), -1);  // no longer kept: nothing sent

  EXPECT_EQ(client->enable_channel(session, 3, channel_enable::start), 0);
  EXPECT_EQ(client->set_session_attr(session, "dtmfstart", "1"), 0);
  EXPECT_EQ(client->send_event({media_event_dtmf, session, 3, {101, '5'}}), 0);
  EXPECT_EQ(client->set_channel_info(session, 3, channel_numbered(3)), 0);
  EXPECT_EQ(client->close_session(session), 0);
  EXPECT_EQ(client->close_session(session), -1);
  EXPECT_EQ(client->set_channel_info(7, 1, channel_numbered(1)), -1);
}

TEST_F(voxdcli_test, ErrorAndOversizeRepliesFailOnlyTheirRequest) {
  const auto client = voxdcli::create(path_);
  ASSERT_TRUE(client);
  gateway_.fail_next = true;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(client->getinfo());  // the line then waits for a gateway that answers
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(client->getinfo());
  const int session = client->create_session(0);
  ASSERT_EQ(client->open_channel(session, channel_numbered(1)), 1);

  gateway_.fail_next = true;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(client->set_channel_info(session, 1, channel_numbered(1)), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "invalid channel id\n");
  ASSERT_TRUE(client->get_channel_info(session, 1));  // the old record stays

  gateway_.oversize_next = true;
  EXPECT_EQ(client->enable_channel(session, 1, channel_enable::stop), 0);
  EXPECT_EQ(client->close_channel(session, 1), 0);  // the stream is still in step
}

TEST_F(voxdcli_test, SixteenSessionsOfSixteenChannelsAtMost) {
  const auto client = voxdcli::create(path_);
  ASSERT_TRUE(client);
  for (int i = 0; i < voxd_max_sessions; ++i) ASSERT_EQ(client->create_session(0), i);
  EXPECT_EQ(client->create_session(0), -1);
  for (std::uint32_t id = 1; id <= voxd_max_channels; ++id)
    ASSERT_EQ(client->open_channel(0, channel_numbered(id)), static_cast<int>(id));
  EXPECT_EQ(client->open_channel(0, channel_numbered(17)), -1);
}

TEST_F(voxdcli_test, AGatewayThatDoesNotAnswerInTimeFailsTheRequestAndIsLeftAlone) {
  using namespace std::chrono_literals;
  constexpr auto limit = 100ms;
  const auto client = voxdcli::create(path_, limit);
  ASSERT_TRUE(client);
  int told = 0;
  client->on_silent([&] { ++told; });
  const int session = client->create_session(0);
  ASSERT_EQ(client->open_channel(session, channel_numbered(1)), 1);

  gateway_.late_next = 3 * limit;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(client->enable_channel(session, 1, channel_enable::start), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2 * limit);
  EXPECT_EQ(told, 1);
  // The late reply must not answer a later request, and nothing more waits on this gateway.
  std::this_thread::sleep_for(3 * limit);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(client->set_channel_info(session, 1, channel_numbered(1)), -1);
  EXPECT_EQ(client->create_session(0), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - again, limit);
  EXPECT_EQ(told, 1);

  // Once it answers again, a new client is served as before.
  const auto renewed = voxdcli::create(path_, limit);
  ASSERT_TRUE(renewed);
  EXPECT_TRUE(renewed->getinfo());
}

// A listener that takes no more connections, like a gateway that stopped: its backlog is full.
TEST(VoxdClient, AConnectionThatIsNotTakenFailsWithinTheLimit) {
  platform::testing::temp_root root;
  const std::string path = (root.path() / "tmp/voxd0").string();
  for (const int family : {AF_UNIX, AF_INET}) {
    platform::unique_fd listener(::socket(family, SOCK_STREAM, 0));
    sockaddr_in inet{};
    if (family == AF_UNIX) {
      const auto address = platform::unix_address(path);
      ASSERT_EQ(
          ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)),
          0);
    } else {
      inet.sin_family = AF_INET;
      inet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&inet), sizeof(inet)), 0);
      socklen_t size = sizeof(inet);
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&inet), &size);
    }
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<platform::unique_fd> waiting;
    std::chrono::steady_clock::duration longest{};
    for (int i = 0; i < 4; ++i) {
      const auto started = std::chrono::steady_clock::now();
      // A bound on the test's own socket, so that a connect that waits shows as slow, not as a
      // test that never ends.
      platform::unique_fd fd(::socket(family, SOCK_STREAM, 0));
      const timeval bound{4, 0};
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
      const int connected =
          family == AF_UNIX ? unix_connect(fd.get(), path) : tcp_connect(fd.get(), inet);
      if (connected >= 0) waiting.push_back(std::move(fd));
      longest = std::max(longest, std::chrono::steady_clock::now() - started);
    }
    EXPECT_LT(waiting.size(), 4u) << family;
    EXPECT_LT(longest, voxd_reply_limit + voxd_reply_limit / 2) << family;
  }
}

TEST(VoxdClient, UnreachableGatewayMakesNoClient) {
  platform::testing::temp_root root;
  EXPECT_FALSE(voxdcli::create((root.path() / "tmp/none").string()));
}

TEST(CodecMap, LookupsTakeTheFirstFittingRow) {
  EXPECT_EQ(find_voxd_item_by_sdp("pcma/8000")->payload, 8);
  EXPECT_EQ(find_voxd_item_by_sdp("pcmu/8000/1")->payload, 0);
  EXPECT_EQ(find_voxd_item_by_sdp("G7231/8000"), nullptr);
  EXPECT_EQ(find_voxd_item_by_voxd("g729ab")->payload, 18);
  EXPECT_EQ(find_voxd_item_by_voxd("g7231")->payload, 4);
  EXPECT_EQ(find_voxd_item_by_voxd("opus"), nullptr);
  EXPECT_EQ(find_voxd_item_by_pt(18)->sdp_name, "G729/8000");
  EXPECT_EQ(find_voxd_item_by_pt(101), nullptr);
}

TEST(CodecMap, AccountListFollowsItsPreference) {
  const settings saved = config();
  config().syscfg = syscfg_type::environment;
  const struct {
    const char* preference;  // null: unset
    std::vector<std::string> names;
  } cases[] = {
      {"g729, ulaw:gsm", {"g729", "ulaw", "gsm"}},
      {"ulaw ulaw", {"ulaw"}},
      {"ulaw;gsm", {"ulaw"}},
      {"!g729 G729 opus", {}},
      {nullptr, {"ulaw", "alaw", "g7231", "g729", "g729a", "g729ab", "gsm"}},
  };
  for (const auto& c : cases) {
    if (c.preference)
      ::setenv("P1_AUDIO_CODEC_PREFERENCE", c.preference, 1);
    else
      ::unsetenv("P1_AUDIO_CODEC_PREFERENCE");
    const common::device_info list = build_voxd_info(1, "dsp");
    std::vector<std::string> names;
    for (const auto& f : list.formats) names.push_back(f.name);
    EXPECT_EQ(names, c.names) << (c.preference ? c.preference : "unset");
    EXPECT_EQ(list.kind, "audio");
  }
  ::unsetenv("P1_AUDIO_CODEC_PREFERENCE");
  config() = saved;
}

TEST(CodecMap, LongTokenStaysWithinItsStore) {
  std::string text(200, 'a');
  text += ",ulaw";
  std::string_view cursor = text;
  EXPECT_EQ(next_codec_token(cursor)->size(), 63u);
  EXPECT_EQ(*next_codec_token(cursor), "ulaw");
  EXPECT_FALSE(next_codec_token(cursor));
}

}  // namespace
}  // namespace sipua
