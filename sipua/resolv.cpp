#include "sipua/resolv.h"

#include <ares.h>
#include <ares_dns.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <osipparser2/osip_port.h>

#include "common/byte_io.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "sipua/app.h"
#include "sipua/runtime/log.h"

namespace sipua {

namespace {

constexpr std::uint16_t dns_port = 53;
constexpr std::size_t max_line = 99;
constexpr std::chrono::seconds answer_lifetime{3600};

// The first two words of a line of resolv.conf or hosts, split at blanks.
std::pair<std::string_view, std::string_view> first_two_words(std::string_view line) {
  constexpr std::string_view blanks = " \t\r\v\f";
  const auto next = [&] {
    const std::size_t start = std::min(line.find_first_not_of(blanks), line.size());
    const std::size_t end = std::min(line.find_first_of(blanks, start), line.size());
    const std::string_view word = line.substr(start, end - start);
    line.remove_prefix(end);
    return word;
  };
  const std::string_view first = next();
  return {first, next()};
}
constexpr std::chrono::seconds wait_lifetime{60};
constexpr int exit_fatal_code = 255;
constexpr std::size_t dns_header_size = 12;
constexpr int dns_class_in = 1;
constexpr int dns_type_a = 1;
constexpr int recursion_desired = 1;
constexpr std::uint16_t flag_response = 0x8000;
constexpr std::uint16_t rcode_mask = 0x000F;
constexpr std::uint16_t rcode_no_error = 0;
constexpr std::uint16_t rcode_name_error = 3;  // the name does not exist

struct hostent_deleter {
  void operator()(hostent* h) const { ares_free_hostent(h); }
};

bool names_match(const hostent& answer, const std::string& name) {
  if (answer.h_name != nullptr && name == answer.h_name) return true;
  for (char** alias = answer.h_aliases; alias != nullptr && *alias != nullptr; ++alias)
    if (name == *alias) return true;
  return false;
}

// Whether an answer to our query is the last word on the name: the server says that it does
// not exist, or that it has no address. A server that failed or refused may be followed by
// another one that answers.
bool is_final(std::span<const std::uint8_t> datagram, std::uint16_t id) {
  common::byte_reader header(datagram);
  const std::uint16_t answer_id = header.be16();
  const std::uint16_t flags = header.be16();
  if (!header.ok() || answer_id != id || (flags & flag_response) == 0) return false;
  const std::uint16_t rcode = flags & rcode_mask;
  return rcode == rcode_no_error || rcode == rcode_name_error;
}

}  // namespace

std::optional<in_addr> parse_a_answer(std::span<const std::uint8_t> datagram,
                                      const std::string& name, std::uint16_t id) {
  common::byte_reader header(datagram);
  if (header.be16() != id || !header.ok() || datagram.size() < dns_header_size) return std::nullopt;
  hostent* parsed = nullptr;
  if (ares_parse_a_reply(datagram.data(), static_cast<int>(datagram.size()), &parsed, nullptr,
                         nullptr) != ARES_SUCCESS ||
      parsed == nullptr)
    return std::nullopt;
  std::unique_ptr<hostent, hostent_deleter> answer(parsed);
  if (!names_match(*answer, name) || answer->h_addrtype != AF_INET ||
      answer->h_addr_list == nullptr || answer->h_addr_list[0] == nullptr)
    return std::nullopt;  // a CNAME without an A record has no address
  in_addr address{};
  std::memcpy(&address, answer->h_addr_list[0], sizeof address);
  return address;
}

resolver::~resolver() {
  if (socket_ >= 0) ::close(socket_);
}

int resolver::start(const std::string& resolv_conf, const std::string& hosts) {
  const auto conf = platform::read_file(resolv_conf);
  if (!conf) {
    SIPUA_DEBUG("open config file error:%s", std::strerror(errno));
    return -1;
  }
  for (const std::string_view line : platform::text_lines(*conf)) {
    if (servers_.size() >= max_name_servers) break;
    if (line.size() + 1 > max_line) {
      SIPUA_DEBUG("the config line is too long!");
      continue;
    }
    const auto [keyword, value] = first_two_words(line);
    if (strcasecmp(std::string(keyword).c_str(), "nameserver") != 0) continue;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(dns_port);
    if (inet_aton(std::string(value).c_str(), &server.sin_addr) == 0) continue;
    servers_.push_back(server);
  }
  const auto table = platform::read_file(hosts);
  if (!table) {
    SIPUA_DEBUG("open hosts file error:%s", std::strerror(errno));
    return -1;
  }
  for (const std::string_view line : platform::text_lines(*table)) {
    if (line.starts_with("#")) continue;
    if (line.size() + 1 > max_line) {
      SIPUA_DEBUG("hosts file line too long!");
      continue;
    }
    const auto [address_text, name] = first_two_words(line);
    in_addr address{};
    if (name.empty() || inet_aton(std::string(address_text).c_str(), &address) == 0) continue;
    remember(std::string(name), address, std::nullopt);
  }
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    SIPUA_DEBUG("create resolver socket error!");
    return -1;
  }
  return 0;
}

void resolver::remember(const std::string& name, in_addr address,
                        std::optional<monotonic_clock::time_point> expiry) {
  cache_.emplace(name, cached{expiry, address});  // after equal names
}

