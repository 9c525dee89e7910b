// A media channel joins one line of a device to one RTP session and pumps audio both ways from
// the loop: device packets go out as RTP; received RTP plays through the jitter buffer, or
// straight into a device that keeps its own playout buffer. A timer sends the RTCP reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/records.h"
#include "framework/timer.h"
#include "voxd/devices/media_device.h"
#include "voxd/gateway/payload_queue.h"
#include "voxd/rtp/jitter_buffer.h"
#include "voxd/rtp/rtp_session.h"

namespace voxd {

class media_session;

using common::mode_play;
using common::mode_send;

// RTCP report interval in seconds.
extern int rtp_report_interval;
// Device packets wait three deep before they are sent ("enable-payload-buf").
extern bool g_enable_payload_buf;

inline constexpr std::size_t send_buffer_size = 4096;
inline constexpr std::size_t direct_buffer_size = 4069;
inline constexpr std::size_t discard_buffer_size = 1024;
inline constexpr unsigned jitter_min_ms = 30;
inline constexpr unsigned jitter_max_ms = 250;
inline constexpr std::size_t jitter_packet_size = 1000;

class media_channel {
 public:
  media_channel(media_session& session, rtp_session& rtp, std::uint32_t id, std::uint8_t mode);
  // Closes the channel.
  ~media_channel();
  media_channel(const media_channel&) = delete;
  media_channel& operator=(const media_channel&) = delete;

  // Remote addresses, format (which chooses the device at the first time), key and id. 0 or -1.
  int modify(const channel_info& request);
  // Registers the pumps of the channel's mode. 0, or -1 without a device.
  int start();
  int stop();
  // Stops, closes the RTP session and the device line, frees the pumps. Idempotent.
  void close();

  // The pumps, called from the loop.
  int read_dev();
  int write_dev(std::uint32_t timestamp);
  int rtp_direct();
  int rtp_to_jitter();
  void do_rtcp();
  // Points the RTP session's input at this channel's playout.
  void listen_rtp();

  std::uint32_t id() const { return info_.id; }
  const channel_info& info() const { return info_; }
  media_session& session() { return session_; }
  rtp_session& rtp() { return rtp_; }
  media_device* device() { return device_; }
  int handle() const { return handle_; }
  bool started() const { return started_; }
  bool conference() const { return conference_; }
  void set_conference(bool on) { conference_ = on; }
  bool rtp_opened() const { return rtp_opened_; }
  const jitter_buffer* jitter() const { return jitter_.get(); }
  const payload_queue* queue() const { return queue_.get(); }
  const framework::timer* report_timer() const { return report_timer_.get(); }

 private:
  friend media_channel* media_channel_open(media_session& session, const channel_info& request);
  int refresh_local_addr();
  int read_queued();
  // A shared RTP session delivers to one channel: when this one stops playing, another
  // channel of the session that still plays takes the input over.
  void hand_over_rtp();
  void send_start_report();
  static void on_report_timer(void* channel);

  media_session& session_;
  rtp_session& rtp_;
  channel_info info_;
  int handle_ = -1;
  media_device* device_ = nullptr;
  bool started_ = false;
  bool rtp_opened_ = false;
  bool closed_ = false;
  bool conference_ = false;
  std::unique_ptr<jitter_buffer> jitter_;
  std::optional<std::uint32_t> source_ssrc_;  // of the packets now in the jitter buffer
  std::unique_ptr<framework::timer> report_timer_;
  std::unique_ptr<payload_queue> queue_;
};

// Opens a channel of the session on the request's RTP session key, format and addresses, and
// adds it to the session. Null on failure.
media_channel* media_channel_open(media_session& session, const channel_info& request);

// Drains one packet of an RTP session that no channel plays.
int media_channel_rtp_discard(rtp_session& rtp);

}  // namespace voxd
