// Transfer sessions driven through the real SIP stack: what the peers send arrives as datagrams
// on the phone's socket, what the phone sends is read from its queue, and the media gateway is a
// fake one. These are the sequences where a session outlives a transaction or a challenge.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../platform/temp_root.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/callback.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/runtime/ksock.h"
#include "sipua/transfer.h"
#include "sipua/transport.h"
#include "tests/unit/sipua/line/sip_message.h"
#include "tests/unit/sipua/voxdcli/fake_voxd.h"

namespace sipua::testing {
namespace {

using ::testing::HasSubstr;
namespace ls = line_state;

constexpr int peer_port = 5062;

// The peer's call that we answered: Call-ID abc, their tag f1, ours t1.
constexpr std::string_view invite_from_555 =
    "INVITE sip:100@127.0.0.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK7\r\n"
    "From: <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:100@127.0.0.1>\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
    "Contact: <sip:555@127.0.0.1:5062>\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view ok_from_us =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK7\r\n"
    "From: <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:100@127.0.0.1>;tag=t1\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
    "Contact: <sip:100@127.0.0.1:5060>\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view bye_from_555 =
    "BYE sip:100@127.0.0.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK99\r\n"
    "From: <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:100@127.0.0.1>;tag=t1\r\n"
    "Call-ID: abc@127.0.0.1\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";

// One header line of a message text, without its end; empty when absent.
std::string header_line(std::string_view text, std::string_view name) {
  const std::size_t at = text.find("\r\n" + std::string(name) + ":");
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + 2;
  return std::string(text.substr(start, text.find("\r\n", start) - start));
}

// The answer of a server to one of our requests, with a challenge when one is named.
std::string answer_to(std::string_view request, std::string_view status_line,
                      std::string_view challenge = {}) {
  std::string text = "SIP/2.0 " + std::string(status_line) + "\r\n";
  for (const char* name : {"Via", "From", "To", "Call-ID", "CSeq"})
    text += header_line(request, name) + "\r\n";
  if (!challenge.empty()) text += std::string(challenge) + "\r\n";
  return text + "Content-Length: 0\r\n\r\n";
}

class transfer_stack_test : public ::testing::Test {
 protected:
  transfer_stack_test() {
    saved_ = config();
    config().debug = false;
    select_line_tables(0);
    transport_spam_compile();
    // The line is made for a gateway and a port that are there.
    port_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    const auto port_address = platform::unix_address((root_.path() / "tmp/.zelui0").string());
    EXPECT_EQ(::bind(port_.get(), reinterpret_cast<const sockaddr*>(&*port_address),
                     sizeof(*port_address)),
              0);
    option_record record;
    record.server = "127.0.0.1";
    record.dial_digits[0] = "100";
    record.passwords[0] = "secret";
    phone& p = application_->phone;
    EXPECT_EQ(p.init(), 0);
    EXPECT_EQ(p.set_config(record), 0);
    EXPECT_EQ(p.set_addr(application_->resolver), 0);
    p.local_port = 0;
    EXPECT_EQ(p.create_socket(application_->sockets), 0);
    socklen_t length = sizeof address_;
    ::getsockname(p.sip_socket, reinterpret_cast<sockaddr*>(&address_), &length);
    sip_ = application_->sockets.find(p.sip_socket);
    the_line = p.groups.first()->lines.first();
    the_line->voxd_address = gateway_.path();
    EXPECT_EQ(line_connect_voxd_timer(the_line), 0);
    EXPECT_EQ(the_line->connect_ui(application_->sockets), 0);
    the_line->owner().accounts.first()->state = alias_state::registered;
    sender_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  }
  ~transfer_stack_test() override {
    application_.reset();
    config() = saved_;
  }

  phone& the_phone() { return application_->phone; }

