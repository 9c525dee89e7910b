// The SIP datagram transport: receives, filters and hands datagrams to the stack, and sends what
// the stack queued. A STUN answer changes our contact only when it answers our own request and
// comes from our STUN server.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sipua/runtime/ksock.h"

namespace sipua {

class alias;
class app;
class line;

// Live server transactions are bounded, so a flood cannot take the memory: past this many, a
// new request from anyone but our servers is told to come back later.
inline constexpr int max_server_transactions = 128;

int transport_send(ksock& entry);
int transport_recv(ksock& entry);
int transport_error(ksock& entry);
// Compiles the spam expression (ours when pattern is null) once at start-up, when the filter is
// on; a pattern that does not compile turns the filter off.
bool transport_spam_compile(const char* pattern = nullptr);
bool transport_spam_filter(std::string_view text);
// 0 when the datagram was the STUN answer to our request from our server (and was used), -1
// for anything else.
int transport_stun_filter(app& a, std::span<const std::uint8_t> bytes, const sockaddr_in& source);
int msg_send(app& a, std::span<const char> text, std::string_view host, int port);

// Whether a source is one of our servers: the phone's and every account's server, proxy and
// outbound proxy, as resolved, on any port. Without any server (peer-to-peer on our own
// address) there is none.
bool from_configured_server(app& a, const in_addr& source);

// A call or an SMS on the GSM line (is_gsm_port_line) is paid by the owner, so that line answers
// only those who may spend it: the account's trunk gateways when it lists any, else only our own
// servers.
// source is "a.b.c.d:port"; a refusal is logged, once a minute per address.
bool paid_line_admits(app& a, const alias* account, std::string_view source);
// At start: says who may place a call on the GSM line when no server vouches for callers.
void log_paid_line_access(app& a);

// The addresses refused lately, so that a scanner cannot fill the log: each is logged once a
// minute, and past the table's size the address logged longest ago makes room.
inline constexpr std::size_t refusal_log_size = 64;
inline constexpr std::chrono::minutes refusal_log_interval{1};
class refusal_log {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // True when the address is to be logged now.
  bool first_in_a_while(std::string_view address, time_point now);
  std::size_t size() const { return entries_.size(); }

 private:
  struct entry {
    std::string address;
    time_point logged;
  };
  std::vector<entry> entries_;
};

}  // namespace sipua
