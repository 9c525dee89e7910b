// The phone's configuration from the command line and the store, the trunk list, the lookups and
// the freeing of finished transactions.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/store.h"
#include "platform/unique_fd.h"
#include "sipua/app.h"
#include "tests/unit/platform/temp_root.h"

namespace sipua {
namespace {

// A bound Unix datagram socket standing for a voxd or port socket that line probing finds.
class socket_file {
 public:
  explicit socket_file(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    const auto address = platform::unix_address(path);
    EXPECT_TRUE(address);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
  }

 private:
  platform::unique_fd fd_;
};

class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config() = settings{};
    config().debug = false;
    the_app = std::make_unique<app>();
  }
  void TearDown() override {
    the_app.reset();
    config() = settings{};
  }
  phone& p() { return the_app->phone; }
  void set(const std::string& key, const std::string& value) {
    ASSERT_EQ(platform::setsyscfg(key, value), 0);
  }
  std::vector<const group*> group_list() const {
    std::vector<const group*> out;
    for (const auto& g : the_app->phone.groups) out.push_back(g.get());
    return out;
  }

  platform::testing::temp_root root;
  std::unique_ptr<app> the_app;
};

TEST(TrunkList, PrefixNeedsThreeNumbers) {
  const struct {
    std::string text;
    bool prefix;
    std::string after;
  } cases[] = {
      {"192.168.1.x", true, "192.168.1."}, {"192.168.1.X", true, "192.168.1."},
      {"192.168.1.", true, "192.168.1."},  {"192.168.1.5", false, "192.168.1.5"},
      {"a.b.c.x", false, "a.b.c.x"},       {"10.0.x", false, "10.0.x"},
      {"300.1.1.x", false, "300.1.1.x"},   {"gw.example.x", false, "gw.example.x"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(is_net_prefix(text), c.prefix) << c.text;
    EXPECT_EQ(text, c.after) << c.text;
  }
}

TEST(TrunkList, WholeHostsAndPrefixes) {
  const struct {
    trunk_gw gw;
    std::string source;
    bool admitted;
  } cases[] = {
      {{"10.0.0.1", false, true}, "10.0.0.1:5060", true},
      {{"10.0.0.1", false, true}, "10.0.0.17:5060", false},  // a host is compared whole
      {{"10.0.0.1:5070", false, true}, "10.0.0.1:5060", false},
      {{"10.0.0.1:5070", false, true}, "10.0.0.1:5070", true},
      {{"192.168.1.", true, true}, "192.168.1.25:5060", true},
      {{"192.168.1.", true, true}, "192.168.10.5:5060", false},
      {{"gw.invalid", false, false}, "10.0.0.1:5060", false},  // unresolved: matches nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.gw.matches(c.source), c.admitted) << c.gw.text << " " << c.source;
}

TEST(PhoneText, ChopAndAddresses) {
  EXPECT_EQ(chop("  a b \t"), "a b");
  EXPECT_EQ(chop(" \t "), "");
  sockaddr_in address{};
  EXPECT_EQ(parse_sockaddr_in("10.1.2.3", address), 0);
  EXPECT_EQ(ntohs(address.sin_port), 5060);
  EXPECT_EQ(parse_sockaddr_in("10.1.2.3:5080", address), 0);
  EXPECT_EQ(ntohs(address.sin_port), 5080);
  EXPECT_EQ(parse_sockaddr_in("host:5090", address), -1);
  EXPECT_EQ(ntohs(address.sin_port), 5090);  // the port is stored even then
  EXPECT_EQ(parse_sockaddr_in("10.1.2.3:99999", address), 0);
  EXPECT_EQ(ntohs(address.sin_port), 5060);  // no port: the SIP port
  // A user's pattern is never a format: only the first "%d" is replaced.
  EXPECT_EQ(format_index("/x/%s%n%d%d", 3), "/x/%s%n3%d");
}

// An address whose port is no port is named once, however often it is read (a trunk list is read
// for each account), and reaches its host on the default port.
TEST(PhoneText, AnAddressWhosePortIsNoPortIsNamedOnce) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(setting_address("--trunk-gw", "10.0.0.1:5070", 5060), "10.0.0.1:5070");
  EXPECT_EQ(setting_address("--trunk-gw", "10.0.0.2", 5060), "10.0.0.2");
  for (int account = 0; account < 2; ++account)
    EXPECT_EQ(setting_address("--trunk-gw", "10.0.0.3:70000", 5060), "10.0.0.3:5060");
  EXPECT_EQ(setting_address("-x", "stun.test:", 3478), "stun.test:3478");
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string trunk =
      "--trunk-gw \"10.0.0.3:70000\" is not a host and a port (1 to 65535): using port 5060";
  const auto at = log.find(trunk);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(trunk, at + 1), std::string::npos) << "named once: " << log;
  EXPECT_NE(log.find("-x \"stun.test:\" is not a host and a port (1 to 65535): using port 3478"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("10.0.0.1"), std::string::npos) << log;
}

TEST_F(PhoneTest, CommandLineServerProxyDomainAndNumbers) {
  socket_file voxd0(platform::system_path("/tmp/voxd0"));
  socket_file ui0(platform::system_path("/tmp/.zelui0"));
  socket_file voxd1(platform::system_path("/tmp/voxd1"));  // no port socket 1: one line
  option_record record;
  record.server = "sip.example.org:5070";
  record.dial_digits[0] = "100";
  record.dial_digits[1] = "101";
  record.dial_digits[3] = "103";
  record.logins[0] = "u100";
  record.trunk_gw = "10.0.0.x, 10.0.0.1:5080";
  ASSERT_EQ(p().set_config(record), 0);

  EXPECT_EQ(p().server, "sip.example.org:5070");
  EXPECT_EQ(p().proxy, "sip.example.org:5070");
  EXPECT_EQ(p().domain, "sip.example.org");
  ASSERT_EQ(p().groups.count(), 1);
  const group& g = *p().groups.first();
  ASSERT_EQ(g.lines.count(), 1);
  EXPECT_EQ(g.lines.first()->number_1based, 1);
  const alias& a = *g.accounts.first();
  std::vector<int> ids;
  for (const auto& c : a.contacts) ids.push_back(c->id);
  EXPECT_EQ(ids, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(a.current, a.contacts.first());
  EXPECT_EQ(a.contacts.first()->login, "u100");
  EXPECT_EQ(a.expires, 300);
  EXPECT_EQ(a.subscription_expires, 3600);
  ASSERT_EQ(a.trunk_gws.size(), 2u);
  EXPECT_EQ(a.trunk_gws[0].text, "10.0.0.");
  EXPECT_EQ(a.trunk_gws[1].text, "10.0.0.1:5080");
  EXPECT_TRUE(a.admits("10.0.0.1:5080"));
  EXPECT_FALSE(a.admits("10.0.1.1:5080"));
}

TEST_F(PhoneTest, CommandLineRefusals) {
  socket_file voxd0(platform::system_path("/tmp/voxd0"));
  socket_file ui0(platform::system_path("/tmp/.zelui0"));
  option_record no_server;
  no_server.dial_digits[0] = "100";
  EXPECT_EQ(p().set_config(no_server), -1);

  the_app = std::make_unique<app>();
  option_record no_number;
  no_number.proxy = "10.0.0.9";
  EXPECT_EQ(p().set_config(no_number), -1);
  EXPECT_EQ(p().server, "10.0.0.9");  // copied from the proxy before the numbers were missed
}

TEST_F(PhoneTest, PeerToPeerWithoutServer) {
  socket_file voxd0(platform::system_path("/tmp/voxd0"));
  socket_file ui0(platform::system_path("/tmp/.zelui0"));
  config().p2p = 1;
  ASSERT_EQ(p().set_config(option_record{}), 0);
  EXPECT_EQ(p().server, "127.0.0.1");
  EXPECT_EQ(config().p2p, 2);
  EXPECT_TRUE(config().no_keepalive);
  EXPECT_EQ(p().groups.first()->accounts.first()->contacts.first()->display_name, "P2P");
}

TEST_F(PhoneTest, StoreGroupsLinesAndAccounts) {
  config().syscfg = syscfg_type::store;
  set("SIP_GROUP_NUM", "2");
  set("SIP_LINE0_GROUP", "0");
  set("SIP_LINE1_GROUP", "0");  // index 2 defaults to group 2, which ends the lines
  set("SIP_REGISTRAR", "10.0.0.5");
  set("DTMF_PAYLOAD_TYPE", "90");
  set("SIP_CONTACT0_GROUP", "0");
  set("SIP_CONTACT0_DIAL_DIGITS_3", "300");
  set("SIP_CONTACT0_LOGIN", "");
  set("SIP_CONTACT0_SUBSCRIBE_EXPIRED", "0");
  set("SIP_CONTACT1_GROUP", "0");
  set("SIP_CONTACT1_DISABLE", "1");
  set("SIP_CONTACT1_DIAL_DIGITS", "400");
  set("SIP_CONTACT2_GROUP", "1");
  set("SIP_CONTACT2_DIAL_DIGITS", "500");
  set("SIP_CONTACT3_GROUP", "7");
  set("SIP_CONTACT3_DIAL_DIGITS", "600");
  option_record record;
  record.trunk_gw = "10.9.9.9";
  ASSERT_EQ(p().set_config_from_syscfg(record), 0);

  EXPECT_EQ(config().dtmf_pt, 96);
  ASSERT_EQ(p().groups.count(), 1);  // group 1 has no line and is discarded
  const group& g = *p().groups.first();
  std::vector<int> numbers;
  for (const auto& l : g.lines) numbers.push_back(l->number_1based);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2}));
  EXPECT_EQ(g.lines.first()->voxd_address, platform::system_path("/tmp/voxd0"));
  ASSERT_EQ(g.accounts.count(), 1);
  const alias& a = *g.accounts.first();
  EXPECT_EQ(a.id, 0);
  ASSERT_EQ(a.contacts.count(), 1);
  EXPECT_EQ(a.contacts.first()->id, 2);
  EXPECT_EQ(a.contacts.first()->login, "");
  EXPECT_EQ(a.subscription_expires, 3600);
  EXPECT_EQ(a.server, "10.0.0.5");
  EXPECT_EQ(a.domain, "10.0.0.5");
  ASSERT_EQ(a.trunk_gws.size(), 1u);  // --trunk-gw applies to store accounts too
  EXPECT_FALSE(a.admits("10.9.9.99:5060"));
}