  // A call that we answered, with sound: its dialog is that Call-ID, their tag f1, ours t1.
  std::unique_ptr<call> answered(std::string_view call_id = "abc@127.0.0.1") {
    std::unique_ptr<call> c = call_create(*the_line);
    const auto with_id = [&](std::string_view text) {
      std::string changed(text);
      changed.replace(changed.find("abc@127.0.0.1"), 13, call_id);
      return parse(changed);
    };
    message_ptr request = with_id(invite_from_555);
    message_ptr answer = with_id(ok_from_us);
    osip_dialog_t* d = nullptr;
    EXPECT_EQ(osip_dialog_init_as_uas(&d, request.get(), answer.get()), 0);
    c->dialog.reset(d);
    c->account = the_line->owner().accounts.first();
    c->number = c->account->contacts.first();
    ++c->number->active_calls;
    EXPECT_EQ(the_phone().open_media(*c), 0);
    return c;
  }
  // The call with 555 as the line's call.
  void talking_to_555(int state) {
    the_line->active = answered();
    the_line->state = state;
  }

  // One loop turn: the transactions run and one finished transaction is freed.
  void turn() {
    osip_transaction_loop(*the_phone().stack);
    the_phone().trans_remove();
  }
  // What the phone sent since the last look, one message per text.
  std::vector<std::string> sent() {
    turn();
    std::vector<std::string> texts;
    for (const auto& item : sip_->send_queue)
      texts.emplace_back(item.data.begin(), item.data.end());
    sip_->send_queue.clear();
    return texts;
  }
  static const std::string* first_of(const std::vector<std::string>& texts,
                                     std::string_view start) {
    for (const auto& t : texts)
      if (t.starts_with(start)) return &t;
    return nullptr;
  }
  // A datagram from a peer, the whole way a received one goes.
  void deliver(std::string_view text) {
    ASSERT_EQ(::sendto(sender_.get(), text.data(), text.size(), 0,
                       reinterpret_cast<const sockaddr*>(&address_), sizeof address_),
              static_cast<ssize_t>(text.size()));
    ASSERT_EQ(transport_recv(*sip_), 0);
    turn();
  }

  platform::testing::temp_root root_;
  settings saved_;
  fake_voxd gateway_{(root_.path() / "tmp/voxd0").string()};
  std::unique_ptr<app> application_ = std::make_unique<app>();
  line* the_line = nullptr;
  ksock* sip_ = nullptr;
  sockaddr_in address_{};
  platform::unique_fd port_, sender_;
};

// 555 asks us to call 600, who never answers. The INVITE's transaction ends and is freed; the
// transfer has failed, 555 hears so, and its call sounds again. When 555 then hangs up, the
// freed transaction is not touched.
TEST_F(transfer_stack_test, TargetThatNeverAnswersFailsTheTransfer) {
  talking_to_555(ls::held);
  call* first = the_line->active.get();
  ASSERT_EQ(the_phone().transfer_invite(*the_line, "sip:600@127.0.0.1"), 0);
  ASSERT_EQ(the_line->transfers.count(), 1);
  ct_session& s = *the_line->transfers.first();
  ASSERT_NE(first_of(sent(), "INVITE sip:600@"), nullptr);
  EXPECT_EQ(gateway_.last_enable, static_cast<int>(channel_enable::stop));

  osip_transaction_t* invite = s.second->invite_transaction;
  kill_transaction(0, invite);  // what the stack does when timer B runs out
  const std::vector<std::string> told = sent();
  EXPECT_EQ(s.state, ct_state::finished);
  EXPECT_FALSE(s.second);
  const std::string* notify = first_of(told, "NOTIFY sip:555@");
  EXPECT_TRUE(notify != nullptr && notify->find("SIP/2.0 480 Remote Busy") != std::string::npos);
  EXPECT_EQ(gateway_.last_enable, static_cast<int>(channel_enable::start));
  EXPECT_EQ(the_line->active.get(), first);

  deliver(bye_from_555);
  EXPECT_NE(first_of(sent(), "SIP/2.0 200 OK"), nullptr);
  EXPECT_FALSE(the_line->active);
  EXPECT_EQ(the_line->state, ls::call_end);
}

// A REFER of ours that the server challenges is sent once more with credentials; what it then
// answers decides. A second challenge, or a refusal, fails the transfer as any refusal does:
// the call comes back and rings the user, and a consultation call is ended.
TEST_F(transfer_stack_test, ChallengedReferIsAnsweredOnceThenDecides) {
  constexpr std::string_view proxy_challenge =
      "Proxy-Authenticate: Digest realm=\"gw\", nonce=\"n1\"";
  constexpr std::string_view www_challenge = "WWW-Authenticate: Digest realm=\"gw\", nonce=\"n2\"";
  const struct {
    std::string_view challenge, then, then_challenge;
    bool attended;
    int state;
  } cases[] = {
      {proxy_challenge, "202 Accepted", "", false, ct_state::waiting_notify},
      {www_challenge, "401 Unauthorized", www_challenge, true, ct_state::finished},
      {proxy_challenge, "486 Busy Here", "", false, ct_state::finished},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.challenge) + " then " + std::string(c.then));
    the_line->state = ls::idle;
    std::unique_ptr<call> held = answered();
    call* transferred = held.get();
    ASSERT_EQ(the_phone().refer(*held, "600", std::nullopt, std::nullopt), 0);
    ct_session& s = ct_session_start_refer(*the_line, std::move(held),
                                           c.attended ? answered("def@127.0.0.1") : nullptr);
    const std::vector<std::string> first = sent();
    const std::string* refer = first_of(first, "REFER ");
    ASSERT_NE(refer, nullptr);
    const bool proxy = c.challenge.starts_with("Proxy");
    deliver(answer_to(*refer, proxy ? "407 Proxy Authentication Required" : "401 Unauthorized",
                      c.challenge));
    const std::vector<std::string> second = sent();
    const std::string* again = first_of(second, "REFER ");
    ASSERT_NE(again, nullptr);
    EXPECT_THAT(*again, HasSubstr(proxy ? "Proxy-Authorization: Digest" : "Authorization: Digest"));
    EXPECT_THAT(*again, HasSubstr("Refer-To: <sip:600@"));
    EXPECT_EQ(s.state, ct_state::waiting_refer_response);

