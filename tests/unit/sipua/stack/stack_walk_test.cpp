// A stateful random walk through the whole SIP stack: a real phone with one line and one
// account, its SIP socket on loopback, a peer that is its server and every far party, a media
// gateway that answers, and the port link. Each seed drives a sequence of steps: port texts,
// answers of every class to what the agent sent (challenges, repeats and losses included),
// requests of the far party inside its dialogs (BYE, CANCEL, re-INVITE, REFER, NOTIFY, INFO)
// and clock advances. After every step the peer checks what the agent sent against its bounds;
// at the end the telephone hangs up, the peer answers whatever is left, every timer runs out,
// and the line must be at rest with no call, session, transaction or timer of a call left.
//
// Time: the walk shifts the monotonic clock that the SIP library, the timer list and the
// repetition lists all read (shifted_clock.h) and runs one loop turn after each shift.
//
// A long run: STACK_WALK="FIRST_SEED SECONDS [STEPS]" walks seeds from FIRST_SEED on, STEPS
// steps each (300 by default), until SECONDS have passed, and prints every seed it finished.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../platform/temp_root.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/callback.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/settings.h"
#include "sipua/transfer.h"
#include "sipua/transport_crypt.h"
#include "tests/unit/sipua/stack/shifted_clock.h"
#include "tests/unit/sipua/stack/sip_peer.h"
#include "tests/unit/sipua/voxdcli/fake_voxd.h"

namespace sipua::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Faults known on this tree, each a switch that keeps the walk off its path so that the walk
// finds what is new. A switch goes once its fault is mended.
struct known_faults {};

constexpr std::string_view agent_number = "100";
constexpr std::string_view far_number = "555";
constexpr std::string_view target_number = "300";
constexpr int max_challenges = 5;  // answered per request; the sixth ends it
constexpr milliseconds register_retry_after_challenge = 4000ms;
constexpr milliseconds turn_step = 100ms;
constexpr milliseconds loop_pass = 1ms;
constexpr milliseconds turn_slack = 5 * loop_pass;
// The end runs 5 s a round: long enough for an INVITE that only rang to be given up (more
// than three minutes) and for its CANCEL to time out after that.
constexpr int finish_rounds = 50;

std::string sdp(bool hold = false) {
  return std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 ") +
         (hold ? "0.0.0.0" : "127.0.0.1") +
         "\r\nt=0 0\r\nm=audio 41000 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n"
         "a=rtpmap:8 PCMA/8000\r\n" +
         (hold ? "a=sendonly\r\n" : "");
}

// What the agent sent that awaits the peer's final answer.
struct open_request {
  sip_text message;
  std::string to_tag;  // the peer's tag for this request's answers
  bool provisional = false;
};

// A request that the agent sent, once per branch and method, for its retransmission bounds.
struct sent_record {
  std::chrono::steady_clock::time_point first, last;
  int sends = 0;
  bool provisional = false;  // the peer answered it provisionally
  bool answered = false;     // the peer gave a final answer
};

// A dialog between the agent and the peer, in the peer's terms.
struct peer_dialog {
  std::string call_id;
  std::string agent_party;  // the agent's From or To, with its tag
  std::string peer_party;   // ours, with our tag
  std::string agent_target;
  std::uint32_t cseq = 100;
  bool confirmed = false;
};

// A request of the peer's that awaits the agent's answer.
struct peer_request {
  std::string method, branch, call_id, from, to, request_uri, cseq_line;
  bool cancelled = false;
};

class stack_walk {
 public:
  stack_walk(std::uint32_t seed, known_faults known) : random_(seed), known_(known) {}
  ~stack_walk() {
    app_.reset();
    select_line_tables(0);
    config() = saved_;
  }

  // Runs the walk; an empty result is a walk without findings, otherwise what went wrong, the
  // step and the trace that led to it.
  std::string run(int steps);

  // A walk written by hand: start(), the steps, then end() for the finding.
  void start();
  void text(std::string_view port) { port_text(port); }
  // The oldest request of that method that awaits the peer: answered, or lost.
  void answer_oldest(std::string_view method, int status) {
    if (const open_request* r = oldest(method)) answer(*r, status);
  }
  void lose_oldest(std::string_view method) {
    if (const open_request* r = oldest(method)) {
      trace("lose " + r->message.method + " " + r->message.call_id);
      const std::string branch = r->message.branch;
      std::erase_if(open_, [&](const open_request& o) {
        return o.message.branch == branch && o.message.method == method;
      });
    }
  }
  void wait(milliseconds by) { advance(by); }
  // A new call from the far party.
  void far_call();
  // The far party of the oldest confirmed dialog asks us to transfer it to the target.
  void far_refer() {
    for (auto& [id, d] : dialogs_)
      if (d.confirmed) return refer(d);
  }
  void far_bye() {
    for (auto& [id, d] : dialogs_)
      if (d.confirmed) return send_request("BYE", d, "", "");
  }
  // A re-INVITE of the far party in its oldest call that was answered.
  void far_reinvite() {
    for (auto& [id, d] : dialogs_)
      if (d.confirmed) return send_request("INVITE", d, "Content-Type: application/sdp\r\n", sdp());
  }
  // The peer's last datagram again, as a far end repeats an answer that was not acknowledged.
  void repeat_last() {
    trace("repeat the last datagram");
    peer_.send(peer_.last_sent());
    turn();
  }
  // A datagram of the peer's own making.
  void send_raw(const std::string& text) {
    trace("raw datagram");
    peer_.send(text);
    turn();
  }
  // A 200 to an INVITE that the agent never sent, as a scanner would forge it.
  std::string forged_answer() {
    return "SIP/2.0 200 OK\r\n" + via() + "From: <" + agent_uri() + ">;tag=" + next_id("f") +
           "\r\nTo: <sip:" + std::string(far_number) + "@127.0.0.1>;tag=" + next_id("g") +
           "\r\nCall-ID: " + next_id("forged") +
           "@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: " + own_contact(far_number) +
           "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp().size()) +
           "\r\n\r\n" + sdp();
  }
  // How many the agent sent of a method: ACKs each time, other requests once per transaction.
  int sent(std::string_view method) const {
    int count = 0;
    if (method == "ACK")
      for (const auto& [id, acks] : acks_) count += acks;
    else
      for (const auto& [key, record] : sent_) count += key.ends_with(method) ? 1 : 0;
    return count;
  }
  std::string end();

