#include "voxd/transports/peer_filter.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <algorithm>
#include <memory>

#include "framework/log.h"

namespace voxd {

namespace {

constexpr int once = 1;

bool same_host(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr;
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return same_host(a, b) && a.sin_port == b.sin_port;
}

bool names_a_host(const sockaddr_in* address) {
  return address != nullptr && address->sin_family == AF_INET &&
         address->sin_addr.s_addr != htonl(INADDR_ANY);
}

std::vector<in_addr_t> interface_addresses() {
  std::vector<in_addr_t> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, ::freeifaddrs);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    found.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  }
  return found;
}

}  // namespace

peer_filter::~peer_filter() { report(); }

void peer_filter::expect(const sockaddr_in* rtp, const sockaddr_in* rtcp) {
  if (names_a_host(rtp)) {
    if (!rtp_ || !same_endpoint(*rtp_, *rtp)) latched_.reset();
    rtp_ = *rtp;
  }
  if (names_a_host(rtcp)) rtcp_ = *rtcp;
  if (names_a_host(rtp) || names_a_host(rtcp)) own_ = interface_addresses();
}

bool peer_filter::same_machine(const sockaddr_in& a, const sockaddr_in& b) const {
  const auto own = [this](const sockaddr_in& x) {
    return std::find(own_.begin(), own_.end(), x.sin_addr.s_addr) != own_.end();
  };
  return same_host(a, b) || (own(a) && own(b));
}

void peer_filter::restart() { latched_.reset(); }

bool peer_filter::named_host(const sockaddr_in& source) const {
  return rtp_ && same_machine(*rtp_, source);
}

bool peer_filter::admit_rtp(const sockaddr_in& source, bool latch) {
  if (source.sin_family != AF_INET) return drop(source, pending_rtp_, total_rtp_);
  if (!latch) return named_host(source) || drop(source, pending_rtp_, total_rtp_);
  if (latched_ && same_endpoint(*latched_, source)) return true;
  // Only a peer whose address we cannot know (behind a NAT) is taken on its first packet; the
  // host that signalling named takes the latch from anyone who came first.
  if (!latched_ || (named_host(source) && !named_host(*latched_))) {
    latched_ = source;
    return true;
  }
  return drop(source, pending_rtp_, total_rtp_);
}

bool peer_filter::admit_rtcp(const sockaddr_in& source) {
  if (source.sin_family == AF_INET &&
      (named_host(source) || (rtcp_ && same_machine(*rtcp_, source)) ||
       (latched_ && same_machine(*latched_, source))))
    return true;
  return drop(source, pending_rtcp_, total_rtcp_);
}

bool peer_filter::drop(const sockaddr_in& source, std::uint32_t& pending, std::uint64_t& total) {
  ++pending;
  ++total;
  last_dropped_ = source;
  if (reporting_) return false;
  // The first of a run is told at once; the rest are summed until the timer tells them.
  report();
  if (!report_timer_)
    report_timer_ = framework::_create_timer(framework::timer_ms(report_interval), this,
                                             on_report_timer, "peer_filter_report");
  if (report_timer_) {
    framework::start_timer(*report_timer_, once);
    reporting_ = true;
  }
  return false;
}

void peer_filter::on_report_timer(void* filter) {
  auto& f = *static_cast<peer_filter*>(filter);
  f.reporting_ = false;
  if (f.pending_rtp_ == 0 && f.pending_rtcp_ == 0) return;
  f.report();
  framework::start_timer(*f.report_timer_, once);
  f.reporting_ = true;
}

void peer_filter::report() {
  if (pending_rtp_ == 0 && pending_rtcp_ == 0) return;
  char dotted[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &last_dropped_.sin_addr, dotted, sizeof dotted);
  char peer[INET_ADDRSTRLEN] = "unknown";
  if (rtp_) ::inet_ntop(AF_INET, &rtp_->sin_addr, peer, sizeof peer);
  framework::dprint(framework::log_message,
                    "rtp: ignored %u RTP and %u RTCP packets not from the call's peer %s (last "
                    "from %s:%u)\n",
                    pending_rtp_, pending_rtcp_, peer, dotted, ntohs(last_dropped_.sin_port));
  pending_rtp_ = 0;
  pending_rtcp_ = 0;
}

}  // namespace voxd
