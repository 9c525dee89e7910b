// SIP datagrams into a running phone. Each goes the whole way a received one goes: the signalling
// cipher that the input's first byte chooses (or none), the filters, the parser, the
// transactions and the phone's handling; what the phone answers is scrambled as it would be.
// With bit 4 of that byte the records are clear text that a server scrambles first, so the
// parser behind each cipher sees more than noise.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sipua/transport.h"
#include "tests/fuzz/sipua/running_phone.h"

namespace {

int sender = -1;

void choose_cipher(sipua::settings& cfg, std::uint8_t choice) {
  cfg.fast_crypt = cfg.rc4_crypt = cfg.et263_crypt = cfg.vos_crypt = cfg.avs_crypt = cfg.n2c_crypt =
      cfg.ecm_crypt = cfg.xor_crypt = false;
  bool* const ciphers[] = {nullptr,          &cfg.fast_crypt, &cfg.rc4_crypt,
                           &cfg.et263_crypt, &cfg.vos_crypt,  &cfg.avs_crypt,
                           &cfg.n2c_crypt,   &cfg.ecm_crypt,  &cfg.xor_crypt};
  if (bool* chosen = ciphers[choice % std::size(ciphers)]) *chosen = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::phone_settings();
  sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::input_cursor in(data, size);
  const std::uint8_t mode = in.byte();
  choose_cipher(sipua::config(), mode & 0x0f);
  fuzzing::running_phone phone;
  if (!phone.ready()) return 0;
  while (!in.empty()) {
    const auto record = in.record16();
    std::vector<std::uint8_t> datagram(record.begin(), record.end());
    if ((mode & 0x10) != 0) sipua::transport_encrypt(phone.app->phone, datagram);
    if (::sendto(sender, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&phone.address), sizeof phone.address) < 0)
      break;
    sipua::transport_recv(*phone.sip);
    phone.turn();
  }
  return 0;
}
