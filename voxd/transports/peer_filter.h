// Which sources a call's media is taken from. Signalling names the peer's address, and anyone
// who finds the call's port could otherwise be played to the telephone, silence the call by
// sending beside the peer (each new SSRC restarts the source) or, with symmetric RTP, draw our
// voice to himself. So voice is taken from the named host only, on any port, as many peers send
// from another port than they receive on. With symmetric RTP the peer may sit behind a NAT that
// rewrites its address: there the first packet latches its source (address and port), which is
// held until signalling names a new address; the named host itself may always take the latch.
// RTCP is taken from the peer's host, named or latched. A peer on this machine itself may send
// from any of the machine's interface addresses, as the kernel chooses the source by its own
// routes (a packet from outside that claims one of them is discarded by the kernel). What is
// dropped is counted in the log: the first packet at once, then one line per interval while it
// goes on.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "framework/timer.h"

namespace voxd {

class peer_filter {
 public:
  static constexpr std::chrono::milliseconds report_interval{10000};

  peer_filter() = default;
  // Logs what was dropped since the last line.
  ~peer_filter();
  peer_filter(const peer_filter&) = delete;
  peer_filter& operator=(const peer_filter&) = delete;

  // The addresses signalling gave; either may be null (that one stays). An address of 0.0.0.0
  // names nobody (a call on hold) and leaves the peer as it was; a new RTP address lets go of
  // the latch.
  void expect(const sockaddr_in* rtp, const sockaddr_in* rtcp);
  // Lets go of the latch, as when the transport opens for a new call.
  void restart();

  // Whether an RTP packet from source is the peer's; `latch` under symmetric RTP. A packet that
  // is not is counted.
  bool admit_rtp(const sockaddr_in& source, bool latch);
  bool admit_rtcp(const sockaddr_in& source);

  // Logs what was dropped since the last line, if anything.
  void report();

  const std::optional<sockaddr_in>& latched() const { return latched_; }
  std::uint64_t dropped_rtp() const { return total_rtp_; }
  std::uint64_t dropped_rtcp() const { return total_rtcp_; }

 private:
  // The same host, or both addresses of this machine's interfaces.
  bool same_machine(const sockaddr_in& a, const sockaddr_in& b) const;
  bool named_host(const sockaddr_in& source) const;
  bool drop(const sockaddr_in& source, std::uint32_t& pending, std::uint64_t& total);
  static void on_report_timer(void* filter);

  std::optional<sockaddr_in> rtp_;  // as signalling named them
  std::optional<sockaddr_in> rtcp_;
  std::optional<sockaddr_in> latched_;
  std::vector<in_addr_t> own_;     // this machine's interface addresses, read when a peer is named
  std::uint32_t pending_rtp_ = 0;  // dropped since the last line
  std::uint32_t pending_rtcp_ = 0;
  std::uint64_t total_rtp_ = 0;
  std::uint64_t total_rtcp_ = 0;
  sockaddr_in last_dropped_{};
  std::unique_ptr<framework::timer> report_timer_;
  bool reporting_ = false;  // the timer is armed: further drops wait for it
};

}  // namespace voxd
