#include "voxd/crypt/media_crypt.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "crypt/ecm.h"
#include "crypt/et263.h"
#include "crypt/fast.h"
#include "crypt/keys.h"
#include "crypt/n2c.h"
#include "crypt/xor_scrambler.h"
#include "framework/options.h"
#include "platform/store.h"
#include "voxd/rtp/rtp_session.h"

namespace voxd {

namespace {

constexpr std::uint8_t csrc_count_mask = 0x0f;
constexpr std::uint8_t rtp_version_2_plain = 0x80;  // no padding, extension or CSRCs
constexpr std::size_t vos_header_size = 2;
constexpr std::size_t vos_length_modulus = 256;
constexpr std::size_t avs_header_size = 4;
constexpr std::uint8_t avs_marker = 0x91;

// A work buffer that grows to the largest packet so far.
class work_buffer {
 public:
  std::uint8_t* take(std::size_t size) {
    if (bytes_.size() < size) bytes_.resize(size);
    return bytes_.data();
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

#define CRYPT_ERROR(text) std::fprintf(stderr, "%s:%s:%d: %s\n", __FILE__, __func__, __LINE__, text)

class fast_crypt final : public rtp_crypt {
 public:
  int encrypt(std::uint8_t*& packet, std::size_t length) override {
    if (length == 0) return -1;
    const std::size_t padded =
        (length + crypto::fast_block_size - 1) / crypto::fast_block_size * crypto::fast_block_size;
    std::uint8_t* out = work_.take(padded);
    std::copy_n(packet, length, out);
    std::fill(out + length, out + padded, 0);
    out[0] = static_cast<std::uint8_t>((out[0] & ~csrc_count_mask) | (padded - length));
    if (crypto::fast_encrypt({out, padded}, {out, padded}) != 0) return -1;
    packet = out;
    return static_cast<int>(padded);
  }

  int decrypt(std::span<std::uint8_t> buffer, std::size_t length) override {
    if (length == 0 || length > buffer.size()) return -1;
    const auto packet = buffer.first(length);
    if (crypto::fast_decrypt(packet, packet) != 0) return -1;
    const std::size_t pad = packet[0] & csrc_count_mask;
    // A pad count beyond one block, or beyond the packet, is a frame that lies.
    if (pad >= crypto::fast_block_size || pad >= length) return -1;
    packet[0] &= static_cast<std::uint8_t>(~csrc_count_mask);
    std::fprintf(stderr, "rtp_decrypt(): cc=%zu\n", pad);
    return static_cast<int>(length - pad);
  }

 private:
  work_buffer work_;
};

class et263_crypt final : public rtp_crypt {
 public:
  et263_crypt(std::unique_ptr<crypto::et263_transform> transform, int depth)
      : transform_(std::move(transform)), depth_(depth) {}

  // On a copy: the caller reuses its header for the next packet of an event.
  int encrypt(std::uint8_t*& packet, std::size_t length) override {
    std::uint8_t* out = work_.take(length);
    std::copy_n(packet, length, out);
    if (transform_->encode({out, length}, depth_) < 0) return -1;
    packet = out;
    return static_cast<int>(length);
  }

  int decrypt(std::span<std::uint8_t> buffer, std::size_t length) override {
    if (length > buffer.size()) return -1;
    if (transform_->decode(buffer.first(length), depth_) < 0) return -1;
    return static_cast<int>(length);
  }

 private:
  std::unique_ptr<crypto::et263_transform> transform_;
  int depth_;
  work_buffer work_;
};

class vos_crypt final : public rtp_crypt {
 public:
  explicit vos_crypt(std::uint8_t key) : key_(key) {}

  // The first packet byte is not sent; the receiver puts back a plain version-2 byte.
  int encrypt(std::uint8_t*& packet, std::size_t length) override {
    if (length == 0) return -1;
    std::uint8_t* out = work_.take(length + 1);
    out[0] = 0;
    out[1] = static_cast<std::uint8_t>(length % vos_length_modulus);
    for (std::size_t i = 1; i < length; ++i) out[i + 1] = packet[i] ^ key_;
    packet = out;
    return static_cast<int>(length + 1);
  }

  // The length field has one byte, so a packet of 256 bytes or more arrives with its length
  // modulo 256; the datagram's own size is the length whenever the two agree.
  int decrypt(std::span<std::uint8_t> buffer, std::size_t length) override {
    if (length <= vos_header_size || length > buffer.size()) return -1;
    const std::size_t field = buffer[1];
    std::size_t packet_length = field;
    if ((length - 1) % vos_length_modulus == field)
      packet_length = length - 1;
    else if (length < field + 1)
      return -1;
    if (packet_length == 0) return -1;
    buffer[0] = rtp_version_2_plain;
    for (std::size_t i = 1; i < packet_length; ++i) buffer[i] = buffer[i + 1] ^ key_;
    return static_cast<int>(packet_length);
  }

 private:
  std::uint8_t key_;
  work_buffer work_;
};

class avs_crypt final : public rtp_crypt {
 public:
  avs_crypt(rtp_session& session, std::uint16_t port)
      : session_(session), avs_port_(port != 0 ? port : avs_default_port) {}

  int encrypt(std::uint8_t*& packet, std::size_t length) override {
    if (remembered_port_ == 0) redirect();
    std::uint8_t* out = work_.take(length + avs_header_size);
    const std::uint16_t port = ntohs(remembered_port_);
    out[0] = static_cast<std::uint8_t>(port >> 8);
    out[1] = static_cast<std::uint8_t>(port);
    out[2] = 0x00;
    out[3] = avs_marker;
    std::copy_n(packet, length, out + avs_header_size);
    packet = out;
    return static_cast<int>(length + avs_header_size);
  }

  int decrypt(std::span<std::uint8_t> buffer, std::size_t length) override {
    if (length < avs_header_size || length > buffer.size()) return -1;
    std::copy(buffer.begin() + avs_header_size,
              buffer.begin() + static_cast<std::ptrdiff_t>(length), buffer.begin());
    return static_cast<int>(length - avs_header_size);
  }

 private:
  // All RTP of the session then goes to the AVS port at the peer's address; RTCP stays.
  void redirect() {
    rtp_transport* transport = session_.transport();
    if (!transport) return;
    sockaddr_in remote{};
    transport->get_remote_addr(&remote, nullptr);
    if (remote.sin_family != AF_INET) return;  // no peer yet: the next packet tries again
    remembered_port_ = remote.sin_port;
    remote.sin_port = htons(avs_port_);
    transport->set_remote_addr(&remote, nullptr);
  }

  rtp_session& session_;
  std::uint16_t avs_port_;
  std::uint16_t remembered_port_ = 0;  // network order
  work_buffer work_;
};

class n2c_crypt final : public rtp_crypt {
 public:
  explicit n2c_crypt(std::uint16_t version) : map_(version) {}

  int encrypt(std::uint8_t*& packet, std::size_t length) override {
    const int framed = map_.encrypt({packet, length});
    if (framed < 0) return -1;
    packet = const_cast<std::uint8_t*>(map_.frame().data());
    return framed;
  }

  int decrypt(std::span<std::uint8_t> buffer, std::size_t length) override {
    if (length > buffer.size()) return -1;
    return map_.decrypt(buffer.first(length));
  }

 private:
  crypto::n2c_map map_;
};

class ecm_crypt final : public rtp_crypt {
 public:
  explicit ecm_crypt(const crypto::ecm_key_stream& key) : key_(key) {}

  int encrypt(std::uint8_t*& packet, std::size_t length) override {
    std::uint8_t* out = work_.take(length);
    std::copy_n(packet, length, out);
    crypto::ecm_scramble({out, length}, key_);
    packet = out;
    return static_cast<int>(length);
  }

  int decrypt(std::span<std::uint8_t> buffer, std::size_t length) override {
    if (length > buffer.size()) return -1;
    crypto::ecm_unscramble(buffer.first(length), key_);
    return static_cast<int>(length);
  }

 private:
  crypto::ecm_key_stream key_;
  work_buffer work_;
};

class xor_crypt final : public rtp_crypt {
 public:
  explicit xor_crypt(const std::array<std::uint8_t, crypto::xor_key_size>& key) : key_(key) {}

  // On a copy: the caller reuses its header for the next packet of an event.
  int encrypt(std::uint8_t*& packet, std::size_t length) override {
    std::uint8_t* out = work_.take(length);
    std::copy_n(packet, length, out);
    crypto::xor_scramble({out, length}, key_);
    packet = out;
    return static_cast<int>(length);
  }

  int decrypt(std::span<std::uint8_t> buffer, std::size_t length) override {
    if (length > buffer.size()) return -1;
    crypto::xor_scramble(buffer.first(length), key_);
    return static_cast<int>(length);
  }

 private:
  std::array<std::uint8_t, crypto::xor_key_size> key_;
  work_buffer work_;
};

class withheld_crypt final : public rtp_crypt {
 public:
  int encrypt(std::uint8_t*&, std::size_t) override { return -1; }
  int decrypt(std::span<std::uint8_t>, std::size_t) override { return -1; }
};

}  // namespace

std::unique_ptr<rtp_crypt> create_fast_crypt() { return std::make_unique<fast_crypt>(); }

std::unique_ptr<rtp_crypt> create_et263_crypt() {
  const auto type = framework::app_getopt_int("et263-crypt-type");
  if (!type) {
    CRYPT_ERROR("ET263 crypt type error");
    return nullptr;
  }
  const auto depth = framework::app_getopt_int("et263-crypt-depth");
  if (!depth) {
    CRYPT_ERROR("ET263 crypt depth error");
    return nullptr;
  }
  if (*type < crypto::et263_type::convert_16 || *type > crypto::et263_type::parity_exchange_8) {
    CRYPT_ERROR("ET263 crypt type error");
    return nullptr;
  }
  auto transform = crypto::create_et263_transform(*type);
  if (!transform) {
    CRYPT_ERROR("ET263 crypt create error");
    return nullptr;
  }
  return std::make_unique<et263_crypt>(std::move(transform), *depth);
}

std::unique_ptr<rtp_crypt> create_vos2000_crypt(unsigned value) {
  return std::make_unique<vos_crypt>(static_cast<std::uint8_t>(value));
}

std::unique_ptr<rtp_crypt> create_avs_crypt(rtp_session& session, std::uint16_t port) {
  return std::make_unique<avs_crypt>(session, port);
}

std::unique_ptr<rtp_crypt> create_n2c_crypt(std::uint16_t version, int mode) {
  if (version != crypto::n2c_version || crypto::init_security_map(mode) != 0) return nullptr;
  return std::make_unique<n2c_crypt>(version);
}

std::unique_ptr<rtp_crypt> create_ecm_crypt() {
  const auto phrase = platform::getsyscfg(crypto::ecm_key_setting);
  if (!phrase) return nullptr;
  return std::make_unique<ecm_crypt>(crypto::ecm_derive_key(*phrase));
}

std::unique_ptr<rtp_crypt> create_xor_crypt() {
  return std::make_unique<xor_crypt>(crypto::current_cipher_keys().xor_key);
}

std::unique_ptr<rtp_crypt> create_withheld_crypt() { return std::make_unique<withheld_crypt>(); }

}  // namespace voxd