std::optional<in_addr> resolver::lookup(const std::string& name) {
  const auto found = cache_.find(name);
  if (found == cache_.end()) return std::nullopt;
  return found->second.address;
}

int resolver::go(const std::string& name, resolver_callback done) {
  waits_.push_back({monotonic_clock::now() + wait_lifetime, name, 0, false, std::move(done)});
  return 0;
}

std::vector<std::uint8_t> resolver::query(const std::string& name, std::uint16_t& id) const {
  // A random id, so that an answer cannot be forged by counting our queries.
  id = static_cast<std::uint16_t>(osip_build_random_number());
  unsigned char* built = nullptr;
  int length = 0;
  if (ares_mkquery(name.c_str(), dns_class_in, dns_type_a, id, recursion_desired, &built,
                   &length) != ARES_SUCCESS ||
      built == nullptr)
    return {};
  std::vector<std::uint8_t> bytes(built, built + length);
  ares_free_string(built);
  return bytes;
}

bool resolver::from_server(const sockaddr_in& source) const {
  for (const sockaddr_in& server : servers_)
    if (server.sin_addr.s_addr == source.sin_addr.s_addr && server.sin_port == source.sin_port)
      return true;
  return false;
}

int resolver::run() {
  const auto now = monotonic_clock::now();
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->second.expiry && *it->second.expiry < now) {
      cache_.erase(it);  // one per pass
      break;
    }
  }
  for (auto it = waits_.begin(); it != waits_.end();) {
    if (it->deadline >= now) {
      ++it;
      continue;
    }
    resolver_callback done = std::move(it->done);
    it = waits_.erase(it);
    if (done) done(true, in_addr{});
  }
  for (wait_item& item : waits_) {
    if (item.sent) continue;
    item.sent = true;  // a query that cannot be built times out
    const std::vector<std::uint8_t> bytes = query(item.name, item.id);
    if (bytes.empty()) continue;
    for (const sockaddr_in& server : servers_) owner_->sockets.sendto(socket_, bytes, server);
  }
  return 0;
}

void resolver::take_answer(std::span<const std::uint8_t> datagram, const sockaddr_in& source) {
  if (!from_server(source)) return;
  for (auto it = waits_.begin(); it != waits_.end();) {
    const auto address = it->sent ? parse_a_answer(datagram, it->name, it->id) : std::nullopt;
    if (!address) {
      ++it;
      continue;
    }
    remember(it->name, *address, monotonic_clock::now() + answer_lifetime);
    resolver_callback done = std::move(it->done);
    it = waits_.erase(it);
    if (done) done(false, *address);
  }
}

std::optional<in_addr> resolver::instant_go(const std::string& name, std::chrono::seconds timeout,
                                            bool use_cache) {
  if (use_cache)
    if (auto cached_address = lookup(name)) return cached_address;
  platform::unique_fd own(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (own.get() < 0) {
    SIPUA_DEBUG("socket create error:%s", std::strerror(errno));
    std::exit(exit_fatal_code);
  }
  std::uint16_t id = 0;
  const std::vector<std::uint8_t> bytes = query(name, id);
  if (!bytes.empty())
    for (const sockaddr_in& server : servers_)
      ::sendto(own.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server),
               sizeof server);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      SIPUA_DEBUG("lookup of %s timed out", name.c_str());
      return std::nullopt;
    }
    pollfd waiting{own.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::nullopt;
    if (ready == 0) continue;
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    const ssize_t n = ::recvfrom(own.get(), owner_->buffer.data(), owner_->buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&source), &source_length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (!from_server(source)) continue;
    const std::span<const std::uint8_t> answer(
        reinterpret_cast<const std::uint8_t*>(owner_->buffer.data()), static_cast<std::size_t>(n));
    if (const auto address = parse_a_answer(answer, name, id)) {
      remember(name, *address, monotonic_clock::now() + answer_lifetime);
      return address;
    }
    // Waiting on would hold the whole program for nothing.
    if (is_final(answer, id)) {
      SIPUA_DEBUG("%s has no address", name.c_str());
      return std::nullopt;
    }
  }
}

int resolv_send(ksock& entry) {
  if (entry.send_queue.empty()) return 0;
  send_buf item = std::move(entry.send_queue.front());
  entry.send_queue.pop_front();
  const sockaddr* to =
      item.destination ? reinterpret_cast<const sockaddr*>(&*item.destination) : nullptr;
  const socklen_t to_length = item.destination ? sizeof(sockaddr_in) : 0;
  for (;;) {
    if (::sendto(entry.descriptor, item.data.data(), item.data.size(), 0, to, to_length) >= 0)
      return 0;
    if (errno == EINTR) continue;
    SIPUA_DEBUG("send error:%s", std::strerror(errno));
    return -1;
  }
}

int resolv_recv(ksock& entry) {
  auto* dns = static_cast<resolver*>(entry.data);
  if (dns == nullptr) return -1;
  // One datagram at a time on one thread: a buffer of its own, not on the stack.
  static std::array<std::uint8_t, shared_buffer_size> datagram;
  for (;;) {
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    const ssize_t n = ::recvfrom(entry.descriptor, datagram.data(), datagram.size(), 0,
                                 reinterpret_cast<sockaddr*>(&source), &source_length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    dns->take_answer({datagram.data(), static_cast<std::size_t>(n)}, source);
    return 0;
  }
}

int resolv_error(ksock&) { return 0; }

}  // namespace sipua
