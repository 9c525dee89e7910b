// The relay transport: every RTP session's RTP and RTCP go through relay servers. Setting up an
// association takes several exchanges, so a pool of relay sessions (two established datagram
// relays each) is prepared at start-up and an idle one is handed to a transport when an RTP
// session opens. A failed session is rebuilt 4 s later against the current server; too many
// failures in a row end the program.
#pragma once

#include <memory>

#include "framework/app.h"
#include "framework/timer.h"
#include "voxd/transports/relay_client.h"
#include "voxd/transports/udp_transport.h"

namespace voxd {

class rtprelay_transport;

enum rtprelay_session_state : int {
  rtprelay_setting_up = 0,
  rtprelay_one_ready = 1,
  rtprelay_idle = 2,
  rtprelay_in_use = 3,
};

struct rtprelay_session {
  int state = rtprelay_setting_up;
  int error_count = 0;
  int rtp_port = 0;
  relay_ptr rtp;
  int rtcp_port = 0;
  relay_ptr rtcp;
  std::unique_ptr<framework::timer> retry;     // "rtprelay_session_retry"
  std::array<framework::sock_watch, 2> drain;  // while idle: reads and drops what comes
  rtprelay_transport* holder = nullptr;        // the transport that holds it, also while rebuilt
};

class rtprelay_transport : public rtpudp_transport {
 public:
  ~rtprelay_transport() override;  // rtprelay_release
  int open(std::uint32_t mode) override;
  int close() override;
  int send_rtp(std::span<const std::uint8_t> packet) override;
  int recv_rtp(std::span<std::uint8_t> buffer) override;
  int send_rtcp(std::span<const std::uint8_t> packet) override;
  int recv_rtcp(std::span<std::uint8_t> buffer) override;
  int set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) override;

  // The session was rebuilt under us: take its new sockets, keeping our callbacks.
  void take_sockets();
  rtprelay_session* session() const { return session_; }

 private:
  int send_on(relay* r, int fd, bool loopback, const sockaddr_in& to,
              std::span<const std::uint8_t> packet);

  rtprelay_session* session_ = nullptr;
  bool rtp_loopback_ = false;
  bool rtcp_loopback_ = false;
};

// Creates count sessions and starts setting each up; -1 when memory runs out. The relay server
// list must already be built (relay_socket_init).
int rtprelay_session_manager_init(int count);
rtprelay_session* rtprelay_session_manager_alloc();
void rtprelay_session_manager_free(rtprelay_session& s);
std::size_t rtprelay_session_count(int state);
std::unique_ptr<rtp_transport> create_rtprelay_transport(std::uint16_t hint1, std::uint16_t hint2);

}  // namespace voxd
