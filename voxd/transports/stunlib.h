// A small STUN client, one handler per socket: it asks the STUN server which public address the
// socket's datagrams leave with, and sends short "ha" datagrams that open the NAT's mapping
// towards a peer before the media flows.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <deque>
#include <span>

#include "common/stun.h"

namespace voxd {

struct stun_handler {
  int udp_socket = -1;
  int tcp_socket = -1;
  unsigned nat_num = 0;
  sockaddr_in server{};
  sockaddr_in nat_addr{};  // the mapped address of the last answer; all zero until one
  common::StunAtrString shs_username, shs_password;
  common::StunAtrString bind_username, bind_password;
  // Ids of the requests still unanswered, newest last: only an answer to one of them counts.
  std::deque<std::array<std::uint8_t, 16>> pending;
};

void stun_handler_init(stun_handler& h);
void set_udp_socket(stun_handler& h, int fd);
void set_tcp_socket(stun_handler& h, int fd);
void set_nat_num(stun_handler& h, unsigned value);
void set_stun_servaddr(stun_handler& h, const sockaddr_in& address, socklen_t* length);
void get_nat_addr(const stun_handler& h, sockaddr_in& out, socklen_t* length);

// Bytes sent, or -1.
int send_bindingreq(stun_handler& h);
// Bytes of a Binding Response that answers us from our server (the NAT address is then set), 0
// for any other datagram, -1 on error.
int recv_bindingresp(stun_handler& h);
// The same check on a datagram already read; quiet, for the pool's handlers.
bool take_bindingresp(stun_handler& h, std::span<const std::uint8_t> bytes,
                      const sockaddr_in& source);
int send_shsreq(stun_handler& h);
int recv_shsresp(stun_handler& h);

// Sends count "ha" datagrams with TTL ttl + 1, then sets the TTL back to 255.
void stun_trysend(int fd, int ttl, const sockaddr_in& address, socklen_t length, int count);
int sendmessage(int fd, std::span<const std::uint8_t> bytes, const sockaddr_in& to);
void printaddr(const sockaddr_in& address);

}  // namespace voxd
