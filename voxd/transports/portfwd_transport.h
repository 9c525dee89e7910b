// The port-forward transport: for a device behind a router that forwards the RTP ports to it
// unchanged. Packets go exactly as with UDP; only the addresses announced to the peer carry the
// router's public address, found once at start-up.
#pragma once

#include <netinet/in.h>

#include <memory>

#include "voxd/transports/udp_transport.h"

namespace voxd {

class rtppfw_transport : public rtpudp_transport {
 public:
  int open(std::uint32_t mode) override;  // rtppfw_open
};

// The gateway address from "portfwd-gwaddr" (a dotted address), else detected; 0 or -1.
int rtppfw_init();
// The address found by rtppfw_init (port 0); family 0 before.
const sockaddr_in& rtppfw_gateway_addr();
std::unique_ptr<rtp_transport> create_rtppfw_transport(std::uint16_t hint1, std::uint16_t hint2);

}  // namespace voxd