 private:
  const open_request* oldest(std::string_view method) const {
    for (const auto& r : open_)
      if (r.message.method == method) return &r;
    return nullptr;
  }
  void set_up();
  void turn();
  void advance(milliseconds by);
  void observe();
  void check(const sip_text& m);
  void fail(const std::string& what);
  // Whether a request of that method that the peer never answered timed out, or will, after
  // that moment: its end restarts registration on paths of its own.
  bool ended_unanswered_since(std::string_view method,
                              std::chrono::steady_clock::time_point since) const {
    const osip_timer_values& t = osip_timer_value();
    const auto timeout = method == "INVITE" ? t.invite_timeout : t.non_invite_timeout;
    for (const auto& [key, record] : sent_)
      if (key.ends_with(method) && !record.answered && record.first + timeout + 1s >= since)
        return true;
    return false;
  }

  void step();
  void port_text(std::string_view text);
  void answer(open_request request, int status);
  void answer_some();
  void far_request();
  void refer(peer_dialog& d);
  void finish();
  void cancel_far_invites();
  bool cancel_far_invite(std::size_t from = 0);
  void check_rest();

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int percent) { return pick(100) < percent; }
  std::string next_id(std::string_view prefix) {
    return std::string(prefix) + std::to_string(++counter_);
  }
  std::string via() {
    return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_.port()) + ";branch=z9hG4bKw" +
           std::to_string(++counter_) + "\r\n";
  }
  std::string own_contact(std::string_view user) const {
    return "<sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(peer_.port()) + ">";
  }
  std::string agent_uri() const {
    return "sip:" + std::string(agent_number) + "@127.0.0.1:" + std::to_string(agent_port_);
  }
  void send_request(const std::string& method, peer_dialog& d, const std::string& headers,
                    const std::string& body);
  void trace(const std::string& what) {
    if (print_trace_)
      std::fprintf(
          stderr, "walk %d [%s%s]: %s\n", step_,
          line_ ? (std::string(line_state_name(line_->state)) + " " + std::to_string(line_->state))
                      .c_str()
                : "",
          line_ && line_->active ? ", a call" : "", what.c_str());
    trace_.push_back(what);
    if (trace_.size() > 60) trace_.pop_front();
  }

  frozen_monotonic_clock frozen_;
  std::mt19937 random_;
  known_faults known_;
  platform::testing::temp_root root_;
  settings saved_ = config();
  std::unique_ptr<fake_voxd> voxd_;
  platform::unique_fd port_;
  std::string port_agent_path_;
  sip_peer peer_;
  std::unique_ptr<app> app_;
  line* line_ = nullptr;
  std::uint16_t agent_port_ = 0;
  int counter_ = 0;
  std::size_t rest_timers_ = 0;

  std::vector<open_request> open_;
  std::map<std::string, sent_record> sent_;      // by branch and method
  std::map<std::string, peer_dialog> dialogs_;   // by Call-ID
  std::map<std::string, int> challenge_streak_;  // by Call-ID and method
  std::vector<peer_request> peer_requests_;      // ours, awaiting the agent
  std::optional<std::chrono::steady_clock::time_point> register_not_before_;
  int register_challenges_ = 0;
  std::chrono::steady_clock::time_point register_ok_at_{};
  // No REGISTER was lost or refused since the last 200, and the user did not log in or out:
  // only then is one schedule alone in force.
  bool register_clean_ = false;
  std::set<std::string> refer_targets_;  // Call-IDs of INVITEs to a REFER's target
  std::set<std::string> agent_ended_;    // Call-IDs in which the agent sent BYE or CANCEL
  std::set<std::string> agent_byes_;     // Call-IDs in which the agent sent BYE
  // When the agent first sent the CANCEL of an INVITE, by the INVITE's branch.
  std::map<std::string, std::chrono::steady_clock::time_point> agent_cancels_;
  std::map<std::string, int> acks_;  // the agent's ACKs, by Call-ID
  std::deque<std::string> trace_;
  std::string finding_;
  int step_ = 0;
  // STACK_WALK_TRACE=1 prints every step as it is taken, for a walk that ends in a crash.
  bool print_trace_ = std::getenv("STACK_WALK_TRACE") != nullptr;
};

void stack_walk::set_up() {
  settings& cfg = config();
  cfg.debug = false;
  const ui_dialect dialects[] = {ui_dialect::plain, ui_dialect::old, ui_dialect::ccp};
  cfg.old_ui = dialects[pick(3)];
  set_osip_default_value(cfg);
  transport_crypt_init();
  select_line_tables(0);
  voxd_ = std::make_unique<fake_voxd>(platform::system_path("/tmp/voxd0"));
  port_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const auto port_path = platform::unix_address(platform::system_path("/tmp/.zelui0"));
  ::bind(port_.get(), reinterpret_cast<const sockaddr*>(&*port_path), sizeof *port_path);
  port_agent_path_ = platform::system_path("/tmp/.zelui_cli0");

  app_ = std::make_unique<app>();
  option_record record;
  record.server = "127.0.0.1:" + std::to_string(peer_.port());
  record.dial_digits[0] = std::string(agent_number);
  record.passwords[0] = "secret";
  phone& p = app_->phone;
  if (p.init() != 0 || p.set_config(record) != 0 || p.set_addr(app_->resolver) != 0)
    return fail("the phone does not start");
  p.local_port = 0;
  if (p.create_socket(app_->sockets) != 0) return fail("no SIP socket");
  sockaddr_in agent{};
  socklen_t length = sizeof agent;
  ::getsockname(p.sip_socket, reinterpret_cast<sockaddr*>(&agent), &length);
  agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  agent_port_ = ntohs(agent.sin_port);
  peer_.aim_at(agent);
  if (p.set_timer(app_->timers) != 0) return fail("no timers");
  if (group* g = p.groups.first()) line_ = g->lines.first();
  if (line_ == nullptr) return fail("no line");
}

void stack_walk::turn() {
  osip_t& stack = *app_->phone.stack;
  for (int pass = 0; pass < 3; ++pass) {
    // A pass of the loop takes time: without it a timer armed for 0 ms would never fall due.
    advance_monotonic_clock(loop_pass);
    osip_transaction_loop(stack);
    app_->phone.trans_remove();
    app_->sockets.run(0);
    osip_timers_ict_execute(&stack);
    osip_timers_ist_execute(&stack);
    osip_timers_nict_execute(&stack);
    osip_timers_nist_execute(&stack);
    app_->timers.run();
  }
  // What the last pass's timers started goes out in this turn, as the loop's next pass does;
  // the socket sends one datagram a pass, and the loop passes again at once while it can.
  osip_transaction_loop(stack);
  const ksock* sip = app_->sockets.find(app_->phone.sip_socket);
  for (int pass = 0; pass < 64; ++pass) {
    app_->sockets.run(0);
    if (sip == nullptr || sip->send_queue.empty()) break;
  }
  observe();
}

