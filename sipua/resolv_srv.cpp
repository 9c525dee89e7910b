#include "sipua/resolv_srv.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <strings.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/byte_io.h"
#include "sipua/runtime/log.h"

namespace sipua {
namespace {

constexpr std::size_t dns_header_size = 12;
constexpr std::uint16_t type_a = 1, class_in = 1;
constexpr std::uint16_t ipv4_size = 4;
constexpr std::string_view sip_udp_prefix = "_sip._udp.";

// Names compared as DNS compares them: without case, a final dot or none.
bool same_name(std::string_view a, std::string_view b) {
  if (a.ends_with('.')) a.remove_suffix(1);
  if (b.ends_with('.')) b.remove_suffix(1);
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The name at the reader's position (possibly compressed), which the reader then passes.
std::optional<std::string> read_name(common::byte_reader& in,
                                     std::span<const std::uint8_t> packet) {
  const std::size_t at = in.consumed();
  char* name = nullptr;
  long encoded = 0;
  if (!in.ok() ||
      ares_expand_name(packet.data() + at, packet.data(), static_cast<int>(packet.size()), &name,
                       &encoded) != ARES_SUCCESS)
    return std::nullopt;
  std::string text(name);
  ares_free_string(name);
  in.skip(static_cast<std::size_t>(encoded));
  return in.ok() ? std::optional(text) : std::nullopt;
}

// Fills the addresses of the entries from the A records of the additional section.
bool read_additional(std::span<const std::uint8_t> packet, std::vector<srv_entry>& entries) {
  common::byte_reader in(packet);
  in.skip(4);  // id, flags
  const std::uint16_t questions = in.be16(), answers = in.be16(), authorities = in.be16(),
                      additional = in.be16();
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (!read_name(in, packet)) return false;
    in.skip(4);  // type, class
  }
  for (int i = 0; i < answers + authorities; ++i) {
    if (!read_name(in, packet)) return false;
    in.skip(8);  // type, class, time to live
    in.skip(in.be16());
  }
  for (std::uint16_t i = 0; i < additional; ++i) {
    const auto name = read_name(in, packet);
    if (!name) return false;
    const std::uint16_t type = in.be16(), klass = in.be16();
    in.skip(4);
    const std::uint16_t length = in.be16();
    const auto data = in.bytes(length);
    if (!in.ok()) return false;
    if (type != type_a || klass != class_in || length != ipv4_size) continue;
    for (srv_entry& entry : entries)
      if (same_name(entry.target, *name))
        std::copy_n(data.begin(), ipv4_size, reinterpret_cast<std::uint8_t*>(&entry.address));
  }
  return true;
}

struct srv_reply_free {
  void operator()(ares_srv_reply* reply) const { ares_free_data(reply); }
};

struct channel_free {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using channel_ptr = std::unique_ptr<std::remove_pointer_t<ares_channel>, channel_free>;

struct query_result {
  bool done = false;
  std::optional<std::vector<srv_entry>> entries;
};

void on_answer(void* data, int status, int, unsigned char* answer, int length) {
  auto& result = *static_cast<query_result*>(data);
  result.done = true;
  if (status == ARES_SUCCESS && answer != nullptr && length > 0)
    result.entries = parse_srv_answer({answer, static_cast<std::size_t>(length)});
}

}  // namespace

std::optional<std::vector<srv_entry>> parse_srv_answer(std::span<const std::uint8_t> answer) {
  if (answer.size() < dns_header_size) return std::nullopt;
  ares_srv_reply* parsed = nullptr;
  if (ares_parse_srv_reply(answer.data(), static_cast<int>(answer.size()), &parsed) != ARES_SUCCESS)
    return std::nullopt;
  std::unique_ptr<ares_srv_reply, srv_reply_free> owned(parsed);
  std::vector<srv_entry> entries;
  for (const ares_srv_reply* r = parsed; r != nullptr && entries.size() < max_srv_entries;
       r = r->next)
    entries.push_back({r->host != nullptr ? r->host : "", {}, r->port, r->priority});
  if (!read_additional(answer, entries)) return std::nullopt;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const srv_entry& a, const srv_entry& b) { return a.priority < b.priority; });
  return entries;
}

std::optional<in_addr> srv_table::getsrvadr(std::span<const sockaddr_in> servers,
                                            std::string_view domain, std::uint16_t& port,
                                            int& found, std::chrono::milliseconds timeout) {
  found = 0;
  entries_.clear();
  static const bool library_ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  if (!library_ready || servers.empty() || domain.empty()) return std::nullopt;

  ares_options options{};
  options.timeout = static_cast<int>(timeout.count());
  options.tries = 1;
  ares_channel raw = nullptr;
  if (ares_init_options(&raw, &options, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) != ARES_SUCCESS) {
    SIPUA_DEBUG("ares init error!");
    return std::nullopt;
  }
  channel_ptr channel(raw);
  // Our own name servers, never the host's configuration.
  std::vector<ares_addr_port_node> nodes(servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    nodes[i].family = AF_INET;
    nodes[i].addr.addr4 = servers[i].sin_addr;
    nodes[i].udp_port = ntohs(servers[i].sin_port);
    nodes[i].tcp_port = nodes[i].udp_port;
    nodes[i].next = i + 1 < servers.size() ? &nodes[i + 1] : nullptr;
  }
  if (ares_set_servers_ports(channel.get(), nodes.data()) != ARES_SUCCESS) return std::nullopt;

  const std::string name = std::string(sip_udp_prefix) + std::string(domain);
  query_result result;
  ares_query(channel.get(), name.c_str(), ns_c_in, ns_t_srv, on_answer, &result);
  while (!result.done) {
    fd_set readers, writers;
    FD_ZERO(&readers);
    FD_ZERO(&writers);
    const int count = ares_fds(channel.get(), &readers, &writers);
    if (count == 0) break;
    timeval wait{};
    timeval* left = ares_timeout(channel.get(), nullptr, &wait);
    if (select(count, &readers, &writers, nullptr, left) < 0 && errno != EINTR) break;
    ares_process(channel.get(), &readers, &writers);
  }
  channel.reset();  // completes a query still open, as cancelled
  if (!result.entries || result.entries->empty()) {
    SIPUA_DEBUG("srv lookup of %s found nothing", name.c_str());
    return std::nullopt;
  }
  entries_ = std::move(*result.entries);
  const srv_entry& first = entries_.front();
  port = first.port != 0 ? first.port : default_srv_port;
  found = srv_found;
  return first.address;
}

std::optional<in_addr> getaddress(std::string_view host) {
  const std::string text(host);
  in_addr address{};
  if (inet_aton(text.c_str(), &address) != 0) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (text.empty() || getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return address;
}

}  // namespace sipua
