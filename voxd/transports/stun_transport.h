// The STUN transport: RTP through a NAT without help in the network. Socket pairs are prepared at
// start-up in a pool, each socket learning its public (mapped) address from the STUN server and
// refreshing it every 30 s; that address is what a channel announces. Once the peer's address is
// known, short "ha" datagrams open the NAT's mapping towards it before the media flows.
#pragma once

#include <memory>

#include "framework/app.h"
#include "framework/timer.h"
#include "voxd/transports/stunlib.h"
#include "voxd/transports/udp_transport.h"

namespace voxd {

class rtpstun_transport;

// One pool entry: an even/odd socket pair with a STUN handler each. Index 0 is RTP, 1 RTCP.
struct stun_session {
  std::array<std::unique_ptr<framework::timer>, 2> refresh;
  std::array<std::unique_ptr<framework::timer>, 2> probe;  // "send_trysend_rtp", "_rtcp"
  std::array<int, 2> probe_count{};
  std::array<bool, 2> probing{};
  std::array<stun_handler, 2> handler;
  std::array<framework::sock_watch, 2> pool_watch;  // while in the pool
  rtpstun_transport* user = nullptr;                // the transport that holds it
  ~stun_session();
};

class rtpstun_transport : public rtpudp_transport {
 public:
  ~rtpstun_transport() override;  // the STUN release
  int open(std::uint32_t mode) override;
  int close() override;
  int send_rtp(std::span<const std::uint8_t> packet) override;
  int recv_rtp(std::span<std::uint8_t> buffer) override;
  int send_rtcp(std::span<const std::uint8_t> packet) override;
  int recv_rtcp(std::span<std::uint8_t> buffer) override;
  int set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) override;

  stun_session* session() const { return session_; }
  const sockaddr_in& remote(int index) const { return index == 0 ? remote_rtp_ : remote_rtcp_; }

 private:
  int send_on(int index, std::span<const std::uint8_t> packet);
  int recv_on(int index, std::span<std::uint8_t> buffer);
  void start_probing(int index);
  void stop_probing(int index);
  void give_back();

  stun_session* session_ = nullptr;
};

// "stun-server": "host[:port]", port 3478 by default. 0 or -1.
int rtpstun_init_server();
// Prepares count sessions (the binding exchange blocks for each); 0 or -1.
int rtpstun_session_manager_init(int count);
const sockaddr_in& rtpstun_server_addr();
std::size_t rtpstun_idle_sessions();
std::unique_ptr<rtp_transport> create_rtpstun_transport(std::uint16_t hint1, std::uint16_t hint2);

}  // namespace voxd
