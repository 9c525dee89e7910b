// SRV lookups of a SIP domain ("_sip._udp." and the domain) through a c-ares channel of their own,
// with the addresses that the answer's additional section gives for its targets. Offered for a
// server given by domain; the start-up path resolves plain names.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sipua {

struct srv_entry {
  std::string target;
  in_addr address{};  // 0 until an A record of the answer names the target
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
};

inline constexpr std::size_t max_srv_entries = 16;
inline constexpr std::uint16_t default_srv_port = 5060;
inline constexpr int srv_found = 3;  // the found flag of a successful lookup

// The SRV records of an answer with the addresses of its additional A records, in priority
// order (equal priorities keep the answer's order), at most 16; none when it does not parse.
std::optional<std::vector<srv_entry>> parse_srv_answer(std::span<const std::uint8_t> answer);

// The table of the last lookup, for the primary and secondary server.
class srv_table {
 public:
  // Asks the name servers for "_sip._udp.DOMAIN" and waits at most the time-out. The first
  // entry's address, with its port (5060 when it has none) and found set to srv_found; "not
  // found" (none, found 0) for every failure.
  std::optional<in_addr> getsrvadr(std::span<const sockaddr_in> servers, std::string_view domain,
                                   std::uint16_t& port, int& found,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const srv_entry* get_primary_server() const { return entry(0); }
  const srv_entry* get_secondary_server() const { return entry(1); }
  const std::vector<srv_entry>& entries() const { return entries_; }

 private:
  const srv_entry* entry(std::size_t index) const {
    return index < entries_.size() ? &entries_[index] : nullptr;
  }
  std::vector<srv_entry> entries_;
};

// A dotted address, or a host name by the system's blocking lookup; none when neither works.
std::optional<in_addr> getaddress(std::string_view host);

}  // namespace sipua
