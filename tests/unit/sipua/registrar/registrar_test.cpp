// The local registrar: bindings by the From user, refreshed by each REGISTER, gone 300 seconds
// after the last one.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/group.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/registrar.h"
#include "sipua/settings.h"

namespace sipua::testing {
namespace {

using namespace std::chrono_literals;

class fake_clock final : public clock_source {
 public:
  monotonic_clock::time_point now() const override { return at; }
  monotonic_clock::time_point at{};
};

message_ptr register_from(std::string_view from_uri) {
  const std::string text =
      "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK5\r\n"
      "From: <" +
      std::string(from_uri) + ">;tag=r1\r\nTo: <" + std::string(from_uri) +
      ">\r\nCall-ID: reg@127.0.0.1\r\nCSeq: 1 REGISTER\r\n"
      "Expires: 3600\r\nContent-Length: 0\r\n\r\n";
  osip_message_t* m = nullptr;
  EXPECT_EQ(osip_message_parse2(m, text), 0);
  return message_ptr(m);
}

class registrar_test : public ::testing::Test {
 protected:
  registrar_test() : saved_(config()) { a.timers = ktimer(clock); }
  ~registrar_test() override { config() = saved_; }
  int from(std::string_view source, std::string_view uri) {
    a.last_source = source;
    return handle_register(a, *register_from(uri));
  }
  void pass(std::chrono::milliseconds time) {
    clock.at += time;
    a.timers.run();
  }

  settings saved_;
  fake_clock clock;
  app a;
};

TEST_F(registrar_test, LaterRegisterMovesTheOneBindingOfItsUser) {
  EXPECT_EQ(from("127.0.0.1:5070", "sip:700@127.0.0.1"), 0);
  EXPECT_EQ(from("127.0.0.1:5072", "sip:700@127.0.0.1"), 0);
  EXPECT_EQ(a.phone.clients.count(), 1);
  ASSERT_NE(get_cli_addr(a.phone, "700"), nullptr);
  EXPECT_EQ(*get_cli_addr(a.phone, "700"), "127.0.0.1:5072");
  EXPECT_EQ(get_cli_addr(a.phone, "Alice"), nullptr);
  // Names are compared as written.
  EXPECT_EQ(from("127.0.0.1:5074", "sip:Alice@127.0.0.1"), 0);
  EXPECT_EQ(get_cli_addr(a.phone, "alice"), nullptr);
  // Without a user part there is nothing to bind.
  EXPECT_EQ(from("127.0.0.1:5076", "sip:127.0.0.1"), -1);
  EXPECT_EQ(a.phone.clients.count(), 2);
}

TEST_F(registrar_test, BindingLivesThreeHundredSecondsAfterTheLastRegister) {
  from("127.0.0.1:5070", "sip:700@127.0.0.1");
  pass(200s);
  from("127.0.0.1:5070", "sip:700@127.0.0.1");  // asked for 3600: still 300
  pass(200s);
  EXPECT_NE(get_cli_addr(a.phone, "700"), nullptr);
  pass(99s);
  EXPECT_NE(get_cli_addr(a.phone, "700"), nullptr);
  pass(1001ms);
  EXPECT_EQ(get_cli_addr(a.phone, "700"), nullptr);
  EXPECT_TRUE(a.phone.clients.empty());
}

TEST_F(registrar_test, PastTheCapTheLeastRecentlyRegisteredMakesRoom) {
  for (int i = 0; i < cli_max; ++i) from("127.0.0.2:5070", "sip:" + std::to_string(i) + "@x");
  pass(1s);
  from("127.0.0.1:5070", "sip:0@127.0.0.1");  // refreshed: now the newest
  from("127.0.0.2:5070", "sip:new@127.0.0.1");
  EXPECT_EQ(a.phone.clients.count(), cli_max);
  EXPECT_NE(get_cli_addr(a.phone, "0"), nullptr);
  EXPECT_EQ(get_cli_addr(a.phone, "1"), nullptr);
  EXPECT_NE(get_cli_addr(a.phone, "new"), nullptr);
  EXPECT_EQ(a.timers.size(), static_cast<std::size_t>(cli_max));  // the timer went with it
  pass(cli_lifetime + 1s);
  EXPECT_TRUE(a.phone.clients.empty());
}

TEST_F(registrar_test, GatewayModeTurnsProxyModeOnForGood) {
  config().proxy = false;
  config().gateway = 0;
  from("127.0.0.1:5070", "sip:700@127.0.0.1");
  EXPECT_FALSE(config().proxy);
  config().gateway = 1;
  from("127.0.0.1:5070", "sip:700@127.0.0.1");
  EXPECT_TRUE(config().proxy);
}

TEST(RegistrarSources, OwnNetworksAreTheInterfacesSubnets) {
  const auto address = [](const char* dotted) {
    in_addr a{};
    EXPECT_NE(inet_aton(dotted, &a), 0) << dotted;
    return a;
  };
  const ipv4_network networks[] = {{address("192.168.1.10"), address("255.255.255.0")},
                                   {address("127.0.0.1"), address("255.0.0.0")}};
  const struct {
    const char* source;
    bool on;
  } cases[] = {
      {"192.168.1.77", true}, {"192.168.2.77", false}, {"127.0.0.2", true}, {"10.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(on_networks(networks, address(c.source)), c.on) << c.source;
  EXPECT_FALSE(on_networks({}, address("127.0.0.1")));
}

TEST_F(registrar_test, OnlyNeighboursOrListedTrunksMayRegister) {
  EXPECT_TRUE(registrar_admits(a, "127.0.0.1:5070"));      // loopback is always ours
  EXPECT_FALSE(registrar_admits(a, "203.0.113.77:5070"));  // no interface on that network
  group& g = a.phone.groups.push_back(std::make_unique<group>(a.phone));
  alias& account = g.accounts.push_back(std::make_unique<alias>(g));
  account.trunk_gws.push_back({"203.0.113.", true});
  EXPECT_TRUE(registrar_admits(a, "203.0.113.77:5070"));
  EXPECT_FALSE(registrar_admits(a, "127.0.0.1:5070"));  // a list, when given, is the only way in
}

}  // namespace
}  // namespace sipua::testing
