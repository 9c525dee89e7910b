/*
 * Finds the gateway's address in two ways. The first asks an echo server over UDP which address it
 * saw, and remembers the answer for a short time. The second traces the route: UDP probes with a
 * small TTL make a router on the way reveal itself by an ICMP error, then a ping to that router
 * with the record-route option collects the addresses passed, from which one is picked by index.
 * The tracing functions share one time budget, `left`, which each wait reduces, and return
 * gate_found, gate_nothing or the code of the step that failed.
 */
#include "framework/gateway_addr.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "common/byte_io.h"
#include "common/setting_number.h"
#include "framework/addresses.h"
#include "framework/options.h"
#include "framework/sockets.h"
#include "platform/unique_fd.h"

namespace framework {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view echo_request = "ECHOGWADDRRQ";
constexpr std::string_view echo_reply = "ECHOGWADDRRP";
constexpr std::size_t echo_reply_size = 18;  // the text, the address and the port
constexpr std::size_t echo_read_size = 20;
constexpr std::size_t echo_text_max = 32;  // with ":54210" and the terminating NUL
// A silent server costs 8 passes of 250 ms, 2 s in all.
constexpr int echo_passes = 8;
constexpr auto echo_wait = 250ms;
constexpr std::time_t echo_keep_s = 60;

constexpr int highest_step = 8;
constexpr int default_gate_timeout_ms = 3000;
constexpr int probe_attempts = 3;
constexpr std::uint16_t probe_base_port = 20000;
constexpr std::size_t probe_size = 4;
constexpr std::size_t echo_size = 56;

constexpr std::uint8_t icmp_echo_reply = 0;
constexpr std::uint8_t icmp_unreachable = 3;
constexpr std::uint8_t icmp_port_unreachable = 3;
constexpr std::uint8_t icmp_echo = 8;
constexpr std::uint8_t icmp_time_exceeded = 11;
constexpr std::size_t icmp_header_size = 8;
constexpr std::size_t ip_min_header = 20;
constexpr std::size_t udp_header_size = 8;
constexpr std::uint8_t ip_proto_udp = 17;

constexpr std::uint8_t opt_nop = 1;
constexpr std::uint8_t opt_record_route = 7;
// Three bytes of option header and nine 4-byte addresses: 3 + 36 = 39. With one NOP in front this
// fills the 40 bytes that an IP header has for options.
constexpr std::uint8_t record_route_length = 39;
// The pointer counts from 1 at the option's type byte, so 4 is the first address slot.
constexpr std::uint8_t record_route_first_pointer = 4;
constexpr std::size_t ip_options_size = 40;

struct echo_memory {
  sockaddr_in address{};
  std::time_t learned = 0;
  bool held = false;
};
echo_memory& echo_result() {
  static echo_memory memory;
  return memory;
}

// Shared by all calls, so successive pings carry different sequence numbers until the counter
// wraps.
std::uint16_t& icmp_sequence() {
  static std::uint16_t counter = 0;
  return counter;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A decimal number, as atoi reads it; one that is none is named once and the fallback used.
int environment_int(const char* name, int fallback) {
  const auto text = environment(name);
  if (!text) return fallback;
  if (const auto number = common::read_number(*text, common::number_form::decimal)) return *number;
  if (common::first_sight(name, *text))
    std::fprintf(
        stderr, "%s\n",
        common::bad_number(name, *text, common::a_number, "using " + std::to_string(fallback))
            .c_str());
  return fallback;
}

// The set top bit keeps the port within 32768 to 65535: process 1234 (0x04D2) gets 0x84D2, which
// is 34002. The same number later identifies our probes in the quoted datagrams.
std::uint16_t probe_port() { return static_cast<std::uint16_t>((::getpid() | 0x8000) & 0xffff); }

timeval to_timeval(std::chrono::microseconds us) {
  timeval t{};
  t.tv_sec = static_cast<time_t>(us.count() / 1000000);
  t.tv_usec = static_cast<suseconds_t>(us.count() % 1000000);
  return t;
}

// Rounds down, so less than a millisecond becomes 0 and a poll with it returns at once.
int to_ms(const timeval& t) { return static_cast<int>(t.tv_sec * 1000 + t.tv_usec / 1000); }

// The IP header and what follows it, each length checked against what was read.
struct ip_view {
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> payload;
  in_addr_t source = 0;
};
std::optional<ip_view> split_ip(std::span<const std::uint8_t> packet) {
  if (packet.size() < ip_min_header || (packet[0] >> 4) != 4) return std::nullopt;
  // The low four bits count 4-byte words: a first byte of 0x45 gives 5 * 4 = 20 bytes, and 0x4F
  // the largest header, 60.
  const std::size_t header = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (header < ip_min_header || header > packet.size()) return std::nullopt;
  ip_view view;
  view.header = packet.first(header);
  view.payload = packet.subspan(header);
  // Offset 12 is the source address. It is copied as bytes and so stays in network order.
  std::memcpy(&view.source, packet.data() + 12, sizeof view.source);
  return view;
}

// Waits for a readable socket at most `wait`, taking the time spent from `left`: 1 readable,
// 0 timed out, -1 failed.
int wait_readable(int fd, const timeval& wait, timeval& left) {
  const auto start = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, to_ms(wait));
  } while (ready < 0 && errno == EINTR);
  const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  timeval_sub(left, to_timeval(spent));
  return ready < 0 ? -1 : ready > 0 ? 1 : 0;
}

