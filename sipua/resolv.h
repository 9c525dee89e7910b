// The DNS resolver: A queries to the configured servers with random ids, answers taken only
// from a server we asked with our id, a cache, "/etc/hosts", and blocking lookups for start-up.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sipua/runtime/ksock.h"
#include "sipua/runtime/ktimer.h"

namespace sipua {

class app;

// Completion of an asynchronous lookup: failed, and the address when found.
using resolver_callback = std::function<void(bool failed, const in_addr& address)>;

inline constexpr std::size_t max_name_servers = 10;

class resolver {
 public:
  explicit resolver(app& owner) : owner_(&owner) {}
  ~resolver();
  resolver(const resolver&) = delete;
  resolver& operator=(const resolver&) = delete;

  int start(const std::string& resolv_conf, const std::string& hosts);
  std::optional<in_addr> lookup(const std::string& name);  // cache and hosts only
  int go(const std::string& name, resolver_callback done);
  // Blocks up to the time-out, or until a server says that the name has no address (it does
  // not exist, or the answer is a CNAME alone).
  std::optional<in_addr> instant_go(const std::string& name, std::chrono::seconds timeout,
                                    bool use_cache);
  int run();  // one step: expiries, time-outs, queries not yet sent
  int socket() const { return socket_; }

  // The read handler's work: one datagram from source. Only an answer from a server we asked,
  // with the id of a query we sent for that name, is taken.
  void take_answer(std::span<const std::uint8_t> datagram, const sockaddr_in& source);
  const std::vector<sockaddr_in>& name_servers() const { return servers_; }
  std::size_t waiting() const { return waits_.size(); }

 private:
  // Lifetimes run on the monotonic clock: a wall clock stepped back a year must not keep an
  // answer, or a lookup that nobody answers, for that year.
  struct wait_item {
    monotonic_clock::time_point deadline{};
    std::string name;
    std::uint16_t id = 0;
    bool sent = false;
    resolver_callback done;
  };
  struct cached {
    std::optional<monotonic_clock::time_point> expiry;  // none: for ever (the hosts file)
    in_addr address{};
  };

  void remember(const std::string& name, in_addr address,
                std::optional<monotonic_clock::time_point> expiry);
  std::vector<std::uint8_t> query(const std::string& name, std::uint16_t& id) const;
  bool from_server(const sockaddr_in& source) const;

  app* owner_;
  int socket_ = -1;
  std::vector<sockaddr_in> servers_;
  std::multimap<std::string, cached> cache_;  // by name; equal names keep arrival order
  std::list<wait_item> waits_;
};

int resolv_send(ksock& entry);  // entry.data is the resolver
int resolv_recv(ksock& entry);
int resolv_error(ksock& entry);

// The address of an A answer for name (its owner or one of its aliases), or none: also for a
// CNAME-only answer, and for an answer whose id is not the one given.
std::optional<in_addr> parse_a_answer(std::span<const std::uint8_t> datagram,
                                      const std::string& name, std::uint16_t id);

}  // namespace sipua