    deliver(answer_to(*again, c.then, c.then_challenge));
    const std::vector<std::string> after = sent();
    EXPECT_EQ(first_of(after, "REFER "), nullptr) << "one challenge is answered, not two";
    EXPECT_EQ(s.state, c.state);
    if (c.state == ct_state::finished) {
      EXPECT_EQ(the_line->active.get(), transferred);
      EXPECT_EQ(the_line->state, ls::ct_failed);
      const std::string* bye = first_of(after, "BYE ");
      EXPECT_EQ(bye != nullptr && bye->find("def@127.0.0.1") != std::string::npos, c.attended);
    }
    the_line->transfers.clear();
    the_line->active.reset();
    application_->timers.clear();
  }
}

// The user hangs up while the target that 555 asked for is still ringing: the target's INVITE
// is cancelled, and 555's call ends with the session, not before.
TEST_F(transfer_stack_test, HangingUpWhileTheTargetRingsCancelsIt) {
  talking_to_555(ls::held);
  ASSERT_EQ(the_phone().transfer_invite(*the_line, "sip:600@127.0.0.1"), 0);
  ct_session& s = *the_line->transfers.first();
  ASSERT_NE(first_of(sent(), "INVITE sip:600@"), nullptr);

  the_line->raise(line_event::lue_hook_off);
  const std::vector<std::string> now = sent();
  EXPECT_NE(first_of(now, "CANCEL sip:600@"), nullptr);
  EXPECT_EQ(first_of(now, "BYE "), nullptr);
  EXPECT_EQ(the_line->state, ls::idle);
  EXPECT_FALSE(the_line->active);
  EXPECT_EQ(s.state, ct_state::finished);

  ASSERT_TRUE(ktimer_armed<&ct_session_release_timer>(application_->timers, &s));
  ct_session_release_timer(&s);
  EXPECT_NE(first_of(sent(), "BYE sip:555@"), nullptr);
  EXPECT_TRUE(the_line->transfers.empty());
}

}  // namespace
}  // namespace sipua::testing