// Reads ICMP packets for one probe attempt, until its share of what is left runs out, handing
// each to `take` (sender, packet), which gives the address when the packet answers the probe.
// The result once the probing is over (found, or the wait failed); nullopt to try again.
template <class Take>
std::optional<int> await_answer(int icmp, int attempt, timeval& left, in_addr_t& out, Take&& take) {
  timeval wait = left;
  // The time left is divided by the attempts still to come. Of 3000 ms the first gets 1000; if it
  // uses them, the second gets 2000 / 2 = 1000 and the third all of the rest. Time an attempt does
  // not use passes to the later ones.
  timeval_div(wait, probe_attempts - attempt);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(to_ms(wait));
  for (;;) {
    // Computed anew for each packet, because a raw ICMP socket also receives traffic that has
    // nothing to do with the probe, and that must not prolong the attempt.
    const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(
        until - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return std::nullopt;
    const int ready = wait_readable(icmp, to_timeval(remaining), left);
    if (ready < 0) return gate_wait;
    if (ready == 0) return std::nullopt;
    std::array<std::uint8_t, 1500> packet{};
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = ::recvfrom(icmp, packet.data(), packet.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) return gate_wait;
    if (const auto found = take(
            from, std::span<const std::uint8_t>(packet).first(static_cast<std::size_t>(got)))) {
      out = *found;
      return gate_found;
    }
  }
}

}  // namespace

std::optional<sockaddr_in> echo_server_addr() {
  const char* name = "ECHOSVR_ADDR";
  auto text = environment("ECHOSVR_ADDR");
  // `name` follows the variable actually used, so that a complaint about the port names the right
  // one.
  if (!text) text = environment(name = "GKADDR");
  if (!text) return std::nullopt;
  if (text->find(':') == std::string::npos) text->append(":" + std::to_string(echo_default_port));
  if (text->size() + 1 > echo_text_max) return std::nullopt;
  // A port that is none is named, and the server is asked on the usual one.
  const int port = app_address_port(name, *text, echo_default_port);
  // Cuts the text at the colon and puts back the port that was settled on, whether it was given,
  // defaulted or replaced.
  text->resize(text->find(':'));
  text->append(":" + std::to_string(port));
  return sock_aton(*text);
}

