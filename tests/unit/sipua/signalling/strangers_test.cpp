// Who may spend the GSM line: our servers, or the trunk gateways when any are listed; and the
// log of refused addresses that a scanner cannot flood.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/settings.h"
#include "sipua/transport.h"
#include "tests/unit/platform/temp_root.h"

namespace sipua::testing {
namespace {

using namespace std::chrono_literals;

class paid_line : public ::testing::Test {
 protected:
  paid_line() : saved_(config()) {
    the_app = std::make_unique<app>();
    group& g = the_app->phone.groups.push_back(std::make_unique<group>(the_app->phone));
    account = &g.accounts.push_back(std::make_unique<alias>(g));
    the_app->phone.server = the_app->phone.proxy = account->server = "192.0.2.10:5060";
    account->outbound_proxy = "192.0.2.30";
  }
  ~paid_line() override {
    the_app.reset();
    config() = saved_;
  }
  bool admits(const char* source) { return paid_line_admits(*the_app, account, source); }

  settings saved_;
  std::unique_ptr<app> the_app;
  alias* account = nullptr;
};

TEST_F(paid_line, WithoutTrunksOnlyOurServersOnAnyPortMayUseIt) {
  EXPECT_TRUE(admits("192.0.2.10:5060"));
  EXPECT_TRUE(admits("192.0.2.10:41000"));
  EXPECT_TRUE(admits("192.0.2.30:5060"));  // the outbound proxy
  EXPECT_FALSE(admits("192.0.2.11:5060"));
  EXPECT_FALSE(admits("192.0.2.1:5060"));
  EXPECT_FALSE(admits("garbage"));
}

TEST_F(paid_line, TrunkListWhenGivenIsTheAllowList) {
  account->trunk_gws.push_back({"198.51.100.", true});
  EXPECT_TRUE(admits("198.51.100.7:5060"));
  EXPECT_FALSE(admits("192.0.2.10:5060"));  // the server too must be listed
}

TEST_F(paid_line, PeerToPeerWithoutServerHasNoServerToVouch) {
  config().p2p = 2;  // the server and proxy texts are our own address then
  EXPECT_FALSE(admits("192.0.2.10:5060"));
  EXPECT_TRUE(admits("192.0.2.30:5060"));  // an outbound proxy is a real server
}

TEST_F(paid_line, TheGsmLineIsTheOneLinkedToTheGsmPort) {
  const platform::testing::temp_root root;
  group& g = *the_app->phone.groups.first();
  line& telephone = g.lines.push_back(std::make_unique<line>(g));
  line& gsm = g.lines.push_back(std::make_unique<line>(g));
  telephone.ui_peer_path = platform::system_path("/tmp/.zelui0");
  gsm.ui_peer_path = platform::system_path("/tmp/.zelui1");
  EXPECT_FALSE(is_gsm_port_line(telephone));
  EXPECT_TRUE(is_gsm_port_line(gsm));

  // The GSM port's socket under another name is still the GSM line.
  const std::filesystem::path socket = gsm.ui_peer_path;
  std::ofstream{socket};
  std::filesystem::create_symlink(socket, socket.parent_path() / "gsm_port");
  gsm.ui_peer_path = (socket.parent_path() / "gsm_port").string();
  telephone.ui_peer_path = (socket.parent_path() / "nothing_there").string();
  EXPECT_TRUE(is_gsm_port_line(gsm));
  EXPECT_FALSE(is_gsm_port_line(telephone));
}

TEST(RefusalLog, EachAddressOnceAMinuteAndTheLongestLoggedMakesRoom) {
  refusal_log log;
  const refusal_log::time_point start{};
  EXPECT_TRUE(log.first_in_a_while("192.0.2.1", start));
  EXPECT_FALSE(log.first_in_a_while("192.0.2.1", start + 59s));
  EXPECT_TRUE(log.first_in_a_while("192.0.2.1", start + 60s));

  // A scanner with many addresses: the table stays bounded and forgets the oldest first.
  for (int i = 0; i < 100; ++i)
    log.first_in_a_while("198.51.100." + std::to_string(i), start + 61s + i * 1ms);
  EXPECT_EQ(log.size(), refusal_log_size);
  EXPECT_FALSE(log.first_in_a_while("198.51.100.99", start + 62s));  // still held
  EXPECT_TRUE(log.first_in_a_while("192.0.2.1", start + 62s));       // forgotten
}

}  // namespace
}  // namespace sipua::testing
