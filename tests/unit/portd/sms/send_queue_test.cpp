#include "portd/sms/send_queue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "portd/sms/smsudps.h"
#include "tests/unit/portd/sms/sms_fixture.h"

namespace portd {
namespace {

using namespace std::chrono_literals;

class SendQueue : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    client = sms_cli::create(port, 0, "127.0.0.1", server.port(), "dev", "pw", coding_7bit);
    ASSERT_TRUE(client);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(client->fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
    client_port = ntohs(local.sin_port);
    server.drain();
  }
  std::vector<std::string> ask(std::string_view command) {
    server.send(client_port, command);
    client->receive();
    return server.drain();
  }
  void unlock(int id, std::string_view text) {
    ASSERT_EQ(ask("MSG " + std::to_string(id) + " 0 " + std::string(text)),
              std::vector<std::string>{"PASSWORD " + std::to_string(id) + "\n"});
    ASSERT_EQ(ask("PASSWORD " + std::to_string(id) + " pw"),
              std::vector<std::string>{"SEND " + std::to_string(id) + "\n"});
  }
  // The decoded destination and text of a submitted PDU, as a DELIVER would carry them.
  static std::string destination(const bytes& pdu) {
    return pdu_unpack_address(pdu[4], std::span(pdu).subspan(5, (pdu[3] + 1) / 2), pdu[3]);
  }
  using strings = std::vector<std::string>;

  testing::fake_gsm_port port;
  testing::udp_peer server;
  std::unique_ptr<sms_cli> client;
  std::uint16_t client_port = 0;
};

TEST_F(SendQueue, SendsToEachNumberOnceAndReportsEach) {
  EXPECT_EQ(ask("MSG 7 0 hello"), strings{"PASSWORD 7\n"});
  EXPECT_EQ(ask("SEND 7 1 +491"), strings{"ERROR 7 SENDID\n"});  // before the password
  EXPECT_EQ(ask("PASSWORD 7 p"), strings{"ERROR 7 PASSWORD\n"});
  EXPECT_EQ(ask("PASSWORD 7 pww"), strings{"ERROR 7 PASSWORD\n"});
  EXPECT_EQ(ask("PASSWORD 7 pw\r\n"), strings{"SEND 7\n"});
  EXPECT_EQ(ask("MSG 7 0 hello"), strings{"SEND 7\n"});

  // Telephone id 0 is a telephone id like any other.
  EXPECT_EQ(ask("SEND 7 0 +4912345\n"), strings{"WAIT 7 0 \n"});
  ASSERT_EQ(port.pdus.size(), 1u);
  EXPECT_EQ(to_hex(port.pdus[0].pdu),
            "0011000791942143F5000000"
            "05E8329BFD06");
  // The same datagram again sends no second SMS.
  EXPECT_EQ(ask("SEND 7 0 +4912345\n"), strings{"WAIT 7 0 \n"});
  EXPECT_EQ(ask("MSG 7 0 hello"), strings{"WAIT 7 0 \n"});
  EXPECT_EQ(port.pdus.size(), 1u);
  port.complete(0);
  EXPECT_EQ(server.drain(), strings{"OK 7 0 \n"});
  EXPECT_EQ(ask("SEND 7 0 +4912345"), strings{"OK 7 0 \n"});

  // The next number; a module refusal is reported, and the failed entry is reused.
  EXPECT_EQ(ask("SEND 7 1 5550001"), strings{"WAIT 7 1 \n"});
  port.complete(38);
  EXPECT_EQ(server.drain(), strings{"ERROR 7 1 errorstatus:38\n"});
  EXPECT_EQ(ask("SEND 7 1 5550001"), strings{"ERROR 7 1 \n"});
  EXPECT_EQ(ask("SEND 7 2 5550002"), strings{"WAIT 7 2 \n"});
  port.complete(0);
  EXPECT_EQ(server.drain(), strings{"OK 7 2 \n"});
  EXPECT_EQ(ask("SEND 7 0 x"), strings{"OK 7 0\n"});  // an earlier one, without the blank
  EXPECT_EQ(destination(port.pdus[2].pdu), "5550002");
  EXPECT_EQ(port.pdus.size(), 3u);

  // A destination that is no number fails at once and nothing goes to the module.
  EXPECT_EQ(ask("SEND 7 3 555;ATD1"), strings{"ERROR 7 3 errorstatus:304\n"});
  EXPECT_EQ(ask("SEND 7 4 " + std::string(21, '1')), strings{"ERROR 7 4 errorstatus:304\n"});
  EXPECT_EQ(port.pdus.size(), 3u);

  EXPECT_EQ(ask("DONE 7"), strings{"DONE 7\n"});
  EXPECT_EQ(ask("DONE 7"), strings{});
  EXPECT_EQ(client->sends.size(), 0u);
}

TEST_F(SendQueue, SplitsLongTextsIntoParts) {
  const struct {
    std::string text;
    int pdus;
    int coding;
  } cases[] = {
      {std::string(160, 'a'), 1, coding_7bit},
      {std::string(161, 'a'), 2, coding_7bit},
      {std::string(70, 'a') + "\xC3\xA9", 2, coding_ucs2},  // 71 characters
      {[] {
         std::string s;
         for (int i = 0; i < 70; ++i) s += "\xC3\xA9";
         return s;
       }(),
       1, coding_ucs2},
      {"[brackets]", 1, coding_ucs2},  // not in the 7-bit alphabet
  };
  int id = 100;
  for (const auto& c : cases) {
    const auto coded = code_message(c.text, coding_7bit);
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->coding, c.coding) << c.text;
    unlock(id, c.text);
    const std::size_t before = port.pdus.size();
    EXPECT_EQ(ask("SEND " + std::to_string(id) + " 1 123"),
              strings{"WAIT " + std::to_string(id) + " 1 \n"});
    for (int p = 1; p < c.pdus; ++p) {
      port.complete(0);
      EXPECT_EQ(server.drain(), strings{}) << "no reply before the last part";
    }
    port.complete(0);
    EXPECT_EQ(server.drain(), strings{"OK " + std::to_string(id) + " 1 \n"});
    EXPECT_EQ(port.pdus.size() - before, static_cast<std::size_t>(c.pdus)) << c.text;
    ++id;
  }
  // The client's own coding other than 4 sends every text as UCS2; bad UTF-8 is refused.
  EXPECT_EQ(code_message("plain", 2)->coding, coding_ucs2);
  EXPECT_EQ(ask("MSG 200 0 bad\xC3"), strings{"ERROR 200 BadText\n"});
}