std::optional<sockaddr_in> echo_gateway_addr(const sockaddr_in*, int len) {
  // Only the length is checked; the address itself is never read, so it may be null here.
  if (len < static_cast<int>(sizeof(sockaddr_in))) return std::nullopt;
  echo_memory& memory = echo_result();
  const std::time_t now = std::time(nullptr);
  // The last condition drops an answer that seems to come from the future, as happens when the
  // system clock is set back; it could otherwise be kept far longer than 60 s.
  if (memory.held && now - memory.learned <= echo_keep_s && now >= memory.learned)
    return memory.address;
  // Forgotten before asking again, so a failed query does not leave the old answer in use.
  memory.held = false;

  const auto server = echo_server_addr();
  if (!server) return std::nullopt;
  platform::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (udp_bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) return std::nullopt;

  for (int pass = 0; pass < echo_passes; ++pass) {
    if (::sendto(fd.get(), echo_request.data(), echo_request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&*server), sizeof *server) < 0)
      return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(echo_wait.count()));
    if (ready < 0) return std::nullopt;
    // No answer within the wait: the next pass sends the request again, since either datagram may
    // have been lost.
    if (ready == 0) continue;
    std::array<std::uint8_t, echo_read_size> reply{};
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = ::recvfrom(fd.get(), reply.data(), reply.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) return std::nullopt;
    // Anyone can send to our port: only a whole answer from the server we asked is believed.
    if (from.sin_addr.s_addr != server->sin_addr.s_addr || from.sin_port != server->sin_port ||
        static_cast<std::size_t>(got) < echo_reply_size ||
        !std::equal(echo_reply.begin(), echo_reply.end(), reply.begin()))
      continue;
    sockaddr_in found{};
    found.sin_family = AF_INET;
    // The address is at bytes 12 to 15 and the port at 16 and 17. Both are copied unconverted,
    // because sockaddr_in holds them in network order.
    std::memcpy(&found.sin_addr.s_addr, reply.data() + echo_reply.size(), 4);
    std::memcpy(&found.sin_port, reply.data() + echo_reply.size() + 4, 2);
    memory = {found, std::time(nullptr), true};
    return found;
  }
  return std::nullopt;
}

std::optional<sockaddr_in> trace_gateway_addr(const sockaddr_in& dest) {
  if (dest.sin_family != AF_INET) return std::nullopt;
  const int metric = environment_int("GATE_METRIC", 0);
  const int timeout = environment_int("GATE_TIMEOUT", default_gate_timeout_ms);
  in_addr_t found = 0;
  // A metric of 0 starts at step 1, whose probes have a TTL of 2. A metric of 8 or more starts
  // beyond the highest step and finds nothing. Only the address is filled in below; the port stays
  // 0.
  if (get_gate_addr(dest.sin_addr.s_addr, metric + 1, timeout, found) != gate_found)
    return std::nullopt;
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_addr.s_addr = found;
  return out;
}

std::optional<sockaddr_in> detect_gateway_addr(const sockaddr_in* dest, int len) {
  // The echo answer does not depend on `dest`, so it is tried even when that is null; tracing
  // needs a destination.
  if (auto echoed = echo_gateway_addr(dest, len)) return echoed;
  if (dest == nullptr) return std::nullopt;
  return trace_gateway_addr(*dest);
}

int get_gate_addr(in_addr_t dest, int first_step, int timeout_ms, in_addr_t& out) {
  if (first_step > highest_step) return gate_nothing;
  int result = gate_nothing;
  in_addr_t outside = 0;
  timeval left{};
  for (int step = first_step; result == gate_nothing && step <= highest_step; ++step) {
    // Each step gets the full timeout, so eight silent steps at 3000 ms take about 24 s. What the
    // successful step leaves over is all that the ping afterwards may use.
    left = to_timeval(std::chrono::milliseconds(timeout_ms));
    // Only gate_nothing leads to the next step; a failed socket call ends the search with its
    // code.
    result = get_outside_addr(dest, step, left, outside);
  }
  if (result != gate_found) return result;
  return get_gate_addr_ex(outside, first_step, left, out);
}