TEST_F(PhoneTest, StoreWithoutGroupNumberFails) {
  config().syscfg = syscfg_type::store;
  EXPECT_EQ(p().set_config_from_syscfg(), -1);
  set("SIP_GROUP_NUM", "two");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p().set_config_from_syscfg(), -1) << "not a number is not set";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SIP_GROUP_NUM \"two\" is not a number: no group is made\n");
}

// Each number key that holds no number is named in one line, and its default is used.
TEST_F(PhoneTest, StoreNumbersThatAreNoNumbersAreNamedAndFallBack) {
  config().syscfg = syscfg_type::store;
  set("SIP_GROUP_NUM", "1");
  set("SIP_REGISTRAR", "10.0.0.5");
  set("DTMF_PAYLOAD_TYPE", "abc");
  set("SIP_LOCAL_PORT", "0");
  set("SIP_CONTACT0_GROUP", "0");
  set("SIP_CONTACT0_DIAL_DIGITS", "100");
  set("SIP_CONTACT0_EXPIRED", "soon");
  set("SIP_CONTACT0_CALL_WAIT", "no");
  set("SIP_CONTACT1_GROUP", "first");
  set("SIP_CONTACT1_DIAL_DIGITS", "200");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(p().set_config_from_syscfg(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "DTMF_PAYLOAD_TYPE \"abc\" is not a number: using 101\n"
            "SIP_LOCAL_PORT \"0\" is not a port (1 to 65535): using 5060\n"
            "SIP_CONTACT0_EXPIRED \"soon\" is not a number: using 300\n"
            "SIP_CONTACT0_CALL_WAIT \"no\" is not a number: using 1\n"
            "SIP_CONTACT1_GROUP \"first\" is not a number: the account is left out\n");
  EXPECT_EQ(config().dtmf_pt, 101);
  EXPECT_EQ(p().local_port, 5060);
  const group& g = *p().groups.first();
  ASSERT_EQ(g.accounts.count(), 1);
  EXPECT_EQ(g.accounts.first()->expires, 300);
  EXPECT_EQ(g.accounts.first()->call_waiting, 1);
}

TEST_F(PhoneTest, StoreGroupsInDescendingOrder) {
  config().syscfg = syscfg_type::store;
  set("SIP_GROUP_NUM", "2");
  set("SIP_PROXY", "10.0.0.5:5070");
  set("SIP_CONTACT0_GROUP", "0");
  set("SIP_CONTACT0_DIAL_DIGITS", "100");
  set("SIP_CONTACT1_GROUP", "1");
  set("SIP_CONTACT1_DIAL_DIGITS", "200");
  set("SIP_CONTACT1_SERVER", "10.0.0.6");
  ASSERT_EQ(p().set_config_from_syscfg(), 0);
  const auto groups = group_list();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]->accounts.first()->id, 1);
  EXPECT_EQ(groups[0]->accounts.first()->proxy, "10.0.0.6");
  EXPECT_EQ(groups[1]->accounts.first()->server, "10.0.0.5:5070");  // the phone's, from the proxy
  EXPECT_EQ(groups[1]->accounts.first()->domain, "10.0.0.5");
}

