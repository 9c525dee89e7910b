// VOS2000 signalling frames: an 8-byte header, the sender's account identifier, and the SIP text
// RC4-encrypted with that account's password, which the receiver looks up by the identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

inline constexpr std::uint16_t vos_protocol_id = 0x4B53;
inline constexpr std::uint16_t vos_algorithm_rc4 = 1;
inline constexpr std::size_t vos_header_size = 8;
inline constexpr std::size_t vos_identifier_max = 255;

// The password of an account identifier, or none. The programs pass their own account lookup.
using password_lookup = std::function<std::optional<std::string>(std::string_view identifier)>;

class vos_crypt {
 public:
  vos_crypt(std::string_view identifier, std::string_view password)
      : identifier_(identifier), password_(password) {}

  // Builds the frame of text; its length, or -1 when the identifier is empty or too long.
  int encrypt(std::span<const std::uint8_t> text);
  std::span<const std::uint8_t> frame() const { return out_; }

 private:
  std::string identifier_;
  std::string password_;
  std::vector<std::uint8_t> out_;
};

std::unique_ptr<vos_crypt> create_voscrypt(std::string_view identifier, std::string_view password);

// The user part of From (a request) or To (a response); empty without one, none when the text
// does not parse.
std::optional<std::string> get_vos_id_by_msg(std::string_view sip_text);

// Replaces buf by the frame of the SIP text it holds: the frame's length, or -1 (buf unchanged)
// when the message does not parse, has no identifier or the identifier no password.
int vos_encrypt(std::vector<std::uint8_t>& buf, const password_lookup& lookup);
// A valid frame with a known identifier becomes the SIP text at the start of buf, followed by
// zero bytes: the text's length. Anything else leaves buf as it was and gives -1.
int vos_decrypt(std::span<std::uint8_t> buf, const password_lookup& lookup);

}  // namespace crypto