int get_outside_addr(in_addr_t dest, int step, timeval& left, in_addr_t& out) {
  const std::uint16_t port = probe_port();
  platform::unique_fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!udp) return gate_no_udp_socket;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The fixed source port is what parse_probe_answer looks for in the quoted datagram.
  local.sin_port = htons(port);
  const int reuse = 1;
  ::setsockopt(udp.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(udp.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return gate_udp_bind;
  // Step 1 sends with TTL 2: the first router lowers it to 1 and passes the probe on, the second
  // lowers it to 0 and reports the time exceeded.
  const int ttl = step + 1;
  if (::setsockopt(udp.get(), IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return gate_set_ttl;
  // Opened before the first probe is sent, so that a quick answer is not missed. Raw sockets need
  // a privilege on Linux, without which the function ends here.
  platform::unique_fd icmp(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!icmp) return gate_no_icmp_socket;

  for (int attempt = 0; attempt < probe_attempts; ++attempt) {
    // Each attempt uses its own port, 20000 to 20002, so a late answer to an earlier probe is not
    // taken for this one's.
    const auto dest_port = static_cast<std::uint16_t>(probe_base_port + attempt);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dest;
    to.sin_port = htons(dest_port);
    const std::array<std::uint8_t, probe_size> probe{};
    if (::sendto(udp.get(), probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) < 0)
      return gate_udp_send;
    const auto answer = await_answer(icmp.get(), attempt, left, out,
                                     [&](const sockaddr_in&, std::span<const std::uint8_t> p) {
                                       return parse_probe_answer(p, port, dest_port);
                                     });
    if (answer) return *answer;
  }
  return gate_nothing;
}

int get_gate_addr_ex(in_addr_t outside, int index, timeval& left, in_addr_t& out) {
  platform::unique_fd icmp(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!icmp) return gate_no_icmp_socket;
  std::array<std::uint8_t, ip_options_size> options{};
  // The NOP moves the address slots to offset 4 of the options, a 4-byte boundary.
  options[0] = opt_nop;
  options[1] = opt_record_route;
  options[2] = record_route_length;
  options[3] = record_route_first_pointer;
  if (::setsockopt(icmp.get(), IPPROTO_IP, IP_OPTIONS, options.data(), options.size()) != 0)
    return gate_set_record_route;
  const auto identifier = static_cast<std::uint16_t>(::getpid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = outside;

  for (int attempt = 0; attempt < probe_attempts; ++attempt) {
    const auto request = build_echo_request(identifier, icmp_sequence()++);
    if (::sendto(icmp.get(), request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
      return gate_echo_send;
    const auto answer = await_answer(
        icmp.get(), attempt, left, out,
        [&](const sockaddr_in& from, std::span<const std::uint8_t> p) -> std::optional<in_addr_t> {
          // The raw socket sees every ICMP packet for this host, so answers from others are passed
          // over and the wait goes on.
          if (from.sin_addr.s_addr != outside) return std::nullopt;  // not the router
          return parse_record_route(p, identifier, index);
        });
    if (answer) return *answer;
  }
  return gate_nothing;
}

std::optional<in_addr_t> parse_probe_answer(std::span<const std::uint8_t> packet,
                                            std::uint16_t probe_port, std::uint16_t dest_port) {
  const auto ip = split_ip(packet);
  if (!ip || ip->payload.size() < icmp_header_size) return std::nullopt;
  const std::uint8_t type = ip->payload[0];
  const std::uint8_t code = ip->payload[1];
  // A router on the way reports the exceeded TTL; port unreachable comes from the destination
  // itself when the TTL was enough to reach it.
  const bool exceeded = type == icmp_time_exceeded && code == 0;
  const bool unreachable = type == icmp_unreachable && code == icmp_port_unreachable;
  if (!exceeded && !unreachable) return std::nullopt;
  // The quoted datagram must be our own probe, or anyone could name our router for us.
  const auto quoted = split_ip(ip->payload.subspan(icmp_header_size));
  if (!quoted || quoted->header[9] != ip_proto_udp || quoted->payload.size() < udp_header_size)
    return std::nullopt;
  common::byte_reader udp(quoted->payload);
  const std::uint16_t source_port = udp.be16();
  const std::uint16_t to_port = udp.be16();
  if (source_port != probe_port || to_port != dest_port) return std::nullopt;
  // The outer source is the sender of the error, the router we are looking for.
  return ip->source;
}

std::optional<in_addr_t> parse_record_route(std::span<const std::uint8_t> packet,
                                            std::uint16_t identifier, int index) {
  const auto ip = split_ip(packet);
  // A header of just 20 bytes has no options and so no recorded route.
  if (!ip || ip->header.size() <= ip_min_header || ip->payload.size() < icmp_header_size)
    return std::nullopt;
  if (ip->payload[0] != icmp_echo_reply) return std::nullopt;
  // Read low byte first, matching the le16 in build_echo_request. The sequence is not compared, so
  // a late answer to an earlier attempt counts too.
  const auto got_identifier = static_cast<std::uint16_t>(ip->payload[4] | ip->payload[5] << 8);
  if (got_identifier != identifier) return std::nullopt;
  auto options = ip->header.subspan(ip_min_header);
  while (!options.empty() && options[0] == opt_nop) options = options.subspan(1);
  if (options.size() < 3 || options[0] != opt_record_route) return std::nullopt;
  const std::size_t length = options[1];
  const std::size_t pointer = options[2];
  // The option's own length and the header's bound every entry that is read.
  if (length < 3 || length > options.size() || pointer < record_route_first_pointer ||
      pointer - 1 > length)
    return std::nullopt;
  // The pointer marks the next free slot. At 12, (12 - 4) / 4 = 2 addresses are recorded, and
  // index 1 is read from offset 3 + 4 = 7. A full option has pointer 40, giving 9.
  const std::size_t recorded = (pointer - record_route_first_pointer) / 4;
  if (index < 0 || static_cast<std::size_t>(index) >= recorded) return std::nullopt;
  const std::size_t at = 3 + 4 * static_cast<std::size_t>(index);
  if (at + 4 > length) return std::nullopt;
  in_addr_t address = 0;
  std::memcpy(&address, options.data() + at, sizeof address);
  return address;
}

std::array<std::uint8_t, 56> build_echo_request(std::uint16_t identifier, std::uint16_t sequence) {
  std::array<std::uint8_t, echo_size> request{};
  common::byte_writer out(request);
  out.u8(icmp_echo);
  out.u8(0);
  // The checksum field must be zero while the sum is taken; the result is then stored over it at
  // offset 2.
  out.le16(0);
  out.le16(identifier);
  out.le16(sequence);
  const std::uint16_t sum = in_chksum(request);
  // Copied as it lies in memory, because in_chksum also loads its words that way. This gives the
  // right bytes on either byte order.
  std::memcpy(request.data() + 2, &sum, sizeof sum);
  return request;
}

std::uint16_t in_chksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    std::uint16_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    sum += word;
  }
  if (i < bytes.size()) {
    std::uint16_t word = 0;
    std::memcpy(&word, bytes.data() + i, 1);  // the odd byte as the word's first byte
    sum += word;
  }
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  // Carries have been folded back in by now: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002, and the
  // result is 0xFFFD.
  return static_cast<std::uint16_t>(~sum);
}

void timeval_sub(timeval& a, const timeval& b) {
  // Worked out in whole microseconds, so no borrow between the fields is needed: 1.2 s less 0.5 s
  // is 700000. A result below zero becomes zero, which ends the waiting.
  const std::int64_t left = (a.tv_sec - b.tv_sec) * 1000000LL + (a.tv_usec - b.tv_usec);
  if (left <= 0) {
    a = {};
    return;
  }
  a.tv_sec = static_cast<time_t>(left / 1000000);
  a.tv_usec = static_cast<suseconds_t>(left % 1000000);
}

void timeval_div(timeval& a, int n) {
  // Division by zero is skipped and the time stays as it was.
  if (n == 0) return;
  const std::int64_t total = (a.tv_sec * 1000000LL + a.tv_usec) / n;
  a.tv_sec = static_cast<time_t>(total / 1000000);
  a.tv_usec = static_cast<suseconds_t>(total % 1000000);
}

// Forgets the remembered answer, so the next echo_gateway_addr asks the server again.
void echo_gateway_reset() { echo_result() = {}; }

}  // namespace framework
