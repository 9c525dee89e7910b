#include "voxd/gateway/media_channel.h"

#include <arpa/inet.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/byte_io.h"
#include "framework/options.h"
#include "voxd/gateway/media_gw.h"
#include "voxd/gateway/media_session.h"

namespace voxd {

int rtp_report_interval = 15;
bool g_enable_payload_buf = false;

namespace {

constexpr unsigned report_first_ms = 500;
constexpr unsigned report_spread_mask = 2047;  // spreads the first reports of many channels
constexpr unsigned ms_per_second = 1000;
constexpr std::size_t report_text_size = 256;
constexpr std::uint8_t mode_mask = mode_send | mode_play;

// The RTP session's flags for a channel mode: the session names receiving bit 0 and sending
// bit 1, the channel the other way round.
std::uint32_t rtp_flags_for(std::uint8_t mode) {
  std::uint32_t flags = 0;
  if (mode & mode_send) flags |= rtp_flag_send;
  if (mode & mode_play) flags |= rtp_flag_receive;
  return flags;
}

// The statistics reports name an address by its four bytes in memory order.
unsigned long report_address(const std::optional<sockaddr_in>& addr) {
  if (!addr || addr->sin_family != AF_INET) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&addr->sin_addr.s_addr);
  return common::byte_reader(std::span(bytes, 4)).le32();
}

int report_port(const std::optional<sockaddr_in>& addr) {
  if (!addr || addr->sin_family != AF_INET) return 0;
  return ntohs(addr->sin_port);
}

const char* format_name(const channel_info& info) {
  return info.format ? info.format->name.c_str() : "";
}

}  // namespace

media_channel::media_channel(media_session& session, rtp_session& rtp, std::uint32_t id,
                             std::uint8_t mode)
    : session_(session), rtp_(rtp) {
  info_.id = id;
  info_.mode = mode;
  info_.key = rtp.key();
}

media_channel::~media_channel() { close(); }

media_channel* media_channel_open(media_session& session, const channel_info& request) {
  rtp_session* rtp = request.key != 0 ? session.find_rtp(request.key) : nullptr;
  // The last close of an RTP session released its cipher: opened again, it must get the
  // session's cipher back (or the stand-in that sends nothing) before it sends a packet.
  if (rtp && rtp->open_count() == 0) media_channel_set_crypt(session, *rtp);
  if (!rtp) rtp = session.create_rtp(request.key);
  if (!rtp) return nullptr;
  auto channel = std::make_unique<media_channel>(session, *rtp, request.id, request.mode);
  if (channel->modify(request) < 0) return nullptr;

  std::uint32_t flags = rtp_flags_for(request.mode);
  if (channel->device_ && (channel->device_->flags() & device_whole_rtp)) flags |= rtp_flag_raw;
  const auto symmetric = framework::app_getopt("symmetric-rtp");
  if (symmetric && *symmetric == "1") flags |= rtp_flag_symmetric;
  const int opened = rtp->open(flags);
  // Only an open that counted may be closed again: the session may be shared.
  channel->rtp_opened_ = opened == 0 || opened == -EINPROGRESS;

  if (channel->refresh_local_addr() < 0) return nullptr;
  return session.add_channel(std::move(channel));
}

int media_channel::refresh_local_addr() {
  sockaddr_in local_rtp{};
  sockaddr_in local_rtcp{};
  const int result = rtp_.get_local_addr(&local_rtp, &local_rtcp);
  if (result == 0) {
    info_.local_rtp = local_rtp;
    info_.local_rtcp = local_rtcp;
  }
  return result;
}

int media_channel::modify(const channel_info& request) {
  const sockaddr_in* remote_rtp = request.remote_rtp ? &*request.remote_rtp : nullptr;
  const sockaddr_in* remote_rtcp = request.remote_rtcp ? &*request.remote_rtcp : nullptr;
  if (rtp_.set_remote_addr(remote_rtp, remote_rtcp) < 0) return -1;
  if (request.remote_rtp) info_.remote_rtp = request.remote_rtp;
  if (request.remote_rtcp) info_.remote_rtcp = request.remote_rtcp;

  if (request.format) {
    media_fmt format = *request.format;
    if (device_) {
      const int taken = device_->setfmt(handle_, format);
      if (taken < 0) return -1;
      if (taken == 0) info_.format = format;
    } else {
      for (const auto& candidate : session_.gateway().devices()) {
        format = *request.format;
        const int handle = candidate->open(&format, session_.socket(), info_.mode & mode_mask);
        if (handle >= 0) {
          device_ = candidate.get();
          handle_ = handle;
          break;
        }
      }
      if (!device_) return -1;
      info_.format = format;
      if (device_->flags() & device_whole_rtp) rtp_.set_raw(true);
    }
  }
  if (request.key != info_.key) {
    info_.key = request.key;
    rtp_.set_key(request.key);
  }
  if (request.id > 0 && request.id != info_.id) info_.id = request.id;
  refresh_local_addr();
  return 0;
}

