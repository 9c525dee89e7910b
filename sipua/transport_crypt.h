// The signalling ciphers of the SIP transport: exactly one scrambles each datagram, the first
// that is switched on, and the two directions try them in different orders (a server that wants
// one cipher may answer with another).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sipua {

class phone;

// Start-up: the cipher keys from the store, the settings of the cipher switched on, and the
// ciphers' debug lines into ours. 0, or -1 for a malformed key or a setting that the cipher
// refuses (named on standard error).
int transport_crypt_init();

// Scrambles an outgoing datagram in place or replaces it by its frame. A cipher that cannot
// frame the message (VOS2000 without its account, AVS on nothing) leaves it in the clear, as
// STUN requests and keepalives need; false when the cipher refused it, and it must not leave.
bool transport_encrypt(phone& p, std::vector<std::uint8_t>& data);

// Unscrambles the n bytes received at the start of buffer, leaving a NUL after the result. The
// new length, or none when the datagram is to be dropped (fast cipher, not whole blocks; a
// cipher that refused to work).
std::optional<std::size_t> transport_decrypt(phone& p, std::span<char> buffer, std::size_t n);

// The password of the number whose dial digits are id, for the VOS2000 cipher.
std::optional<std::string> get_vos_passwd_by_id(const phone& p, std::string_view id);

}  // namespace sipua
