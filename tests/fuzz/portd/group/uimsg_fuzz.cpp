// Group datagrams: each record is one datagram of another gateway, read as the group sockets
// read it and served by all three roles (a member, a server and the server's partner) on the
// real GSM port, so that whatever they forward goes the module's way.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/store.h"
#include "portd/group/group_cli.h"
#include "portd/group/group_svr.h"
#include "portd/group/gsm_group.h"
#include "portd/group/uimsg.h"
#include "tests/fuzz/portd/port_setup.h"

namespace {

int answers = -1;  // where the server's answers go
sockaddr_in answers_address{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::port_settings();
  platform::setsyscfg("L1_GROUP_MODE", "CLI");
  platform::setsyscfg("L1_GSM_NUMBER", "5550001");
  platform::setsyscfg("L1_GROUP_SVR", "127.0.0.1");
  answers = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  answers_address.sin_family = AF_INET;
  answers_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(answers, reinterpret_cast<const sockaddr*>(&answers_address), sizeof answers_address);
  socklen_t length = sizeof answers_address;
  ::getsockname(answers, reinterpret_cast<sockaddr*>(&answers_address), &length);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::ports p;
  if (!p.fxo_ok) return 0;
  portd::gsm_group_line line(*p.fxo);
  auto client = portd::cli_create(line);
  portd::group_svr server;
  server.line = &line;
  server.peer = answers_address;
  server.conn.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  server.partner = std::make_unique<portd::group_partner>();
  server.partner->server = &server;

  fuzzing::input_cursor in(data, size);
  char drained[600];
  while (!in.empty()) {
    const std::uint8_t kind = in.byte();
    const auto datagram = in.record16();
    portd::uimsg_conn conn;
    conn.left = std::min(datagram.size(), conn.buffer.size());
    std::memcpy(conn.buffer.data(), datagram.data(), conn.left);
    portd::uimsg message;
    if (portd::receive_and_parse_uimsg(conn, message) == 1) {
      switch (kind % 3) {
        case 0:
          if (client) portd::cli_handle_msg(*client, message);
          break;
        case 1:
          portd::svr_handle_msg(server, message, fuzzing::text_of(datagram.first(conn.left)));
          break;
        default:
          portd::partner_handle_msg(*server.partner, message);
          break;
      }
    }
    fuzzing::advance(std::chrono::milliseconds((kind / 3) * 50));
    while (::recv(answers, drained, sizeof drained, 0) >= 0) {
    }
    p.drain();
  }
  return 0;
}