TEST_F(SendQueue, OneMessageAtATimeWithTheModule) {
  unlock(1, "first");
  unlock(2, "second");
  EXPECT_EQ(ask("SEND 1 10 111"), strings{"WAIT 1 10 \n"});
  EXPECT_EQ(ask("SEND 2 20 222"), strings{"WAIT 2 20 \n"});
  EXPECT_EQ(port.pdus.size(), 1u);
  port.complete(0);
  EXPECT_EQ(server.drain(), strings{"OK 1 10 \n"});
  ASSERT_EQ(port.pdus.size(), 2u);
  EXPECT_EQ(destination(port.pdus[1].pdu), "222");
  // A message dropped while with the module: no reply, and the queue moves on.
  unlock(3, "third");
  EXPECT_EQ(ask("SEND 3 30 333"), strings{"WAIT 3 30 \n"});
  EXPECT_EQ(ask("DONE 2"), strings{"DONE 2\n"});
  port.complete(0);
  EXPECT_EQ(server.drain(), strings{});
  ASSERT_EQ(port.pdus.size(), 3u);
  port.complete(0);
  EXPECT_EQ(server.drain(), strings{"OK 3 30 \n"});
  EXPECT_FALSE(client->sends.sending());
}

TEST_F(SendQueue, LimitsLifeAndLine) {
  port.line.in_use = true;
  EXPECT_EQ(ask("MSG 1 0 x"), strings{"ERROR 1 SIMInCalling\n"});
  port.line.in_use = false;
  for (int id = 1; id <= send_limit; ++id) ask("MSG " + std::to_string(id) + " 0 x");
  EXPECT_EQ(ask("MSG 99 0 x"), strings{"ERROR 99 too_many_sends_in_server\n"});
  ask("DONE 1");
  EXPECT_EQ(ask("MSG 99 0 x"), strings{"PASSWORD 99\n"});
  // A password restarts the life of the records up to its own; the others end at 90 s.
  advance(60s);
  ask("PASSWORD 3 pw");
  advance(31s);
  EXPECT_NE(client->sends.find(2), nullptr);
  EXPECT_NE(client->sends.find(3), nullptr);
  EXPECT_EQ(client->sends.find(4), nullptr);
  advance(60s);
  EXPECT_EQ(client->sends.size(), 0u);
}

TEST(TextModeBody, EscapesWhatWouldEndTheText) {
  EXPECT_EQ(text_mode_body("a\x1A"
                           "b\x1B"),
            (bytes{'a', 0xFF, 0xFF, 0xFA, 'b', 0xFF, 0xFF, 0xFB}));
  EXPECT_EQ(text_mode_body(std::string(2000, 'x')).size(), text_mode_max);
  // An escape that would not fit whole is left out.
  EXPECT_EQ(text_mode_body(std::string(text_mode_max - 1, 'x') + "\x1A").size(), text_mode_max - 1);
}

}  // namespace
}  // namespace portd