void stack_walk::advance(milliseconds by) {
  while (by.count() > 0 && finding_.empty()) {
    const milliseconds piece = std::min(by, turn_step);
    advance_monotonic_clock(piece);
    by -= piece;
    turn();
  }
}

// Reads what the agent sent: its requests are checked and kept, its answers teach the peer the
// agent's tags, and the port texts are drained.
void stack_walk::observe() {
  char buffer[2048];
  while (::recv(port_.get(), buffer, sizeof buffer, 0) >= 0) {
  }
  for (const std::string& datagram : peer_.receive()) {
    // The keep-alive that holds a NAT binding open.
    if (datagram.find_first_not_of(std::string_view("\r\n\0", 3)) == std::string::npos) continue;
    auto m = sip_text::parse(datagram);
    if (!m) {
      fail("the agent sent what is not SIP: " + datagram.substr(0, 200));
      return;
    }
    check(*m);
    if (!finding_.empty()) return;
  }
}

void stack_walk::check(const sip_text& m) {
  const auto now = shifted_now();
  const osip_timer_values& timers = osip_timer_value();
  if (!m.request) {
    // An answer to one of ours.
    auto it = std::find_if(peer_requests_.begin(), peer_requests_.end(), [&](const auto& r) {
      return r.branch == m.branch && r.method == m.method;
    });
    if (it == peer_requests_.end()) return;
    if (m.status >= 200) trace("agent answers " + std::to_string(m.status) + " to " + m.method);
    // A call that the agent dropped without a word leaves its far party talking to nobody.
    if (m.method == "BYE" && m.status == 481 && dialogs_.count(m.call_id) &&
        dialogs_[m.call_id].confirmed && !agent_ended_.count(m.call_id))
      return fail("a call dropped without BYE, its dialog still up: " + m.call_id);
    if (m.method == "INVITE" && m.status >= 100 && !m.to_tag.empty()) {
      peer_dialog& d = dialogs_[m.call_id];
      d.call_id = m.call_id;
      d.agent_party = m.to;
      d.peer_party = it->from;
      if (!m.contact.empty()) d.agent_target = m.contact;
    }
    if (m.method == "INVITE" && m.status >= 200) {
      // ACK every final answer; a 2xx gets its own ACK inside the dialog, which may be lost.
      std::string ack = (m.status < 300 ? "ACK " + agent_uri() : "ACK " + it->request_uri) +
                        " SIP/2.0\r\n" + (m.status < 300 ? via() : m.vias.front() + "\r\n") +
                        "From: " + it->from + "\r\nTo: " + m.to + "\r\nCall-ID: " + m.call_id +
                        "\r\nCSeq: " + std::to_string(m.cseq) +
                        " ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
      if (m.status >= 300 || !chance(10)) peer_.send(ack);
      if (m.status < 300)
        dialogs_[m.call_id].confirmed = true;
      else if (auto d = dialogs_.find(m.call_id); d != dialogs_.end() && !d->second.confirmed)
        dialogs_.erase(d);
    }
    if (m.status >= 200) peer_requests_.erase(it);
    if (m.method == "BYE" && m.status >= 200) dialogs_.erase(m.call_id);
    return;
  }

  if (m.method == "ACK") {
    // Only the agent's ACK makes the peer's answer a call: an answer that came too late, to an
    // INVITE it gave up, opens nothing on its side.
    if (auto d = dialogs_.find(m.call_id); d != dialogs_.end()) d->second.confirmed = true;
    ++acks_[m.call_id];
    // An answer that crossed the agent's CANCEL is a call once acknowledged: it ends with BYE.
    if (!agent_byes_.count(m.call_id)) agent_ended_.erase(m.call_id);
    return;
  }
  if (m.method == "BYE" || m.method == "CANCEL") agent_ended_.insert(m.call_id);
  if (m.method == "BYE") agent_byes_.insert(m.call_id);
  if (m.method == "CANCEL") agent_cancels_.try_emplace(m.branch, now);  // its INVITE's branch
  // Retransmission bounds: timer A doubles from T1 for INVITE and stops at a provisional
  // answer; timer E doubles from T1 up to T2; all stop when the transaction times out.
  sent_record& record = sent_[m.branch + m.method];
  if (record.sends > 0) {
    const auto gap = std::chrono::duration_cast<milliseconds>(now - record.last);
    milliseconds least = timers.t1 * (1 << std::min(record.sends - 1, 10));
    if (m.method != "INVITE") least = std::min(least, timers.t2);
    if (m.method == "INVITE" && record.provisional)
      return fail("INVITE resent after a provisional answer");
    // The peer sees a turn's datagrams at its end, a few passes after they went.
    if (gap + turn_slack < least)
      return fail(m.method + " resent after " + std::to_string(gap.count()) + " ms, before " +
                  std::to_string(least.count()) + " ms");
    const auto limit = m.method == "INVITE" ? timers.invite_timeout : timers.non_invite_timeout;
    if (now - record.first > limit + turn_step)
      return fail(m.method + " still resent after its transaction timed out");
    if (record.answered && m.method != "INVITE")
      return fail(m.method + " resent after its final answer");
    record.last = now;
    ++record.sends;
    return;
  }
  record = {now, now, 1, false, false};
  trace("agent sends " + m.method + " " + m.call_id +
        (m.has_credentials ? " with credentials" : ""));

  // Challenge bounds: a request answered with a challenge may be sent again with credentials,
  // at most as often as the call's INVITE (a REGISTER has its own schedule below).
  const std::string key = m.call_id + " " + m.method;
  if (m.method != "REGISTER" && m.method != "CANCEL" && challenge_streak_[key] > max_challenges)
    return fail(m.method + " sent again after " + std::to_string(challenge_streak_[key]) +
                " challenges in a row");
  if (m.method == "REGISTER" && register_not_before_ && now < *register_not_before_ &&
      register_clean_ && !ended_unanswered_since("INVITE", register_ok_at_) &&
      !ended_unanswered_since("REGISTER", register_ok_at_))
    return fail("REGISTER " +
                std::to_string(
                    std::chrono::duration_cast<milliseconds>(*register_not_before_ - now).count()) +
                " ms before its time");
  if (m.method == "REGISTER") register_not_before_.reset();
  // One INVITE at a time in a dialog: the far end would refuse the second.
  if (m.method == "INVITE" && !m.to_tag.empty())
    for (const auto& r : open_) {
      if (r.message.method != "INVITE" || r.message.call_id != m.call_id) continue;
      const auto lives = r.provisional ? final_answer_wait : timers.invite_timeout;
      if (now - sent_[r.message.branch + "INVITE"].first < lives)
        return fail("a second INVITE in " + m.call_id + " while one awaits its answer");
    }
  if (m.method == "INVITE" && m.to_tag.empty() &&
      m.to.find(std::string(target_number)) != std::string::npos)
    refer_targets_.insert(m.call_id);
  open_.push_back({m, m.to_tag.empty() ? next_id("t") : m.to_tag, false});
}