void media_channel::listen_rtp() {
  if (device_ && (device_->flags() & device_own_playout)) {
    rtp_.poll(rtp_readable, [this](rtp_transport&, int) { rtp_direct(); });
  } else {
    rtp_.poll(rtp_readable, [this](rtp_transport&, int) { rtp_to_jitter(); });
  }
}

int media_channel::start() {
  if (!device_) return -1;
  // A line that another channel already reads refuses: the client must hear of it.
  if ((info_.mode & mode_send) &&
      device_->poll(handle_, device_readable,
                    [this](media_device&, int, std::uint32_t) { read_dev(); }) < 0)
    return -1;
  if (info_.mode & mode_play) {
    if (device_->flags() & device_own_playout) {
      listen_rtp();
      device_->poll(handle_, device_writable, device_callback{});
    } else {
      if (!jitter_)
        jitter_ = jitter_buffer_create(jitter_min_ms, jitter_max_ms, jitter_packet_size);
      if (!jitter_) return -1;
      listen_rtp();
      device_->poll(handle_, device_writable,
                    [this](media_device&, int, std::uint32_t timestamp) { write_dev(timestamp); });
      jitter_->flush();
      source_ssrc_.reset();
    }
  }
  if ((info_.mode & mode_mask) != 0 && !rtp_.raw()) {
    if (!report_timer_) {
      const unsigned first =
          report_first_ms + (static_cast<unsigned>(std::rand()) & report_spread_mask);
      report_timer_ =
          framework::_create_timer(first, this, &on_report_timer, "media_channel_do_rtcp");
    }
    framework::start_timer(*report_timer_, 1);
  }
  started_ = true;
  send_start_report();
  return 0;
}

void media_channel::send_start_report() {
  if (!session_.gateway().has_statistics()) return;
  const std::uint8_t mode = info_.mode;
  const char direction = mode == mode_play ? 'r' : mode == mode_send ? 'f' : 'b';
  std::array<char, report_text_size> text{};
  const int n =
      std::snprintf(text.data(), text.size(), "start %s %c %08lx:%d %08lx:%d", format_name(info_),
                    direction, report_address(info_.local_rtp), report_port(info_.local_rtp),
                    report_address(info_.remote_rtp), report_port(info_.remote_rtp));
  if (n > 0)
    session_.gateway().send_statistics(
        std::string_view(text.data(), std::min<std::size_t>(n, text.size() - 1)));
}

int media_channel::stop() {
  if (!started_) return 0;
  if (info_.mode & mode_send) device_->poll(handle_, device_readable, device_callback{});
  if (info_.mode & mode_play) {
    device_->poll(handle_, device_writable, device_callback{});
    // Packets that nobody plays are still read, so that they do not pile up in the socket.
    rtp_.poll(rtp_readable,
              [rtp = &rtp_](rtp_transport&, int) { media_channel_rtp_discard(*rtp); });
  }
  started_ = false;
  if (info_.mode & mode_play) hand_over_rtp();
  return 0;
}

void media_channel::hand_over_rtp() {
  for (const auto& other : session_.channels()) {
    if (other.get() != this && &other->rtp_ == &rtp_ && other->started_ &&
        (other->info_.mode & mode_play)) {
      other->listen_rtp();
      return;
    }
  }
}

void media_channel::close() {
  if (closed_) return;
  closed_ = true;
  stop();
  if (rtp_opened_) {
    rtp_.close();
    rtp_opened_ = false;
  }
  if (device_ && handle_ >= 0) device_->close(handle_);
  device_ = nullptr;
  handle_ = -1;
  jitter_.reset();
  report_timer_.reset();
  queue_.reset();
}

