#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/store.h"
#include "platform/unique_fd.h"
#include "portd/group/group_cli.h"
#include "portd/group/group_svr.h"
#include "portd/group/uimsg.h"
#include "tests/unit/portd/dsp/dsp_fixture.h"

namespace portd::testing {
namespace {

int parse(std::string_view datagram, uimsg& message) {
  uimsg_conn conn;
  std::memcpy(conn.buffer.data(), datagram.data(), std::min(datagram.size(), conn.buffer.size()));
  conn.left = std::min(datagram.size(), conn.buffer.size());
  return receive_and_parse_uimsg(conn, message);
}

TEST(GroupMessage, WriterFramesTypeAttributesAndEnd) {
  EXPECT_EQ(pack_event("KeepAlive", "num: 555\nstate: 1\n"),
            "KeepAlive KeepAlive ui/1.0\nnum: 555\nstate: 1\n\n\n");
  EXPECT_EQ(pack_event("Discovery", "num: 555\nstate: 0"),
            "Discovery Discovery ui/1.0\nnum: 555\nstate: 0\n\n");
}

TEST(GroupMessage, ReaderTakesOneDatagramAsOneMessage) {
  std::string seventeen = "KeepAlive x ui/1.0\n";
  for (int i = 0; i < 17; ++i) seventeen += "a" + std::to_string(i) + ": v\n";
  const struct {
    std::string datagram;
    int result;
    std::string type, name, value, body;  // of the first attribute
  } cases[] = {
      {"KeepAlive KeepAlive ui/1.0\r\nnum: 555\r\n\r\n", 1, "KeepAlive", "num", "555", ""},
      {"\nnum: 1\n\n", 0, "", "", "", ""},
      {"Discovery Discovery ui/1.0\naction:Ack\n\n", 1, "Discovery", "action", "ck", ""},
      {"KeepAlive KeepAlive ui/1.0\nnum 555\n\n", -1, "", "", "", ""},  // no ':' and no blank
      {"X y ui/1.0\nContent-Length: 5\n\nhello", 1, "X", "Content-Length", "5", "hello"},
      {"X y ui/1.0\nContent-Length: 0\n\nhello", 1, "X", "Content-Length", "0", ""},
      // A body longer than the datagram is never read from what follows it.
      {"X y ui/1.0\nContent-Length: 100000\n\nhi", -1, "", "", "", ""},
      {"KeepAlive k ui/1.0\nnum: 5", 1, "KeepAlive", "num", "5", ""},  // ends with its bytes
      {seventeen, 1, "KeepAlive", "a0", "v", ""},
  };
  for (const auto& c : cases) {
    uimsg message;
    EXPECT_EQ(parse(c.datagram, message), c.result) << c.datagram;
    if (c.result != 1) continue;
    EXPECT_EQ(message.type, c.type) << c.datagram;
    EXPECT_EQ(message.attrs[0].name, c.name) << c.datagram;
    EXPECT_EQ(message.attrs[0].value, c.value) << c.datagram;
    EXPECT_EQ(message.body.value_or(""), c.body) << c.datagram;
  }
  uimsg message;
  parse(seventeen, message);
  EXPECT_EQ(message.attrs[15].name, "a15");
}

// A GSM line that records the forwarding asked of it.
struct line_probe : group_line {
  int id = 0;
  int state = 0;
  bool ready = true;
  std::vector<std::string> forwards;  // "REG number" or "UNREG number"
  int line_id() const override { return id; }
  int use_state() const override { return state; }
  bool module_ready() const override { return ready; }
  int forward_reason() const override { return 0; }
  void set_call_forward(int, int mode, std::string_view number) override {
    forwards.push_back((mode == forward_register ? "REG " : "UNREG ") + std::string(number));
  }
};

uimsg message_of(std::string_view datagram) {
  uimsg message;
  EXPECT_EQ(parse(datagram, message), 1) << datagram;
  return message;
}

class GroupClient : public DspTest {};

TEST_F(GroupClient, BusyLineForwardsToTheServerNumberAndTakesItBack) {
  line_probe line;
  line.id = 20;  // a port of its own
  set("L21_GROUP_MODE", "CLI");
  set("L21_GSM_NUMBER", "5550001");
  set("L21_GROUP_SVR", "127.0.0.1");
  auto client = cli_create(line);
  ASSERT_NE(client, nullptr);
  cli_handle_msg(*client, message_of("KeepAlive K ui/1.0\naction: Ack\nsvrnum: 5559999\n\n"));
  line.state = 1;
  keepAlive(client.get());
  line.state = 0;
  keepAlive(client.get());
  keepAlive(client.get());
  EXPECT_EQ(line.forwards, (std::vector<std::string>{"REG 5559999", "UNREG 5559999"}));

  // A number that could not be a number never reaches the module; the known one stays.
  cli_handle_msg(*client, message_of("KeepAlive K ui/1.0\nsvrnum: 1;+CFUN=0\n\n"));
  line.state = 1;
  keepAlive(client.get());
  EXPECT_EQ(line.forwards.back(), "REG 5559999");
  // An answer without a number forgets it: the line then keeps its forwarding.
  cli_handle_msg(*client, message_of("KeepAlive K ui/1.0\naction: Ack\n\n"));
  line.state = 0;
  keepAlive(client.get());
  EXPECT_EQ(line.forwards.size(), 3u);
}

TEST_F(GroupClient, NoClientWithoutNumberOrMode) {
  line_probe line;
  line.id = 21;
  set("L22_GROUP_MODE", "CLI");
  EXPECT_EQ(cli_create(line), nullptr);
  set("L22_GSM_NUMBER", "555");
  set("L22_GROUP_MODE", "SVR");
  EXPECT_EQ(cli_create(line), nullptr);
}

// A server whose answers go to a socket of the test.
class GroupServer : public DspTest {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    server.line = &line;
    member.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(member.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof server.peer;
    ::getsockname(member.get(), reinterpret_cast<sockaddr*>(&server.peer), &length);
    server.conn.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  }
  void report(std::string_view type, std::string_view number, int state) {
    const std::string datagram =
        pack_event(type, "num: " + std::string(number) + "\nstate: " + std::to_string(state));
    svr_handle_msg(server, message_of(datagram), datagram);
  }
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    char buffer[600];
    for (ssize_t n; (n = ::recv(member.get(), buffer, sizeof buffer, 0)) > 0;)
      out.emplace_back(buffer, static_cast<std::size_t>(n));
    return out;
  }

