// Finding the public address of the router in front of us, for a device whose router forwards
// the media ports to it: first by asking an echo server which address our request came from,
// else by probing the path (UDP probes with a growing TTL find the first router outside, and an
// ICMP echo to it with record-route shows the address our router used on its outside).
// Everything here blocks the calling thread.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace framework {

inline constexpr std::uint16_t echo_default_port = 54210;

// Result codes of the probes.
enum gate_result : int {
  gate_found = 0,
  gate_no_udp_socket = 1,
  gate_udp_bind = 2,
  gate_set_ttl = 3,
  gate_udp_send = 4,
  gate_no_icmp_socket = 5,
  gate_set_record_route = 6,
  gate_echo_send = 7,
  gate_wait = 8,
  gate_nothing = 20,
};

// The echo server: ECHOSVR_ADDR, else GKADDR ("a.b.c.d[:port]"); nullopt when neither is set
// (there is no built-in server) or the text does not parse.
std::optional<sockaddr_in> echo_server_addr();

// The echo exchange, then the probe towards dest. A found address, or nullopt.
std::optional<sockaddr_in> detect_gateway_addr(const sockaddr_in* dest, int len);
// The echo exchange: up to 8 requests 250 ms apart; the answer is kept for 60 s. Only an answer
// from the server we asked counts. len below 16 gives nullopt; local is not used.
std::optional<sockaddr_in> echo_gateway_addr(const sockaddr_in* local, int len);
// The probe, with GATE_METRIC and GATE_TIMEOUT from the environment; the port is 0.
std::optional<sockaddr_in> trace_gateway_addr(const sockaddr_in& dest);

// The probe's steps; addresses in network order; they return a gate_result.
int get_gate_addr(in_addr_t dest, int first_step, int timeout_ms, in_addr_t& out);
int get_outside_addr(in_addr_t dest, int step, timeval& left, in_addr_t& out);
int get_gate_addr_ex(in_addr_t outside, int index, timeval& left, in_addr_t& out);

// What an ICMP reply read from a raw socket tells, each length checked before it is read.
// The sender of a Time Exceeded or port-unreachable message quoting our UDP probe.
std::optional<in_addr_t> parse_probe_answer(std::span<const std::uint8_t> packet,
                                            std::uint16_t probe_port, std::uint16_t dest_port);
// The record-route entry `index` of an echo reply with our identifier.
std::optional<in_addr_t> parse_record_route(std::span<const std::uint8_t> packet,
                                            std::uint16_t identifier, int index);
// The 56-byte echo request: identifier and sequence low byte first.
std::array<std::uint8_t, 56> build_echo_request(std::uint16_t identifier, std::uint16_t sequence);

// The Internet checksum (RFC 1071) over the bytes in memory order; store the result as it is.
std::uint16_t in_chksum(std::span<const std::uint8_t> bytes);
// a = a - b, or {0, 0} when b is not earlier than a.
void timeval_sub(timeval& a, const timeval& b);
// a = a / n; nothing when n is 0.
void timeval_div(timeval& a, int n);

// Forgets the kept echo answer (tests).
void echo_gateway_reset();

}  // namespace framework