// A REGISTER transaction of the stack, owned by the stack as in the running program.
osip_transaction_t* register_transaction(phone& p) {
  const std::string text =
      "REGISTER sip:10.0.0.5 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\r\n"
      "From: <sip:100@10.0.0.5>;tag=1\r\nTo: <sip:100@10.0.0.5>\r\n"
      "Call-ID: 7@10.0.0.2\r\nCSeq: 2 REGISTER\r\nContent-Length: 0\r\n\r\n";
  osip_message_t* message = nullptr;
  osip_message_init(&message);
  osip_message_parse(message, text.data(), text.size());
  osip_transaction_t* t = nullptr;
  osip_transaction_init(&t, NICT, p.stack.get(), message);
  osip_message_free(message);
  return t;
}

TEST_F(PhoneTest, FindsAccountsAndFreesFinishedTransactionsOnce) {
  socket_file voxd0(platform::system_path("/tmp/voxd0"));
  socket_file ui0(platform::system_path("/tmp/.zelui0"));
  option_record record;
  record.server = "10.0.0.5";
  record.dial_digits[0] = "100";
  record.dial_digits[1] = "101";
  ASSERT_EQ(p().init(), 0);
  ASSERT_EQ(p().set_config(record), 0);
  alias& a = *p().groups.first()->accounts.first();
  contact& second = *a.get_contact_by_id(1);

  osip_transaction_t* t = register_transaction(p());
  osip_transaction_t* other = register_transaction(p());
  ASSERT_TRUE(t && other);
  second.register_transaction = t;
  a.subscribe_transaction = other;
  EXPECT_EQ(p().search_alias_by_transaction(t), &a);
  EXPECT_EQ(p().search_alias_by_transaction(other), nullptr);
  EXPECT_EQ(p().search_alias_by_sub_trans(other), &a);

  p().queue_finished(t);
  p().queue_finished(t);  // ended twice: still freed once
  p().queue_finished(other);
  EXPECT_EQ(p().finished.size(), 2u);
  p().trans_remove();  // oldest first, one per turn
  EXPECT_EQ(second.register_transaction, nullptr);
  EXPECT_EQ(a.subscribe_transaction, other);
  p().trans_remove();
  EXPECT_EQ(a.subscribe_transaction, nullptr);
  EXPECT_TRUE(p().finished.empty());
  EXPECT_EQ(p().trans_remove(), 0);
}

