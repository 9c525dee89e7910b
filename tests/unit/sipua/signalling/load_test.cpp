// A scanner's burst against the real receive path: what the phone keeps (server transactions,
// registrar records) stays bounded, and what it refuses it answers without keeping anything.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/contact.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/registrar.h"
#include "sipua/settings.h"
#include "sipua/transport.h"
#include "tests/unit/sipua/line/line_fixture.h"

namespace sipua::testing {
namespace {

// A UDP peer on a loopback address of its own, so the phone can tell it from its server.
class udp_peer {
 public:
  explicit udp_peer(const char* address) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    inet_aton(address, &bound.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&bound), sizeof bound), 0);
    socklen_t length = sizeof bound;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    port = ntohs(bound.sin_port);
    host = address;
  }
  void send(const std::string& text, int to_port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(to_port));
    inet_aton("127.0.0.1", &to.sin_addr);
    ::sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }
  std::vector<std::string> answers() const {
    std::vector<std::string> got;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_.get(), buffer, sizeof buffer, 0)) >= 0;)
      got.emplace_back(buffer, static_cast<std::size_t>(n));
    return got;
  }
  // A request as a scanner sends it: a new branch and Call-ID each time.
  std::string request(std::string_view method, std::string_view to_user, std::string_view branch,
                      std::string_view from_user = "scan") const {
    const std::string via_host = host + ":" + std::to_string(port);
    return std::string(method) + " sip:" + std::string(to_user) +
           "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + via_host + ";branch=z9hG4bK" +
           std::string(branch) + "\r\nFrom: <sip:" + std::string(from_user) + "@" + host +
           ">;tag=s1\r\nTo: <sip:" + std::string(to_user) +
           "@127.0.0.1>\r\nCall-ID: " + std::string(branch) + "@" + host + "\r\nCSeq: 1 " +
           std::string(method) + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  }

  std::string host;
  int port = 0;

 private:
  platform::unique_fd fd_;
};

class load_test : public line_test {
 protected:
  load_test() {
    EXPECT_EQ(p().init(), 0);
    group& g = *p().groups.first();
    auto account = std::make_unique<alias>(g);
    account->server = "127.0.0.1:" + std::to_string(server.port);
    auto number = std::make_unique<contact>(*account);
    number->dial_digits = "100";
    account->contacts.push_back(std::move(number));
    the_line->account = &g.accounts.push_back(std::move(account));
    p().local_port = 0;
    EXPECT_EQ(p().create_socket(a->sockets), 0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(p().sip_socket, reinterpret_cast<sockaddr*>(&bound), &length);
    sip_port = ntohs(bound.sin_port);
  }
  phone& p() { return a->phone; }

  // Delivers one datagram and lets the loop take it, answer it and send the answer.
  void deliver(const udp_peer& from, const std::string& text) {
    from.send(text, sip_port);
    for (int turn = 0; turn < 3; ++turn) {
      a->sockets.run(0);
      osip_transaction_loop(*p().stack);
      p().trans_remove();
    }
  }
  int server_transactions() {
    return osip_list_size(&p().stack->osip_ist_transactions) +
           osip_list_size(&p().stack->osip_nist_transactions);
  }

  udp_peer server{"127.0.0.1"};
  udp_peer scanner{"127.0.0.2"};
  std::unique_ptr<app>& a = application_;
  int sip_port = 0;
};

std::string to_tag(const std::string& answer) {
  const auto to = answer.find("\r\nTo: ");
  const auto tag = answer.find("tag=", to);
  if (to == std::string::npos || tag == std::string::npos) return {};
  return answer.substr(tag, answer.find_first_of(";\r", tag) - tag);
}

TEST_F(load_test, ScannerBurstKeepsTransactionsAndRecordsBounded) {
  constexpr int burst = 4000;
  int answered = 0;
  for (int i = 0; i < burst; ++i) {
    const std::string n = std::to_string(i);
    const std::string_view method = i % 3 == 0 ? "OPTIONS" : i % 3 == 1 ? "INVITE" : "REGISTER";
    deliver(scanner, scanner.request(method, "9" + n, n, "u" + n));
    answered += static_cast<int>(scanner.answers().size());
    ASSERT_LE(server_transactions(), max_server_transactions) << "after request " << i;
    ASSERT_LE(p().clients.count(), cli_max) << "after request " << i;
  }
  EXPECT_EQ(answered, burst);  // every request had its answer, a refusal or a 503
}

TEST_F(load_test, RefusalsKeepNothingAndRepeatTheirAnswer) {
  const struct {
    std::string request;
    std::string_view status;
  } cases[] = {
      {scanner.request("OPTIONS", "555", "o1"), "SIP/2.0 404"},  // nobody of that number
      {scanner.request("OPTIONS", "100", "o2"), "SIP/2.0 200"},
      {scanner.request("INVITE", "555", "i1"), "SIP/2.0 404"},
  };
  for (const auto& c : cases) {
    deliver(scanner, c.request);
    const auto first = scanner.answers();
    deliver(scanner, c.request);  // the peer did not hear us and sends it again
    const auto again = scanner.answers();
    ASSERT_EQ(first.size(), 1u) << c.request;
    ASSERT_EQ(again.size(), 1u) << c.request;
    EXPECT_TRUE(first[0].starts_with(c.status)) << first[0];
    EXPECT_FALSE(to_tag(first[0]).empty()) << first[0];
    EXPECT_EQ(to_tag(first[0]), to_tag(again[0])) << c.request;
    EXPECT_EQ(server_transactions(), 0) << c.request;
  }
}

TEST_F(load_test, PastTheCapStrangersAreToldToComeBackButTheServerIsServed) {
  // Requests that the phone leaves unanswered keep their transactions for a while.
  for (int i = 0; i < max_server_transactions; ++i)
    deliver(scanner, scanner.request("SUBSCRIBE", "100", "s" + std::to_string(i)));
  scanner.answers();
  ASSERT_EQ(server_transactions(), max_server_transactions);

  deliver(scanner, scanner.request("REGISTER", "100", "r1", "700"));
  const auto refused = scanner.answers();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with("SIP/2.0 503")) << refused[0];
  EXPECT_NE(refused[0].find("Retry-After: 5\r\n"), std::string::npos) << refused[0];
  EXPECT_EQ(get_cli_addr(p(), "700"), nullptr);

  deliver(server, server.request("REGISTER", "100", "r2", "701"));
  const auto served = server.answers();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].starts_with("SIP/2.0 200")) << served[0];
}

}  // namespace
}  // namespace sipua::testing
