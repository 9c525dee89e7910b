// The plain UDP transport: an RTP socket on an even port and an RTCP socket on the next one,
// bound on every address, optionally each datagram enciphered with RC4. The port-forward, relay
// and STUN kinds derive from it and keep the operations they do not replace.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/unique_fd.h"
#include "voxd/transports/peer_filter.h"
#include "voxd/transports/rtp_transport.h"

namespace voxd {

class rtpudp_transport : public rtp_transport {
 public:
  rtpudp_transport() = default;
  ~rtpudp_transport() override;

  int open(std::uint32_t mode) override;
  int close() override;
  int poll(int mask, const rtp_transport_callback& callback) override;
  int send_rtp(std::span<const std::uint8_t> packet) override;
  int recv_rtp(std::span<std::uint8_t> buffer) override;
  int send_rtcp(std::span<const std::uint8_t> packet) override;
  int recv_rtcp(std::span<std::uint8_t> buffer) override;
  int get_local_addr(sockaddr_in* rtp_out, sockaddr_in* rtcp_out) override;
  int set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) override;
  int get_rtp_socket() const override { return rtp_socket_.get(); }
  int get_rtcp_socket() const override { return rtcp_socket_.get(); }
  int get_remote_addr(sockaddr_in* rtp_out, sockaddr_in* rtcp_out) const override;

  std::uint32_t mode() const { return mode_; }
  const peer_filter& peer() const { return peer_; }

 protected:
  // Binds the pair p, p+1 on 0.0.0.0: 0, a negated errno when no socket can be made, or 1 when a
  // port is taken (the pair is closed again).
  int bind_pair(std::uint16_t port);
  // Sends one datagram, enciphered into a work copy when an RC4 key is set.
  int send_datagram(int fd, const sockaddr_in& to, std::span<const std::uint8_t> packet);
  // Receives one datagram and deciphers it in place when an RC4 key is set.
  int recv_datagram(int fd, std::span<std::uint8_t> buffer, sockaddr_in* from);
  // Watches socket 0 (RTP) or 1 (RTCP) for the events that have a callback.
  void watch(int index);
  // Whether a datagram received from source is the call's; the RTP source taken becomes the
  // destination when latching (symmetric RTP), and the RTCP source taken always does.
  bool take_rtp_from(const sockaddr_in& source, bool latch);
  bool take_rtcp_from(const sockaddr_in& source);

  std::uint32_t mode_ = 0;
  platform::unique_fd rtp_socket_;
  platform::unique_fd rtcp_socket_;
  sockaddr_in local_rtp_{};
  sockaddr_in local_rtcp_{};
  sockaddr_in remote_rtp_{};
  sockaddr_in remote_rtcp_{};
  // By event: RTP readable, RTP writable, RTCP readable, RTCP writable. Shared so that a
  // callback that replaces itself, or closes the transport, keeps running to its end.
  std::array<std::shared_ptr<const rtp_transport_callback>, 4> callbacks_{};
  std::optional<std::string> rc4_key_;
  peer_filter peer_;

 private:
  static void on_rtp_socket(void* obj, int mask, int fd);
  static void on_rtcp_socket(void* obj, int mask, int fd);
  void dispatch(int index, int mask);

  std::array<framework::sock_watch, 2> watches_{};  // RTP, RTCP
  std::array<short, 2> watched_events_{};
  bool* destroyed_ = nullptr;  // set while a callback runs, to notice the object going away
  std::vector<std::uint8_t> cipher_copy_;  // grows to the largest packet sent
};

std::unique_ptr<rtp_transport> create_rtpudp_transport(std::uint16_t hint1, std::uint16_t hint2);

}  // namespace voxd