  line_probe line;
  group_svr server;
  platform::unique_fd member;
};

TEST_F(GroupServer, ForwardsToOneFreeMemberInTurn) {
  report("Discovery", "111", 0);
  report("KeepAlive", "222", 0);
  EXPECT_EQ(line.forwards, std::vector<std::string>{"REG 111"});
  report("KeepAlive", "111", 1);
  EXPECT_EQ(line.forwards, (std::vector<std::string>{"REG 111", "UNREG 111", "REG 222"}));
  // Without an own number the server answers the discovery only.
  EXPECT_EQ(answers(), std::vector<std::string>{"Discovery Discovery ui/1.0\naction:Ack\n\n"});
  server.own_number = "999";
  report("KeepAlive", "111", 1);
  EXPECT_EQ(answers(),
            std::vector<std::string>{"KeepAlive KeepAlive ui/1.0\naction: Ack\nsvrnum: 999\n\n"});
}

TEST_F(GroupServer, SilentMemberIsDroppedAndTheForwardingMoves) {
  report("KeepAlive", "111", 0);
  report("KeepAlive", "222", 0);
  advance(std::chrono::seconds(40));
  report("KeepAlive", "222", 0);  // 111 falls silent
  advance(std::chrono::seconds(30));
  EXPECT_EQ(line.forwards, (std::vector<std::string>{"REG 111", "UNREG 111", "REG 222"}));
  EXPECT_EQ(server.members.size(), 1u);
}

TEST_F(GroupServer, ReportsThatAreNoNumberAreIgnored) {
  report("KeepAlive", "1;+CFUN=0", 0);
  report("KeepAlive", "", 0);
  EXPECT_TRUE(server.members.empty());
  EXPECT_TRUE(line.forwards.empty());
  line.ready = false;  // a module that cannot take commands yet: no forwarding
  report("KeepAlive", "333", 0);
  EXPECT_TRUE(line.forwards.empty());
  line.ready = true;
  report("KeepAlive", "333", 0);
  EXPECT_EQ(line.forwards, std::vector<std::string>{"REG 333"});
}

// Members written as "NUMBER flag...": busy, cf (this server forwards to it), partner_cf,
// owner_cf.
void add_members(group_svr& server, member_list& list, bool of_partner, std::string_view text) {
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) {
    if (word == "busy") {
      list.back()->state = 1;
    } else if (word == "cf") {
      list.back()->cf = true;
    } else if (word == "partner_cf") {
      list.back()->partner_cf = true;
    } else if (word == "owner_cf") {
      list.back()->owner_cf = true;
    } else {
      list.push_back(std::make_unique<group_member>());
      list.back()->server = &server;
      list.back()->of_partner = of_partner;
      list.back()->number = word;
    }
  }
}

