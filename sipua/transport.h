// The SIP datagram transport: receives, filters and hands datagrams to the stack, and sends what
// the stack queued. A STUN answer changes our contact only when it answers our own request and
// comes from our STUN server.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "sipua/runtime/ksock.h"

namespace sipua {

class app;

// Live server transactions are bounded, so a flood cannot take the memory: past this many, a
// new request from anyone but our servers is told to come back later.
inline constexpr int max_server_transactions = 128;

int transport_send(ksock& entry);
int transport_recv(ksock& entry);
int transport_error(ksock& entry);
// Compiles the spam expression (ours when pattern is null) once at start-up; a pattern that does
// not compile turns the filter off.
bool transport_spam_compile(const char* pattern = nullptr);
bool transport_spam_filter(std::string_view text);
// 0 when the datagram was the STUN answer to our request from our server (and was used), -1
// for anything else.
int transport_stun_filter(app& a, std::span<const std::uint8_t> bytes, const sockaddr_in& source);
int msg_send(app& a, std::span<const char> text, std::string_view host, int port);

}  // namespace sipua
