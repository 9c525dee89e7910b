#include "sipua/voxdcli.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "../../platform/temp_root.h"
#include "common/byte_io.h"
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

// A gateway that answers each request as the test tells it, on every connection it accepts.
class fake_voxd {
 public:
  explicit fake_voxd(std::string path) : path_(std::move(path)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    const auto address = platform::unix_address(path_);
    EXPECT_EQ(
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)), 0);
    ::listen(listener_.get(), 32);
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_voxd() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<bool> fail_next{false};
  std::atomic<bool> oversize_next{false};

 private:
  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> request) {
    std::vector<std::uint8_t> reply;
    common::byte_writer out(reply);
    const std::uint8_t code = request.empty() ? 0 : request[0];
    if (fail_next.exchange(false)) {
      out.u8(0);
      out.u8(0);
      out.text("invalid channel id", 18);
      return reply;
    }
    out.u8(static_cast<std::uint8_t>(code + 1));
    if (code == 1) {
      common::media_gateway_info info{"gw", {{"audio", "dsp0", {}}}};
      for (const char* name : {"ulaw", "alaw", "g729a", "g729ab"}) {
        common::media_fmt format;
        format.name = name;
        format.payload_type = 0;
        info.devices[0].formats.push_back(format);
      }
      std::vector<std::uint8_t> record(1024);
      record.resize(static_cast<std::size_t>(common::encode_media_gateway_info(info, record)));
      out.bytes(record);
    } else if (code == 3 || code == 5) {
      common::channel_info channel;
      common::decode_channel_info(request.subspan(code == 3 ? 1 : 5), channel);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<std::uint16_t>(40000 + channel.id));
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      channel.local_rtp = local;
      std::vector<std::uint8_t> record(100);
      record.resize(static_cast<std::size_t>(common::encode_channel_info(channel, record)));
      if (code == 5) out.le32(channel.id);
      out.bytes(record);
    }
    if (oversize_next.exchange(false)) out.zeros(1000);
    return reply;
  }

  void serve() {
    std::vector<platform::unique_fd> clients;
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        clients.emplace_back(::accept(listener_.get(), nullptr, nullptr));
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        std::vector<std::uint8_t> request(65535);
        const int got = voxdcli_recv_packet(fds[i].fd, request);
        if (got < 0) {
          clients[i - 1].reset();
          continue;
        }
        request.resize(static_cast<std::size_t>(got));
        voxdcli_send_packet(fds[i].fd, answer(request));
      }
      std::erase_if(clients, [](const platform::unique_fd& c) { return !c; });
    }
  }

  std::string path_;
  platform::unique_fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class voxdcli_test : public ::testing::Test {
 protected:
  voxdcli_test() { config().debug = false; }
  platform::testing::temp_root root_;
  std::string path_ = (root_.path() / "tmp/voxd0").string();
  fake_voxd gateway_{path_};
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