std::string numbers(const member_list& list) {
  std::string out;
  for (const auto& m : list) out += (out.empty() ? "" : " ") + m->number;
  return out;
}

TEST_F(GroupServer, IdleMemberIsChosenOwnFirstAndInTurn) {
  const struct {
    const char *own, *theirs;  // theirs null: no partner
    const char* chosen;        // "" for none
    const char* erased;        // the forwarding taken back, "" for none
    const char *own_after, *theirs_after;
  } cases[] = {
      // The forwarding is already with a free own member.
      {"A cf B", nullptr, "", "", "A B", ""},
      // The first free own member, moved to the tail.
      {"A busy B C", nullptr, "B", "", "A C B", ""},
      {"A", nullptr, "A", "", "A", ""},
      {"A busy", nullptr, "", "", "A", ""},
      // One the partner serves only when no other is free.
      {"A partner_cf B", nullptr, "B", "", "A B", ""},
      {"A partner_cf", nullptr, "A", "", "A", ""},
      {"A partner_cf", "X", "X", "", "A", "X"},
      {"A partner_cf", "X owner_cf", "A", "", "A", "X"},
      {"", "X owner_cf Y owner_cf", "Y", "", "", "X Y"},
      {"", "X Y Z busy", "X", "", "", "Y Z X"},
      // A free partner member that has this server's forwarding keeps it, unless an own member
      // is free.
      {"A busy", "X cf", "", "", "A", "X"},
      {"B", "X cf", "B", "UNREG X", "B", "X"},
      {"A partner_cf", "X cf", "A", "UNREG X", "A", "X"},
  };
  for (const auto& c : cases) {
    group_svr server;
    server.line = &line;
    add_members(server, server.members, false, c.own);
    if (c.theirs) {
      server.partner = std::make_unique<group_partner>();
      server.partner->server = &server;
      add_members(server, server.partner->members, true, c.theirs);
    }
    line.forwards.clear();
    const group_member* chosen = get_idle_cli(server);
    const std::string context = std::string(c.own) + " / " + (c.theirs ? c.theirs : "-");
    EXPECT_EQ(chosen ? chosen->number : "", c.chosen) << context;
    EXPECT_EQ(line.forwards,
              c.erased[0] ? std::vector<std::string>{c.erased} : std::vector<std::string>{})
        << context;
    EXPECT_EQ(numbers(server.members), c.own_after) << context;
    if (c.theirs) {
      EXPECT_EQ(numbers(server.partner->members), c.theirs_after) << context;
    }
  }
}

TEST_F(GroupServer, OwnFreeMemberReleasesAPartnerMember) {
  server.partner = std::make_unique<group_partner>();
  server.partner->server = &server;
  const std::string relayed = pack_event("KeepAlive", "num: 777\nstate: 0\n");
  partner_handle_msg(*server.partner, message_of(relayed));
  EXPECT_EQ(line.forwards, std::vector<std::string>{"REG 777"});
  report("KeepAlive", "111", 0);
  EXPECT_EQ(line.forwards, (std::vector<std::string>{"REG 777", "UNREG 777", "REG 111"}));
}

}  // namespace
}  // namespace portd::testing
