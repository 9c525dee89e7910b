/*
 * Turns datagrams into sip_text values and moves raw text over one loopback UDP socket. parse()
 * fills the fields through header(), tag_of() and parameter(), and the stack walk decides from
 * those fields what to check and what to answer. The socket is bound in the constructor, so port()
 * can go into the agent's configuration first; aim_at() must then name the agent before send() has
 * a destination.
 */
#include "tests/unit/sipua/stack/sip_peer.h"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdlib>

namespace sipua::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Returns the text between ";name=" and the next delimiter, or "" when the parameter is absent:
// ";branch=z9hG4bKw7;rport" gives "z9hG4bKw7" for "branch".
std::string parameter(std::string_view value, std::string_view name) {
  const std::string key = ";" + std::string(name) + "=";
  const auto at = value.find(key);
  if (at == std::string_view::npos) return {};
  const auto start = at + key.size();
  const auto end = value.find_first_of(";>, \r", start);
  return std::string(value.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

// An empty result means no tag, by which the walk tells a call's first INVITE from a re-INVITE.
std::string tag_of(std::string_view header_value) {
  // The tag is a parameter of the header, after the closing angle bracket when there is one.
  const auto close = header_value.find('>');
  return parameter(close == std::string_view::npos ? header_value : header_value.substr(close),
                   "tag");
}

std::string sip_text::header(std::string_view name) const {
  std::string_view rest(text);
  const auto end = rest.find("\r\n\r\n");
  // Keeps the last header's own line end; the loop below accepts a line only when it finds one, so
  // the last header would otherwise be missed.
  if (end != std::string_view::npos) rest = rest.substr(0, end + 2);
  for (auto at = rest.find("\r\n"); at != std::string_view::npos;) {
    const auto next = rest.find("\r\n", at + 2);
    if (next == std::string_view::npos) break;
    const std::string_view line = rest.substr(at + 2, next - at - 2);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && same_name(trimmed(line.substr(0, colon)), name))
      return std::string(trimmed(line.substr(colon + 1)));
    at = next;
  }
  return {};
}

std::optional<sip_text> sip_text::parse(std::string_view datagram) {
  sip_text m;
  m.text = std::string(datagram);
  const auto first_end = datagram.find("\r\n");
  if (first_end == std::string_view::npos) return std::nullopt;
  const std::string_view first = datagram.substr(0, first_end);
  if (first.starts_with("SIP/2.0 ")) {
    m.status = std::atoi(std::string(first.substr(8, 3)).c_str());
  } else {
    m.request = true;
    m.method = std::string(first.substr(0, first.find(' ')));
  }
  m.call_id = m.header("call-id");
  m.from = m.header("from");
  m.to = m.header("to");
  m.to_tag = tag_of(m.to);
  m.contact = m.header("contact");
  m.cseq_line = m.header("cseq");
  m.cseq = static_cast<std::uint32_t>(std::strtoul(m.cseq_line.c_str(), nullptr, 10));
  // "1 INVITE" gives "INVITE". Without a space, npos + 1 wraps to 0 and the whole line is taken.
  if (!m.request) m.method = m.cseq_line.substr(m.cseq_line.find(' ') + 1);
  m.has_credentials =
      !m.header("authorization").empty() || !m.header("proxy-authorization").empty();
  // Whole lines are kept in order, since an answer must return them unchanged. Stepping by 2
  // passes only the line end just matched, so an adjacent Via is still found.
  for (std::size_t at = 0; (at = m.text.find("\r\nVia:", at)) != std::string::npos; at += 2) {
    const auto end = m.text.find("\r\n", at + 2);
    m.vias.push_back(m.text.substr(at + 2, end - at - 2));
  }
  if (!m.vias.empty()) m.branch = parameter(m.vias.front(), "branch");
  if (m.call_id.empty() || m.cseq_line.empty() || m.vias.empty()) return std::nullopt;
  return m;
}

sip_peer::sip_peer() {
  socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own);
  // Port 0 in the bind let the system choose a free port; it is read back here.
  socklen_t length = sizeof own;
  ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&own), &length);
  port_ = ntohs(own.sin_port);
}

// The socket does not block, so recv fails once the queue is empty and ends the loop. The buffer
// exceeds the largest UDP payload, so no datagram is cut.
std::vector<std::string> sip_peer::receive() {
  std::vector<std::string> got;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(socket_.get(), buffer, sizeof buffer, 0)) >= 0;)
    got.emplace_back(buffer, static_cast<std::size_t>(n));
  return got;
}

void sip_peer::send(const std::string& text) {
  // Kept for repeating the same bytes later. The text may be last_sent_ itself, and that
  // self-assignment leaves it unchanged.
  last_sent_ = text;
  ::sendto(socket_.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&agent_),
           sizeof agent_);
}

}  // namespace sipua::testing