TEST_F(PhoneTest, CallIdNumberMadeOnFirstUseAndKept) {
  group g(p());
  alias a(g);
  contact c(a);
  const std::string first = c.call_id_number();
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(c.call_id_number(), first);
}

TEST_F(PhoneTest, AccountMatchers) {
  group g(p());
  auto made = std::make_unique<alias>(g);
  alias& a = *made;
  g.accounts.push_back(std::move(made));
  auto number = std::make_unique<contact>(a);
  number->dial_digits = "100";
  number->gw_prefix = "9";
  a.contacts.push_back(std::move(number));
  auto blank = std::make_unique<contact>(a);
  blank->dial_digits = "101";
  blank->gw_prefix = "";
  a.contacts.push_back(std::move(blank));

  EXPECT_EQ(g.search_by_alias("100"), &a);
  EXPECT_EQ(g.search_by_alias("10"), nullptr);
  EXPECT_EQ(g.gw_prefix_match("9555", false), &a);
  EXPECT_EQ(g.gw_prefix_match("555", false), nullptr);  // an empty prefix selects nothing
  a.call_waiting = 0;                                   // and the group has no idle line
  EXPECT_EQ(g.gw_prefix_match("9555", true), nullptr);
  EXPECT_EQ(g.gw_prefix_match("9555", false), &a);
  EXPECT_FALSE(a.forwards("100"));
  a.forward_type = 1;
  a.forward_number = "200";
  EXPECT_TRUE(a.forwards("100"));
}

TEST_F(PhoneTest, AccountTimersAreNeverDoubledAndUnregisterWaitsForEveryNumber) {
  group g(p());
  alias a(g);
  for (int id : {0, 1}) {
    auto number = std::make_unique<contact>(a);
    number->id = id;
    a.contacts.push_back(std::move(number));
  }
  ktimer& timers = the_app->timers;
  restart_register_timer(a, std::chrono::milliseconds(5000));
  restart_register_timer(a, std::chrono::milliseconds(0));
  restart_subscriber_timer(a, std::chrono::milliseconds(5000));
  EXPECT_EQ(timers.size(), 2u);
  stop_subscriber_timer(a);
  stop_register_timer(a);
  EXPECT_EQ(timers.size(), 0u);

  a.unregister(timers);
  EXPECT_EQ(a.state, alias_state::deregistering);
  EXPECT_EQ(a.current_expires, 0);
  EXPECT_EQ(timers.size(), 1u);
  EXPECT_FALSE(a.unregister_answered(*a.get_contact_by_id(0)));
  EXPECT_TRUE(a.unregister_answered(*a.get_contact_by_id(1)));
  timers.clear();
}

}  // namespace
}  // namespace sipua
