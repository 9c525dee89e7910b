// The media cipher interface: an RTP session passes every RTP packet it sends through encrypt,
// every RTP and RTCP packet it receives through decrypt, and RTCP it sends through encrypt_rtcp.
// The ciphers themselves implement it; the session owns the one installed and frees it by its
// destructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace voxd {

class rtp_crypt {
 public:
  rtp_crypt() = default;
  virtual ~rtp_crypt() = default;
  rtp_crypt(const rtp_crypt&) = delete;
  rtp_crypt& operator=(const rtp_crypt&) = delete;

  // Scrambles an outgoing packet of `length` bytes. A cipher that grows the packet, or must not
  // touch the caller's bytes, points `packet` at a work buffer of its own, valid until the next
  // call on this object. The new length, or -1 (the packet is not sent).
  virtual int encrypt(std::uint8_t*& packet, std::size_t length) = 0;

  // Unscrambles a received packet of `length` bytes held at the start of `buffer`, leaving the
  // result at the start of the same buffer. The new length, or -1 (the packet is dropped).
  virtual int decrypt(std::span<std::uint8_t> buffer, std::size_t length) = 0;

  // RTCP that leaves the session; a cipher that does not scramble RTCP leaves it in the clear.
  virtual bool has_encrypt_rtcp() const { return false; }
  virtual int encrypt_rtcp(std::uint8_t*& /*packet*/, std::size_t length) {
    return static_cast<int>(length);
  }
};

}  // namespace voxd
