// SMS-server datagrams: each record is one datagram from the configured server's address to the
// gateway's SMS-server client, which sits on the real SMS side of the GSM port.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "portd/sms/pdu.h"
#include "portd/sms/smsudps.h"
#include "tests/fuzz/portd/port_setup.h"

namespace {

// Opened once per run and shared by all inputs, so replies left unread by one input would still be
// queued for the next.
int server = -1;
sockaddr_in server_address{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::port_settings();
  server = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  server_address.sin_family = AF_INET;
  server_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(server, reinterpret_cast<const sockaddr*>(&server_address), sizeof server_address);
  // The bind asked for port 0, so the port the kernel picked is read back here for the client to
  // be pointed at.
  socklen_t length = sizeof server_address;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&server_address), &length);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::ports p;
  if (!p.fxo_ok || !p.fxo->gsm || !p.fxo->gsm->sms_cli) return 0;
  auto& side = static_cast<portd::sms_service&>(*p.fxo->gsm->sms_cli);
  // Declared after the ports, so it is destroyed before the SMS side it was given.
  auto client = portd::sms_cli::create(side, 0, "127.0.0.1", ntohs(server_address.sin_port), "dev7",
                                       "pw", portd::coding_7bit);
  if (!client) return 0;
  sockaddr_in to{};
  socklen_t length = sizeof to;
  ::getsockname(client->fd.get(), reinterpret_cast<sockaddr*>(&to), &length);
  // Keeps the client's own port but sends to it over loopback, where the server socket is bound.
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  fuzzing::input_cursor in(data, size);
  char answers[4096];
  while (!in.empty()) {
    const std::uint8_t pause = in.byte();
    const auto datagram = in.record16();
    // A record can claim up to 65535 bytes, more than a UDP datagram over IPv4 carries (65507);
    // such a send fails and ends the input.
    if (::sendto(server, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0)
      break;
    client->receive();
    // A pause byte of 3 moves the clock 60 ms, in six steps that each check the timers.
    fuzzing::advance(std::chrono::milliseconds(pause * 20));
    // The socket is non-blocking, so this ends once the queue is empty; an empty datagram returns
    // 0 and does not stop it.
    while (::recv(server, answers, sizeof answers, 0) >= 0) {
    }
    p.drain();
  }
  return 0;
}
