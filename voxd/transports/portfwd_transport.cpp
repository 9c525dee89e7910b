#include "voxd/transports/portfwd_transport.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "framework/gateway_addr.h"
#include "framework/options.h"

namespace voxd {

namespace {

sockaddr_in g_gateway{};

}  // namespace

int rtppfw_init() {
  g_gateway = {};
  if (const auto text = framework::app_getopt("portfwd-gwaddr")) {
    in_addr address{};
    if (::inet_aton(std::string(*text).c_str(), &address) != 0) {
      g_gateway.sin_family = AF_INET;
      g_gateway.sin_addr = address;
      return 0;
    }
  }
  // The path towards the echo server is the one the media takes out, so the probes follow it
  // when the server gives no answer.
  const auto server = framework::echo_server_addr();
  const auto found =
      framework::detect_gateway_addr(server ? &*server : nullptr, sizeof(sockaddr_in));
  if (!found || found->sin_family != AF_INET) return -1;
  g_gateway.sin_family = AF_INET;
  g_gateway.sin_addr = found->sin_addr;
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &g_gateway.sin_addr, dotted, sizeof dotted);
  std::fprintf(stderr, "gateway address: %s\n", dotted);
  return 0;
}

const sockaddr_in& rtppfw_gateway_addr() { return g_gateway; }

std::unique_ptr<rtp_transport> create_rtppfw_transport(std::uint16_t, std::uint16_t) {
  return std::make_unique<rtppfw_transport>();
}

int rtppfw_transport::open(std::uint32_t mode) {
  const int result = rtpudp_transport::open(mode);
  if (result < 0) return result;
  local_rtp_.sin_addr = g_gateway.sin_addr;
  local_rtcp_.sin_addr = g_gateway.sin_addr;
  return result;
}

}  // namespace voxd
