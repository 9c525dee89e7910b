#include "sipua/resolv_srv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/byte_io.h"

namespace sipua {
namespace {

void put_name(common::byte_writer& out, std::string_view name) {
  while (!name.empty()) {
    const auto dot = name.find('.');
    const auto label = name.substr(0, dot);
    out.u8(static_cast<std::uint8_t>(label.size()));
    out.text(label, label.size());
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  out.u8(0);
}

struct srv_record {
  std::string_view target;
  std::uint16_t priority, port;
};
struct a_record {
  std::string_view name;
  const char* address;
};

// An answer to id for "_sip._udp.example.test": its SRV records and additional A records.
std::vector<std::uint8_t> answer(std::uint16_t id, std::span<const srv_record> srvs,
                                 std::span<const a_record> as) {
  std::vector<std::uint8_t> packet;
  common::byte_writer out(packet);
  out.be16(id);
  out.be16(0x8180);  // a response, recursion desired and available
  out.be16(1);
  out.be16(static_cast<std::uint16_t>(srvs.size()));
  out.be16(0);
  out.be16(static_cast<std::uint16_t>(as.size()));
  put_name(out, "_sip._udp.example.test");
  out.be16(33);
  out.be16(1);
  for (const auto& r : srvs) {
    out.be16(0xc00c);  // the question's name
    out.be16(33);
    out.be16(1);
    out.be32(300);
    std::vector<std::uint8_t> data;
    common::byte_writer rdata(data);
    rdata.be16(r.priority);
    rdata.be16(10);
    rdata.be16(r.port);
    put_name(rdata, r.target);
    out.be16(static_cast<std::uint16_t>(data.size()));
    out.bytes(data);
  }
  for (const auto& a : as) {
    put_name(out, a.name);
    out.be16(1);
    out.be16(1);
    out.be32(300);
    out.be16(4);
    in_addr address{};
    inet_aton(a.address, &address);
    out.bytes({reinterpret_cast<const std::uint8_t*>(&address), 4});
  }
  return packet;
}

std::string dotted(in_addr address) { return inet_ntoa(address); }

TEST(SrvAnswer, SortsByPriorityAndTakesAddressesFromTheAdditionalSection) {
  const srv_record srvs[] = {{"backup.example.test", 20, 5070},
                             {"main.example.test", 10, 0},
                             {"other.example.test", 20, 5080}};
  const a_record as[] = {{"MAIN.example.test", "10.0.0.1"},
                         {"backup.example.test", "10.0.0.2"},
                         {"backup.example.test.evil", "10.0.0.9"}};
  const auto entries = parse_srv_answer(answer(7, srvs, as));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].target, "main.example.test");
  EXPECT_EQ(dotted((*entries)[0].address), "10.0.0.1");    // names compare without case
  EXPECT_EQ((*entries)[1].target, "backup.example.test");  // equal priorities keep their order
  EXPECT_EQ(dotted((*entries)[1].address), "10.0.0.2");    // a longer name is another host
  EXPECT_EQ((*entries)[1].port, 5070);
  EXPECT_EQ((*entries)[2].address.s_addr, 0u);  // no A record: no address

  auto cut = answer(7, srvs, as);
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(parse_srv_answer(cut));
  EXPECT_FALSE(parse_srv_answer(std::vector<std::uint8_t>(5)));
}

// One name server on loopback that answers each query with the SRV answer given.
class srv_server {
 public:
  explicit srv_server(bool silent = false) : silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in here{};
    here.sin_family = AF_INET;
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&here), sizeof here);
    socklen_t size = sizeof address_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size);
    thread_ = std::thread([this] { serve(); });
  }
  ~srv_server() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  sockaddr_in address() const { return address_; }

 private:
  void serve() {
    std::uint8_t query[512];
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got =
        ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 2 || silent_) return;
    const srv_record srvs[] = {{"b.example.test", 5, 5062}, {"a.example.test", 1, 0}};
    const a_record as[] = {{"a.example.test", "127.0.0.7"}, {"b.example.test", "127.0.0.8"}};
    const auto reply = answer(static_cast<std::uint16_t>(query[0] << 8 | query[1]), srvs, as);
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), size);
  }
  bool silent_;
  int fd_ = -1;
  sockaddr_in address_{};
  std::thread thread_;
};

TEST(SrvLookup, AsksOurServerAndReadsPrimaryAndSecondary) {
  srv_server server;
  const sockaddr_in servers[] = {server.address()};
  srv_table table;
  std::uint16_t port = 0;
  int found = 0;
  const auto address = table.getsrvadr(servers, "example.test", port, found);
  ASSERT_TRUE(address);
  EXPECT_EQ(dotted(*address), "127.0.0.7");
  EXPECT_EQ(port, default_srv_port);  // the record gave none
  EXPECT_EQ(found, srv_found);
  ASSERT_TRUE(table.get_secondary_server());
  EXPECT_EQ(table.get_secondary_server()->port, 5062);
  EXPECT_EQ(table.get_primary_server()->target, "a.example.test");
}

TEST(SrvLookup, SilenceAndNoServerAreNotFound) {
  srv_server server(true);
  const sockaddr_in servers[] = {server.address()};
  srv_table table;
  std::uint16_t port = 0;
  int found = 9;
  EXPECT_FALSE(
      table.getsrvadr(servers, "example.test", port, found, std::chrono::milliseconds(200)));
  EXPECT_EQ(found, 0);
  EXPECT_FALSE(table.get_primary_server());
  EXPECT_FALSE(table.getsrvadr({}, "example.test", port, found));
}

TEST(SrvLookup, AddressesFromDottedTextOrNames) {
  EXPECT_EQ(dotted(*getaddress("10.1.2.3")), "10.1.2.3");
  EXPECT_FALSE(getaddress(""));
}

}  // namespace
}  // namespace sipua
