// The media ciphers that a session's "crypt" attribute chooses: each scrambles the RTP packets
// of one RTP session for a server that requires it. The algorithms are the cipher family's; the
// framings, padding and key sources of the media side are here.
#pragma once

#include <cstdint>
#include <memory>

#include "voxd/crypt/rtp_crypt.h"

namespace voxd {

class rtp_session;

// Each constructor returns null when its settings are missing or wrong.
std::unique_ptr<rtp_crypt> create_fast_crypt();  // "X-ACrypt"
// Options "et263-crypt-type" and "et263-crypt-depth".
std::unique_ptr<rtp_crypt> create_et263_crypt();
// The key byte is the low 8 bits of the session's call reference value.
std::unique_ptr<rtp_crypt> create_vos2000_crypt(unsigned value);
// Redirects the session's RTP to port (4001 when 0) at the peer's address on the first packet.
std::unique_ptr<rtp_crypt> create_avs_crypt(rtp_session& session, std::uint16_t port);
// Version 1 only; the tables of the given mode.
std::unique_ptr<rtp_crypt> create_n2c_crypt(std::uint16_t version, int mode);
// The store's ECM_CRYPT_KEY; there is no built-in phrase on the media side.
std::unique_ptr<rtp_crypt> create_ecm_crypt();
// XOR_CRYPT_KEY.
std::unique_ptr<rtp_crypt> create_xor_crypt();

// Stands in for a cipher that could not be made: nothing is sent and nothing is taken, so voice
// never leaves in the clear when the session asked for a cipher.
std::unique_ptr<rtp_crypt> create_withheld_crypt();

inline constexpr std::uint16_t avs_default_port = 4001;

}  // namespace voxd
