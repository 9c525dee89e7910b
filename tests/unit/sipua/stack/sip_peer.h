// The far side of the agent's SIP socket for the stack walk: one UDP socket on loopback that is
// at once the registrar and proxy the agent is configured with and every party it talks to.
// It reads what the agent sends, keeps the requests that await an answer and the dialogs they
// open, and writes answers and requests of its own as plain text.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace sipua::testing {

// One SIP message as text, with the few header values the peer reads.
struct sip_text {
  std::string text;
  bool request = false;
  std::string method;  // of the request line, or of CSeq for a response
  int status = 0;
  std::string call_id, branch, from, to, to_tag, contact, cseq_line;
  std::uint32_t cseq = 0;
  std::vector<std::string> vias;  // whole header lines
  bool has_credentials = false;

  static std::optional<sip_text> parse(std::string_view datagram);
  // The value of the first header of that name (compared without regard to case), or "".
  std::string header(std::string_view name) const;
};

std::string tag_of(std::string_view header_value);

class sip_peer {
 public:
  sip_peer();
  std::uint16_t port() const { return port_; }
  void aim_at(const sockaddr_in& agent) { agent_ = agent; }

  // Every datagram the agent sent since the last call.
  std::vector<std::string> receive();
  void send(const std::string& text);
  const std::string& last_sent() const { return last_sent_; }

 private:
  platform::unique_fd socket_;
  std::uint16_t port_ = 0;
  sockaddr_in agent_{};
  std::string last_sent_;
};

}  // namespace sipua::testing