void stack_walk::fail(const std::string& what) {
  if (!finding_.empty()) return;
  std::ostringstream out;
  out << "step " << step_ << ": " << what;
  if (line_ != nullptr)
    out << " [line " << line_state_name(line_->state) << " " << line_->state << "]";
  out << "\ntrace:";
  for (const auto& t : trace_) out << "\n  " << t;
  finding_ = out.str();
}

void stack_walk::port_text(std::string_view text) {
  trace("port " + std::string(text));
  const auto to = platform::unix_address(port_agent_path_);
  // The port controller ends each text with a newline.
  const std::string datagram = std::string(text) + "\n";
  ::sendto(port_.get(), datagram.data(), datagram.size(), 0,
           reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  turn();
}

// The peer's final or provisional answer to one of the agent's requests.
void stack_walk::answer(open_request request, int status) {
  const sip_text& m = request.message;
  trace("answer " + std::to_string(status) + " to " + m.method + " " + m.call_id);
  std::string headers;
  for (const auto& v : m.vias) headers += v + "\r\n";
  std::string to = m.to;
  if (m.to_tag.empty() && status != 100) to += ";tag=" + request.to_tag;
  headers += "From: " + m.from + "\r\nTo: " + to + "\r\nCall-ID: " + m.call_id +
             "\r\nCSeq: " + m.cseq_line + "\r\n";
  std::string body;
  const bool invite = m.method == "INVITE";
  if (invite && status > 100 && status < 300)
    headers += "Contact: " + own_contact(far_number) + "\r\n";
  if (invite && (status == 183 || status == 200)) {
    body = sdp(status == 200 && chance(15));
    headers += "Content-Type: application/sdp\r\n";
  }
  if (status == 401)
    headers += "WWW-Authenticate: Digest realm=\"walk\", nonce=\"" + next_id("n") +
               "\", algorithm=MD5\r\n";
  if (status == 407)
    headers += "Proxy-Authenticate: Digest realm=\"walk\", nonce=\"" + next_id("n") +
               "\", algorithm=MD5\r\n";
  if (status == 302) headers += "Contact: " + own_contact("301") + "\r\n";
  int granted = 0;
  if (m.method == "REGISTER" && status == 200) {
    const int choices[] = {60, 300, 3600, 99999999};
    granted = choices[pick(4)];
    headers += "Expires: " + std::to_string(granted) + "\r\n";
  }
  if (m.method == "SUBSCRIBE" && status == 200) headers += "Expires: 600\r\n";
  peer_.send("SIP/2.0 " + std::to_string(status) + " Walk\r\n" + headers +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

  sent_record& record = sent_[m.branch + m.method];
  // An INVITE that had no answer by its time-out is gone from the agent: a late provisional
  // answer leaves it for lost, so it stands in the way of no later INVITE.
  // So is one whose CANCEL went unanswered as long.
  const auto timeout = osip_timer_value().invite_timeout;
  const auto cancelled = agent_cancels_.find(m.branch);
  const bool given_up =
      invite &&
      ((!record.provisional && shifted_now() - record.first >= timeout) ||
       (cancelled != agent_cancels_.end() && shifted_now() - cancelled->second >= timeout));
  if (status < 200 && given_up) {
    std::erase_if(open_, [&](const open_request& r) {
      return r.message.branch == m.branch && r.message.method == m.method;
    });
  } else if (status < 200) {
    record.provisional = true;
    for (auto& r : open_)
      if (r.message.branch == m.branch && r.message.method == m.method) r.provisional = true;
  } else {
    record.answered = true;
    std::erase_if(open_, [&](const open_request& r) {
      return r.message.branch == m.branch && r.message.method == m.method;
    });
  }
  const std::string key = m.call_id + " " + m.method;
  if (status == 401 || status == 407)
    ++challenge_streak_[key];
  else if (status >= 200)
    challenge_streak_.erase(key);

  // The peer's side of a dialog that its answer opens.
  // A re-INVITE answered after its dialog ended opens none.
  if (invite && status > 100 && status < 300 && !dialogs_.count(m.call_id) && m.to_tag.empty()) {
    peer_dialog d;
    d.call_id = m.call_id;
    d.agent_party = m.from;
    d.peer_party = to;
    d.agent_target = m.contact.empty() ? "<" + agent_uri() + ">" : m.contact;
    dialogs_[m.call_id] = d;
  }
  if (invite && status >= 300) {
    if (auto d = dialogs_.find(m.call_id);
        d != dialogs_.end() && !d->second.confirmed && m.to_tag.empty())
      dialogs_.erase(d);
  }
  if (m.method == "BYE" && status >= 200 && status < 300) dialogs_.erase(m.call_id);
  // A re-INVITE answered so says that the dialog is gone.
  if (invite && !m.to_tag.empty() && (status == 481 || status == 408)) dialogs_.erase(m.call_id);

  if (m.method == "REGISTER") {
    const auto now = shifted_now();
    if (status == 200) {
      register_challenges_ = 0;
      register_clean_ = true;
      register_not_before_ = now + milliseconds(std::int64_t{granted} * 500);
      register_ok_at_ = now;
    } else if (status == 401 || status == 407) {
      register_not_before_ = register_challenges_ == 0 ? now : now + register_retry_after_challenge;
      ++register_challenges_;
    } else if (status >= 200) {
      register_challenges_ = 0;
      register_clean_ = false;
    }
  }
  // Every 2xx to a call's INVITE is acknowledged: one that the agent still holds, one that
  // crossed its CANCEL, and one that came after the agent gave the INVITE up, which it then
  // ends with BYE. A re-INVITE's answer after either side ended the dialog finds nothing to
  // acknowledge.
  const bool wants_ack = invite && status >= 200 && status < 300 && !agent_byes_.count(m.call_id) &&
                         (m.to_tag.empty() || (!given_up && dialogs_.count(m.call_id)));
  const int acks_before = acks_[m.call_id];
  turn();
  if (wants_ack && acks_[m.call_id] == acks_before)
    fail("a 2xx to a live INVITE left without ACK: " + m.call_id);
}

void stack_walk::answer_some() {
  if (open_.empty()) return;
  open_request request = open_[static_cast<std::size_t>(pick(static_cast<int>(open_.size())))];
  const std::string& method = request.message.method;
  if (chance(8)) {
    // Lost: the agent's retransmissions or time-outs take over.
    trace("lose " + method + " " + request.message.call_id);
    if (method == "REGISTER") register_clean_ = false;
    std::erase_if(open_, [&](const open_request& r) {
      return r.message.branch == request.message.branch && r.message.method == method;
    });
    return;
  }
  std::vector<int> statuses;
  const bool reinvite = method == "INVITE" && !request.message.to_tag.empty();
  if (method == "INVITE") {
    statuses = {100, 180, 180, 183, 200, 200, 200, 302, 404, 486, 487, 488, 500, 603, 401, 407};
  } else if (method == "REGISTER") {
    statuses = {200, 200, 200, 401, 407, 403, 500, 100};
  } else {
    statuses = {200, 200, 200, 404, 481, 500, 100, 401, 407};
  }
  int status = statuses[static_cast<std::size_t>(pick(static_cast<int>(statuses.size())))];
  // A peer that challenges the same request again and again.
  if (!reinvite && challenge_streak_[request.message.call_id + " " + method] > 0 && chance(60))
    status = 401;
  answer(request, status);
  if (chance(10)) {
    trace("repeat the last datagram");
    peer_.send(peer_.last_sent());
    turn();
  }
}

void stack_walk::send_request(const std::string& method, peer_dialog& d, const std::string& headers,
                              const std::string& body) {
  const std::string target = d.agent_target.empty() ? "<" + agent_uri() + ">" : d.agent_target;
  std::string uri = target.substr(target.find('<') + 1);
  uri = uri.substr(0, uri.find('>'));
  const std::string branch_via = via();
  peer_request r;
  r.method = method;
  r.branch = branch_via.substr(branch_via.find("branch=") + 7);
  r.branch = r.branch.substr(0, r.branch.find('\r'));
  r.call_id = d.call_id;
  r.from = d.peer_party;
  r.to = d.agent_party;
  r.request_uri = uri;
  r.cseq_line = std::to_string(++d.cseq) + " " + method;
  peer_requests_.push_back(r);
  trace("far " + method + " " + d.call_id);
  peer_.send(method + " " + uri + " SIP/2.0\r\n" + branch_via + "From: " + r.from +
             "\r\nTo: " + r.to + "\r\nCall-ID: " + d.call_id + "\r\nCSeq: " + r.cseq_line +
             "\r\nContact: " + own_contact(far_number) + "\r\nMax-Forwards: 70\r\n" + headers +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  turn();
}

// The far party gives up one of its calls that has no final answer yet; false when none.
bool stack_walk::cancel_far_invite(std::size_t from) {
  for (std::size_t i = from; i < peer_requests_.size(); ++i) {
    const peer_request& r = peer_requests_[i];
    if (r.method != "INVITE" || r.cancelled ||
        (dialogs_.count(r.call_id) && dialogs_[r.call_id].confirmed))
      continue;
    peer_requests_[i].cancelled = true;
    trace("far CANCEL " + r.call_id);
    peer_.send("CANCEL " + r.request_uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(peer_.port()) + ";branch=" + r.branch + "\r\nFrom: " + r.from +
               "\r\nTo: " + r.to + "\r\nCall-ID: " + r.call_id +
               "\r\nCSeq: " + r.cseq_line.substr(0, r.cseq_line.find(' ')) +
               " CANCEL\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    turn();
    return true;
  }
  return false;
}

void stack_walk::cancel_far_invites() {
  while (cancel_far_invite(0)) {
  }
}

void stack_walk::refer(peer_dialog& d) {
  send_request("REFER", d,
               "Refer-To: " + own_contact(target_number) +
                   "\r\nReferred-By: <sip:" + std::string(far_number) + "@127.0.0.1>\r\n",
               "");
}

void stack_walk::far_call() {
  peer_dialog d;
  d.call_id = next_id("call") + "@127.0.0.1";
  d.peer_party = "\"Far\" <sip:" + std::string(far_number) + "@127.0.0.1>;tag=" + next_id("p");
  d.agent_party = "<sip:" + std::string(agent_number) + "@127.0.0.1>";
  dialogs_[d.call_id] = d;
  send_request("INVITE", dialogs_[d.call_id], "Content-Type: application/sdp\r\n", sdp());
}

// A request of the far party: a new call, or one inside a dialog of the peer's.
void stack_walk::far_request() {
  std::vector<peer_dialog*> confirmed;
  for (auto& [id, d] : dialogs_)
    if (d.confirmed) confirmed.push_back(&d);
  const int kind = pick(8);
  if (kind == 0 || confirmed.empty()) {
    // A new call from the far party.
    if (chance(50) && !peer_requests_.empty()) {
      // Or the CANCEL of one of ours that still rings.
      if (cancel_far_invite()) return;
    }
    return far_call();
  }
  peer_dialog& d = *confirmed[static_cast<std::size_t>(pick(static_cast<int>(confirmed.size())))];
  switch (kind) {
    case 1:
      return send_request("BYE", d, "", "");
    case 2:
      return send_request("INVITE", d, "Content-Type: application/sdp\r\n", sdp(chance(50)));
    case 3:
      return refer(d);
    case 4:
      return send_request("NOTIFY", d,
                          "Event: refer\r\nSubscription-State: " +
                              std::string(chance(50) ? "active" : "terminated;reason=noresource") +
                              "\r\nContent-Type: message/sipfrag\r\n",
                          chance(50) ? "SIP/2.0 200 OK\r\n" : "SIP/2.0 486 Busy Here\r\n");
    case 5:
      return send_request("INFO", d, "Content-Type: application/dtmf-relay\r\n",
                          "Signal=5\r\nDuration=160\r\n");
    case 6:
      return send_request("OPTIONS", d, "", "");
    default:
      return send_request("UPDATE", d, "", "");
  }
}

void stack_walk::step() {
  const int kind = pick(100);
  if (kind < 25) {
    static constexpr std::string_view texts[] = {
        "hu",         "hu",  "hd",  "hd",     "hf",        "3",         "300",
        "300#",       "#",   "1",   ":hold",  ":transfer", ":retrieve", ":conf",
        ":btransfer", "DND", "ced", ":login", ":logout"};
    const std::string_view text = texts[pick(static_cast<int>(std::size(texts)))];
    if (text == ":login" || text == ":logout") {
      register_clean_ = false;
    }
    port_text(text);
  } else if (kind < 55) {
    answer_some();
  } else if (kind < 70) {
    far_request();
  } else {
    const milliseconds advances[] = {10ms, 200ms, 600ms, 2s, 5s, 12s, 35s};
    const milliseconds by = advances[pick(static_cast<int>(std::size(advances)))];
    trace("advance " + std::to_string(by.count()) + " ms");
    advance(by);
  }
}

// The telephone hangs up ("hu"; "hd" lifts it), the far party ends what it holds, the peer answers
// everything with 200 and time runs out every timer.
void stack_walk::finish() {
  trace("finish");
  cancel_far_invites();
  port_text("hu");
  for (int round = 0; round < finish_rounds && finding_.empty(); ++round) {
    while (!open_.empty() && finding_.empty()) {
      open_request r = open_.front();
      const bool target = refer_targets_.count(r.message.call_id) > 0;
      answer(r, r.message.method == "INVITE" && r.message.to_tag.empty() && !target ? 486 : 200);
    }
    if (round == 1 || round == 10) {
      if (line_->state == line_state::logout) port_text(":login");
      cancel_far_invites();
    }
    if (round == 2 || round == 12) {
      // Every far party hangs up.
      std::vector<std::string> ids;
      for (const auto& [id, d] : dialogs_)
        if (d.confirmed) ids.push_back(id);
      for (const auto& id : ids)
        if (dialogs_.count(id)) send_request("BYE", dialogs_[id], "", "");
    }
    advance(5s);
    if (round % 10 == 5 && line_->state != line_state::idle) port_text("hu");
  }
  // A refresh may have gone out in the last seconds.
  while (!open_.empty() && finding_.empty()) answer(open_.front(), 200);
}

void stack_walk::check_rest() {
  if (!finding_.empty()) return;
  std::string left;
  if (line_->state != line_state::idle)
    left += " the line is " + std::string(line_state_name(line_->state)) + ";";
  const auto describe = [](const call& c) {
    std::string text = c.dialog && c.dialog->call_id ? c.dialog->call_id : "no dialog";
    if (c.invite_transaction) text += ", its INVITE open";
    if (c.reinvite_transaction) text += ", a re-INVITE open";
    return text;
  };
  if (line_->active) left += " an active call (" + describe(*line_->active) + ");";
  if (!line_->pending.empty()) left += " pending calls;";
  for (const auto& session : line_->transfers)
    left += " a transfer session (role " + std::to_string(session->role) + ", state " +
            std::to_string(session->state) + (session->first ? ", first call" : "") +
            (session->second ? ", second call" : "") + ");";
  osip_t& stack = *app_->phone.stack;
  const struct {
    const char* name;
    osip_list_t* list;
  } kinds[] = {{"ICT", &stack.osip_ict_transactions},
               {"IST", &stack.osip_ist_transactions},
               {"NICT", &stack.osip_nict_transactions},
               {"NIST", &stack.osip_nist_transactions}};
  for (const auto& k : kinds)
    for (int i = 0; i < osip_list_size(k.list); ++i) {
      const auto* t = static_cast<const osip_transaction_t*>(osip_list_get(k.list, i));
      left += std::string(" ") + k.name + " " +
              (t->orig_request && t->orig_request->sip_method ? t->orig_request->sip_method : "?") +
              " in state " + std::to_string(t->state) + ";";
    }
  if (!app_->phone.finished.empty()) left += " transactions queued for freeing;";
  // Items past their deadline wait for the next datagram, which sweeps them out.
  const auto now = shifted_now();
  for (const auto& item : app_->phone.resends)
    if (item->deadline >= now) left += " an answer still repeated;";
  for (const auto& item : app_->phone.rerecvs)
    if (item->deadline >= now) left += " a request remembered;";
  const ktimer& timers = app_->timers;
  if (ktimer_armed<&line_hook_on_timer>(timers, line_) ||
      ktimer_armed<&line_hook_off_timer>(timers, line_) ||
      ktimer_armed<&line_hook_flash_timer>(timers, line_) ||
      ktimer_armed<&line_ct_waiting_timeout>(timers, line_) ||
      ktimer_armed<&line_call_end_timeout_timer>(timers, line_))
    left += " a line timer;";
  if (app_->timers.size() > rest_timers_)
    left += " " + std::to_string(app_->timers.size()) + " timers where " +
            std::to_string(rest_timers_) + " stand at rest;";
  if (!left.empty()) fail("not at rest:" + left);
}

void stack_walk::start() {
  set_up();
  if (!finding_.empty()) return;
  // Registration first: the account answers its REGISTERs until it is registered, so the
  // timers that stand at rest can be counted.
  for (int i = 0; i < 20 && register_not_before_ == std::nullopt; ++i) {
    advance(200ms);
    for (auto r : open_)
      if (r.message.method == "REGISTER") {
        answer(r, 200);
        break;
      }
  }
  std::erase_if(open_, [](const open_request& r) { return r.message.method != "REGISTER"; });
  rest_timers_ = app_->timers.size();
}

std::string stack_walk::end() {
  if (finding_.empty()) finish();
  check_rest();
  return finding_;
}

std::string stack_walk::run(int steps) {
  start();
  for (step_ = 1; step_ <= steps && finding_.empty(); ++step_) step();
  return end();
}

// Logging in again while the deregistering REGISTER is unanswered: the new registration's 200
// must not be taken for the deregistration's, however the deregistration ends.
TEST(StackWalk, LoginWhileDeregisteringRegistersAgain) {
  for (const bool deregistration_lost : {true, false}) {
    stack_walk walk(1, known_faults{});
    walk.start();
    walk.text(":logout");
    if (deregistration_lost) walk.lose_oldest("REGISTER");
    walk.text(":login");
    walk.answer_oldest("REGISTER", 200);  // the deregistration when it was not lost
    walk.answer_oldest("REGISTER", 200);
    walk.wait(40s);  // a lost deregistration times out
    EXPECT_EQ(walk.end(), "") << (deregistration_lost ? "lost" : "answered late");
  }
}

// A caller that waits while the user dials is no held call: a transfer begun then has nothing
// to REFER, and hanging up or flashing later must not REFER the waiting caller, who may still
// give up.
TEST(StackWalk, ConsultationLeavesWaitingCallAlone) {
  for (const std::string_view leave : {"hu", "hf"}) {
    stack_walk walk(1, known_faults{});
    walk.start();
    walk.text("hd");
    walk.far_call();  // it waits
    walk.text(":transfer");
    walk.text("1");
    walk.text(leave);
    EXPECT_EQ(walk.end(), "") << leave;
  }
}

// In a call from the far party that asks for a transfer to the target, the user holds the call
// and dials a number for a transfer of their own.
void consult_while_asked_to_transfer(stack_walk& walk) {
  walk.start();
  walk.far_call();
  walk.text("hd");
  walk.wait(1s);
  walk.far_refer();
  walk.text(":transfer");
  walk.text("1");
}

// The far party asks for a transfer, and the user puts that call on hold for a consultation of
// their own: the target's answer takes the held call's place, and the user's consultation goes
// on undisturbed.
TEST(StackWalk, AskedTransferCompletesIntoTheHeldCallsPlace) {
  stack_walk walk(5, known_faults{});  // the plain dialect
  consult_while_asked_to_transfer(walk);
  walk.answer_oldest("INVITE", 200);  // the target answers
  walk.answer_oldest("INVITE", 200);  // the hold
  walk.wait(5s);
  walk.text("hu");
  EXPECT_EQ(walk.end(), "");
}

// An INVITE that the far end answers provisionally and then never again: a call given up
// while it rings, whose CANCEL is confirmed or lost as well, and a hold whose re-INVITE only
// rings. Neither may keep its INVITE for ever, and one CANCEL goes for it.
TEST(StackWalk, InviteWithoutFinalAnswerEnds) {
  enum class how { cancel_answered, cancel_lost, reinvite_rings, given_up_then_hung_up, given_up };
  for (const how h : {how::cancel_answered, how::cancel_lost, how::reinvite_rings,
                      how::given_up_then_hung_up, how::given_up}) {
    stack_walk walk(1, known_faults{});
    walk.start();
    if (h == how::reinvite_rings) {
      walk.far_call();
      walk.text("hd");
      walk.text(":hold");
    } else {
      walk.text("hd");
      walk.text("400#");
    }
    // Only a 100 leaves the call without a dialog, which ends it as a time-out would.
    walk.answer_oldest("INVITE", h == how::given_up ? 100 : 180);
    if (h == how::given_up) {
      // The agent gives up on its own, the far end confirms the CANCEL and says no more.
      walk.wait(final_answer_wait + 1s);
      walk.answer_oldest("CANCEL", 200);
      walk.lose_oldest("INVITE");
      walk.wait(osip_timer_value().invite_timeout + 1s);
    } else if (h == how::given_up_then_hung_up) {
      // The agent gives up on its own; the user hangs up before the far end confirms.
      walk.wait(final_answer_wait + 1s);
      walk.text("hu");
    } else if (h != how::reinvite_rings) {
      walk.text("hu");
      if (h == how::cancel_lost)
        walk.lose_oldest("CANCEL");
      else
        walk.answer_oldest("CANCEL", 200);
    }
    walk.lose_oldest("INVITE");
    EXPECT_EQ(walk.end(), "") << static_cast<int>(h);
  }
}

// The far party re-INVITEs its held call while the line has no call in hand (the user's
// consultation call was refused): the held call stays held, and hanging up ends the line's
// business as before.
TEST(StackWalk, ReinviteOfHeldCallWithoutActiveCall) {
  stack_walk walk(1, known_faults{});
  walk.start();
  walk.far_call();
  walk.text("hd");
  walk.text("#");
  walk.text("1");
  walk.text(":retrieve");
  walk.text("300#");
  walk.answer_oldest("INVITE", 200);  // the hold
  walk.answer_oldest("INVITE", 500);  // the consultation call
  walk.far_reinvite();
  walk.text("hu");
  EXPECT_EQ(walk.end(), "");
}

// The party that asked us for a transfer is REFERred on by the user's own blind transfer, and
// hangs up: both sessions that hold its call hear of it.
TEST(StackWalk, CallInTwoTransfersEndsBoth) {
  stack_walk walk(5, known_faults{});  // the plain dialect
  consult_while_asked_to_transfer(walk);
  walk.answer_oldest("INVITE", 180);  // the target rings
  walk.text("hu");
  walk.far_bye();
  EXPECT_EQ(walk.end(), "");
}

// Two seeds whose walks freed a re-INVITE that ended without its final answer (a hold begun
// for a transfer) while its call still named it; hanging up then read the freed transaction.
TEST(StackWalk, ACallForgetsItsFreedReinvite) {
  for (const std::uint32_t seed : {101000041u, 105000152u}) {
    stack_walk walk(seed, known_faults{});
    EXPECT_EQ(walk.run(300), "") << "seed " << seed;
  }
}

// Two seeds whose walks sent a re-INVITE while an INVITE of the same dialog had no final
// answer yet (a hold over a ringing retrieve, a hold in a call that was still ringing).
TEST(StackWalk, OneInviteAtATimeInADialog) {
  for (const std::uint32_t seed : {20000057u, 40000946u}) {
    stack_walk walk(seed, known_faults{});
    EXPECT_EQ(walk.run(300), "") << "seed " << seed;
  }
}

// A hold whose re-INVITE the far end never answered in time: the agent gave it up, so a late
// provisional answer to it opens nothing, and the retrieve that follows is the dialog's only
// INVITE. Two seeds met it with a consultation call and with a retrieve.
TEST(StackWalk, LateProvisionalAnswerToAnInviteThatTimedOut) {
  stack_walk walk(5, known_faults{});  // the plain dialect
  walk.start();
  walk.far_call();
  walk.text("hd");
  walk.wait(1s);
  walk.text(":retrieve");  // holds the call for the dial tone
  walk.wait(osip_timer_value().invite_timeout + 1s);
  walk.answer_oldest("INVITE", 183);
  walk.text("hf");  // back to the held call
  EXPECT_EQ(walk.end(), "");
  for (const std::uint32_t seed : {65000403u, 205000043u}) {
    stack_walk seeded(seed, known_faults{});
    EXPECT_EQ(seeded.run(300), "") << "seed " << seed;
  }
}

// The far end answers a call only after the agent gave its INVITE up: with no answer at all
// before its time-out, or long after the CANCEL. The far end, and whoever bills it, would hold
// a call that nobody hears: the agent acknowledges the answer and ends it with one BYE. A
// repetition of the answer gets the ACK again and no second BYE.
TEST(StackWalk, LateAnswerToAnInviteThatTimedOut) {
  for (const bool cancelled : {false, true}) {
    stack_walk walk(1, known_faults{});
    walk.start();
    walk.text("hd");
    walk.text("300#");
    if (cancelled) {
      walk.answer_oldest("INVITE", 180);
      walk.text("hu");
      walk.answer_oldest("CANCEL", 200);
    }
    walk.wait(osip_timer_value().invite_timeout + 3s);
    const int acks = walk.sent("ACK");
    const int byes = walk.sent("BYE");
    walk.answer_oldest("INVITE", 200);
    EXPECT_EQ(walk.sent("ACK"), acks + 1) << "cancelled " << cancelled;
    EXPECT_EQ(walk.sent("BYE"), byes + 1) << "cancelled " << cancelled;
    // Repeated at once, and again after a lost ACK, as long as the far end may go on.
    int repeats = 0;
    for (const auto after : {0s, 15s}) {
      walk.wait(after);
      walk.repeat_last();
      EXPECT_EQ(walk.sent("ACK"), acks + 1 + ++repeats) << "cancelled " << cancelled;
      EXPECT_EQ(walk.sent("BYE"), byes + 1) << "cancelled " << cancelled;
    }
    walk.answer_oldest("BYE", 200);
    walk.text("hu");
    EXPECT_EQ(walk.end(), "") << "cancelled " << cancelled;
  }
}

// A 200 to no INVITE of ours gets nothing back: an ACK and a BYE would go wherever its
// Contact points, a dozen datagrams for one.
TEST(StackWalk, ForgedAnswerGetsNothing) {
  stack_walk walk(1, known_faults{});
  walk.start();
  walk.send_raw(walk.forged_answer());
  walk.wait(1s);
  EXPECT_EQ(walk.sent("ACK"), 0);
  EXPECT_EQ(walk.sent("BYE"), 0);
  EXPECT_EQ(walk.end(), "");
}

// An answer repeated in a call that is up, long after its ACK: the call goes on, with no BYE.
TEST(StackWalk, RepeatedAnswerOfALiveCallKeepsIt) {
  stack_walk walk(1, known_faults{});
  walk.start();
  walk.text("hd");
  walk.text("300#");
  walk.answer_oldest("INVITE", 200);
  for (const auto after : {1s, 15s, 40s}) {
    walk.wait(after);
    walk.repeat_last();
    EXPECT_EQ(walk.sent("BYE"), 0) << after.count() << " s";
  }
  walk.text("hu");
  EXPECT_EQ(walk.sent("BYE"), 1);
  EXPECT_EQ(walk.end(), "");
}

// In a call from the far party, the user holds it for a transfer and hangs up after the target:
// the REFER goes while the hold has only rung.
void blind_transfer_while_hold_rings(stack_walk& walk) {
  walk.start();
  walk.far_call();
  walk.text("hd");
  walk.wait(1s);
  walk.text(":transfer");
  walk.answer_oldest("INVITE", 180);
  walk.text("300");
  walk.text("hu");
}

// A blind transfer of a call whose hold still rings: the REFER is lost, the user is rung back to
// the call, and then the far end answers the hold. A refused re-INVITE leaves the call as it
// was, so the user still has a call to come back to; one whose dialog is gone ends it, with the
// ring-back. A user who answers the ring-back before the hold's answer finds the call held,
// as after a flash, and takes it back once the hold is through.
TEST(StackWalk, HoldAnsweredAfterTheRingBack) {
  const struct {
    int status;
    bool lifted_first;
  } cases[] = {{486, false}, {500, false}, {481, false}, {408, false}, {200, true}, {486, true}};
  for (const auto& c : cases) {
    stack_walk walk(5, known_faults{});  // the plain dialect
    blind_transfer_while_hold_rings(walk);
    walk.lose_oldest("REFER");
    walk.wait(osip_timer_value().non_invite_timeout + 1s);
    if (c.lifted_first) walk.text("hd");
    walk.answer_oldest("INVITE", c.status);
    walk.text(c.lifted_first ? "hf" : "hd");
    EXPECT_EQ(walk.end(), "") << c.status << (c.lifted_first ? ", lifted first" : "");
  }
}

// A blind transfer sent while the call's hold still rings: the transfer session holds the call
// when the hold is answered, and the answer is acknowledged all the same.
TEST(StackWalk, HoldAnsweredWhileItsCallIsReferred) {
  stack_walk walk(5, known_faults{});  // the plain dialect
  blind_transfer_while_hold_rings(walk);
  walk.answer_oldest("REFER", 202);
  walk.answer_oldest("INVITE", 200);
  EXPECT_EQ(walk.end(), "");
}

// The far end answers the call that the user gave up, its 200 crossing the CANCEL: the agent
// acknowledges the answer and ends the call that it no longer wants with BYE, so the far end
// does not hold a silent call.
TEST(StackWalk, AnswerCrossingTheCancelIsEnded) {
  stack_walk walk(1, known_faults{});
  walk.start();
  walk.text("hd");
  walk.text("300#");
  walk.answer_oldest("INVITE", 180);
  walk.text("hu");
  walk.answer_oldest("INVITE", 200);
  walk.answer_oldest("CANCEL", 200);
  EXPECT_EQ(walk.end(), "");
  // Seeds where the answer came to a transfer's target after its session ended, with the
  // account no longer registered, and long after the CANCEL, when the agent had given it up.
  for (const std::uint32_t seed : {930000012u, 920000024u}) {
    stack_walk seeded(seed, known_faults{});
    EXPECT_EQ(seeded.run(300), "") << "seed " << seed;
  }
}

// Every descriptor the walk's process has open.
std::size_t open_descriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// A phone that ends closes what it opened: its SIP socket, each line's port link and media
// gateway link. A long run would otherwise gather them by the thousand, and hold ports that
// others need.
TEST(StackWalk, EndedWalksLeaveNoDescriptorOpen) {
  const std::size_t before = open_descriptors();
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    stack_walk walk(seed, known_faults{});
    EXPECT_EQ(walk.run(50), "") << "seed " << seed;
  }
  EXPECT_EQ(open_descriptors(), before);
}

// A handful of seeds in every build, a few seconds in all; STACK_WALK (above) makes it the long
// run.
TEST(StackWalk, SeededWalksEndAtRest) {
  std::uint32_t seed = 1;
  long seconds = 0;
  int steps = 150;
  int seeds = 6;
  bool print = false;
  if (const char* setting = std::getenv("STACK_WALK")) {
    steps = 300;
    seeds = 1;
    print = true;
    std::istringstream(setting) >> seed >> seconds >> steps;
  }
  const auto until = std::chrono::system_clock::now() + std::chrono::seconds(seconds);
  for (int walked = 0; walked < seeds || std::chrono::system_clock::now() < until;
       ++walked, ++seed) {
    stack_walk walk(seed, known_faults{});
    const std::string finding = walk.run(steps);
    EXPECT_EQ(finding, "") << "seed " << seed;
    if (print) {
      std::printf("seed %u, %d steps: %s\n", seed, steps, finding.empty() ? "ok" : "FOUND");
      std::fflush(stdout);
    }
  }
}

}  // namespace
}  // namespace sipua::testing