int media_channel::read_dev() {
  if (g_enable_payload_buf) return read_queued();
  std::array<std::uint8_t, send_buffer_size> packet;
  if (rtp_.header_init(packet) < 0) return -1;
  const int n = device_->read(handle_, packet);
  if (n <= 0) return n < 0 ? -1 : 0;
  if (static_cast<std::size_t>(n) > packet.size()) return -1;
  return rtp_.send(std::span(packet).first(static_cast<std::size_t>(n)));
}

int media_channel::read_queued() {
  if (!queue_) queue_ = std::make_unique<payload_queue>();
  payload_queue::packet& slot = queue_->next();
  if (rtp_.header_init(slot.data) < 0) return -1;
  const int n = device_->read(handle_, slot.data);
  if (n <= 0) return n < 0 ? -1 : 0;
  if (static_cast<std::size_t>(n) > slot.data.size()) return -1;
  slot.length = static_cast<std::size_t>(n);
  // The client starts a key: what was read just before may hold the tone's beginning.
  if (session_.dtmf_start() == 1) {
    queue_->clear();
    return 0;
  }
  if (queue_->count() < payload_queue::delay) {
    queue_->push();
    return 0;
  }
  const int sent = rtp_.send(queue_->front().bytes());
  queue_->pop();
  queue_->push();
  return sent;
}

int media_channel::write_dev(std::uint32_t timestamp) {
  for (;;) {
    if (jitter_->load(timestamp) == 0) {
      device_->write(handle_, {});
      return 0;
    }
    const jitter_slot& slot = *jitter_->last_slot();
    const int result = slot.late() ? device_->skip(handle_, slot.packet())
                                   : device_->write(handle_, slot.packet());
    if (result < 0) return -1;
    if (result > 0) return result;
  }
}

int media_channel::rtp_direct() {
  std::array<std::uint8_t, direct_buffer_size> packet;
  const int n = rtp_.recv(packet);
  if (n <= 0) return n;
  return device_->write(handle_, std::span(packet).first(static_cast<std::size_t>(n)));
}

int media_channel::rtp_to_jitter() {
  jitter_slot& slot = jitter_->receive_slot();
  const int n = rtp_.recv(slot.buffer());
  if (n <= 0) return n;
  common::byte_reader in(slot.buffer().first(static_cast<std::size_t>(n)));
  in.skip(2);
  const std::uint16_t sequence = in.be16();
  const std::uint32_t timestamp = in.be32();
  const std::uint32_t ssrc = in.be32();
  if (!in.ok()) return -1;
  // A new source numbers its packets afresh: what the buffer holds of the old one says nothing
  // about where the new one stands, and could make it look late for the rest of the call.
  if (source_ssrc_ && *source_ssrc_ != ssrc) jitter_->flush();
  source_ssrc_ = ssrc;
  slot.length = static_cast<std::uint16_t>(n);
  slot.sequence = sequence;
  slot.timestamp = timestamp;
  jitter_->insert_current();
  return n;
}

int media_channel_rtp_discard(rtp_session& rtp) {
  std::array<std::uint8_t, discard_buffer_size> packet;
  return rtp.recv(packet);
}

void media_channel::on_report_timer(void* channel) {
  static_cast<media_channel*>(channel)->do_rtcp();
}

void media_channel::do_rtcp() {
  media_gw& gateway = session_.gateway();
  rtcp_statistics stats;
  rtp_.rtcp_send(gateway.has_statistics() ? &stats : nullptr);
  if (gateway.has_statistics()) {
    std::array<char, report_text_size> text{};
    const int n = std::snprintf(
        text.data(), text.size(), "rtpstat %s %d %d %d %d %d %d %d %d %08lx", format_name(info_),
        static_cast<int>(stats.total_expected), static_cast<int>(stats.total_received),
        static_cast<int>(stats.expected_interval), static_cast<int>(stats.received_interval),
        static_cast<int>(stats.mean_deviation_ms), static_cast<int>(stats.max_deviation_ms),
        static_cast<int>(stats.max_deviation_interval_ms), static_cast<int>(stats.octets_received),
        report_address(info_.remote_rtp));
    if (n > 0)
      gateway.send_statistics(
          std::string_view(text.data(), std::min<std::size_t>(n, text.size() - 1)));
  }
  framework::set_timer_interval(*report_timer_,
                                static_cast<unsigned>(rtp_report_interval) * ms_per_second);
  framework::start_timer(*report_timer_, 1);
  gateway.kick_watchdog();
}

}  // namespace voxd
