#include "voxd/rtp/rtp_session.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "common/byte_io.h"

namespace voxd {

namespace {

using common::byte_reader;
using common::byte_writer;
using std::chrono::duration_cast;
using std::chrono::microseconds;

constexpr std::uint8_t version_2 = 0x80;
constexpr std::uint8_t version_mask = 0xc0;
constexpr std::uint8_t padding_bit = 0x20;
constexpr std::uint8_t extension_bit = 0x10;
constexpr std::uint8_t csrc_count_mask = 0x0f;

constexpr std::uint8_t rtcp_sr = 200;
constexpr std::uint8_t rtcp_sdes = 202;
constexpr std::size_t sdes_item_max = 255;

// RFC 3550 appendix A.1.
constexpr std::uint32_t seq_mod = 1 << 16;
constexpr std::uint32_t max_dropout = 3000;
constexpr std::uint32_t max_misorder = 100;
constexpr std::uint32_t min_sequential = 2;

constexpr std::int64_t us_per_tick = 125;  // 8 kHz
constexpr std::uint32_t ntp_unix_offset = 2208988800u;
constexpr std::int64_t us_per_second = 1'000'000;

std::int64_t elapsed_us(std::chrono::steady_clock::time_point from,
                        std::chrono::steady_clock::time_point to) {
  return duration_cast<microseconds>(to - from).count();
}

void put_be32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

std::uint32_t get_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The length of the fixed header, CSRC list and extension, or 0 when they overrun the packet.
std::size_t header_length(std::span<const std::uint8_t> packet) {
  std::size_t length = rtp_header_size + 4 * std::size_t(packet[0] & csrc_count_mask);
  if (packet[0] & extension_bit) {
    if (length + 4 > packet.size()) return 0;
    const std::size_t words = std::size_t{packet[length + 2]} << 8 | packet[length + 3];
    length += 4 + 4 * words;
  }
  return length <= packet.size() ? length : 0;
}

}  // namespace

rtp_session::rtp_session(std::uint32_t key, std::unique_ptr<rtp_transport> transport,
                         rtp_clocks clocks)
    : key_(key),
      ssrc_(static_cast<std::uint32_t>(std::rand())),
      sequence_(static_cast<std::uint16_t>(std::rand() & 0xffff)),
      transport_(std::move(transport)),
      clocks_(clocks) {}

rtp_session::~rtp_session() = default;

std::unique_ptr<rtp_session> rtp_session_create(std::uint32_t key, std::uint16_t hint1,
                                                std::uint16_t hint2) {
  if (rtp_transport_factory == nullptr) return nullptr;
  auto transport = rtp_transport_factory(hint1, hint2);
  if (!transport) return nullptr;
  return std::make_unique<rtp_session>(key, std::move(transport));
}

int rtp_session::open(std::uint32_t flags) {
  if (!transport_) return -EFAULT;
  if (open_count_ > 0) {
    flags_ |= flags;
    ++open_count_;
    return 0;
  }
  const int opened = transport_->open(flags);
  if (opened < 0 && opened != -EINPROGRESS) return opened;
  transport_->poll(rtcp_readable, [this](rtp_transport&, int) { rtcp_recv(); });
  flags_ |= flags;
  open_count_ = 1;
  return opened;
}

int rtp_session::close() {
  if (!transport_) return -EFAULT;
  if (open_count_ == 0) return 0;
  if (--open_count_ == 0) {
    transport_->close();
    crypt_.reset();
  }
  return 0;
}

int rtp_session::poll(int events, const rtp_transport_callback& callback) {
  if (!transport_) return -EFAULT;
  return transport_->poll(events, callback);
}

int rtp_session::get_local_addr(sockaddr_in* rtp_out, sockaddr_in* rtcp_out) {
  if (!transport_) return -EFAULT;
  return transport_->get_local_addr(rtp_out, rtcp_out);
}

int rtp_session::set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp) {
  if (!transport_) return -EFAULT;
  return transport_->set_remote_addr(rtp, rtcp);
}

int rtp_session::set_sdes(int type, std::string_view text) {
  if (type < sdes_cname || type > sdes_item_last) return -EINVAL;
  sdes_[static_cast<std::size_t>(type)].assign(text.substr(0, sdes_item_max));
  return 0;
}

int rtp_session::set_crypt(std::unique_ptr<rtp_crypt> crypt) {
  crypt_ = std::move(crypt);
  return 0;
}

int rtp_session::header_init(std::span<std::uint8_t> buffer) const {
  if (buffer.size() < rtp_header_size) return -1;
  std::fill_n(buffer.begin(), rtp_header_size, std::uint8_t{0});
  buffer[0] = version_2;
  put_be32(buffer, 8, ssrc_);
  return static_cast<int>(rtp_header_size);
}

int rtp_session::send(std::span<std::uint8_t> packet) {
  if (!transport_) return -EFAULT;
  if (!raw()) {
    if (packet.size() < rtp_header_size) return -EIO;
    last_send_ = clocks_.steady();
    last_send_timestamp_ = get_be32(packet, 4);
    packet[0] = static_cast<std::uint8_t>((packet[0] & ~version_mask) | version_2);
    packet[2] = static_cast<std::uint8_t>(sequence_ >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence_);
    ++sequence_;
    put_be32(packet, 8, ssrc_);
  }
  std::uint8_t* out = packet.data();
  int length = static_cast<int>(packet.size());
  if (crypt_) {
    length = crypt_->encrypt(out, packet.size());
    if (length < 0) return -1;
  }
  const int sent = transport_->send_rtp(std::span<const std::uint8_t>(out, std::size_t(length)));
  if (sent < 0) return sent;
  if (!raw()) {
    ++packets_sent_;
    // Counted on the clear packet: a cipher may have reframed what went out.
    const std::size_t header = rtp_header_size + 4 * (packet[0] & csrc_count_mask);
    if (packet.size() > header) octets_sent_ += static_cast<std::uint32_t>(packet.size() - header);
  }
  return sent;
}

void rtp_session::restart_source(std::uint32_t ssrc, std::uint16_t seq) {
  source_ = rtp_source{};
  source_.ssrc = ssrc;
  source_.base_seq = seq;
  source_.max_seq = static_cast<std::uint16_t>(seq - 1);
  source_.bad_seq = seq_mod + 1;
  source_.probation = min_sequential;
}

void rtp_session::update_jitter(std::uint32_t timestamp) {
  const auto now = clocks_.steady();
  if (source_.probation == 0) {
    const auto arrival_ticks =
        static_cast<std::uint32_t>(elapsed_us(source_.arrival, now) / us_per_tick);
    const auto transit = static_cast<std::int32_t>(arrival_ticks - (timestamp - source_.timestamp));
    const auto deviation = static_cast<std::uint32_t>(std::abs(std::int64_t{transit}));
    if (deviation > source_.max_deviation) {
      source_.max_deviation = source_.max_deviation_interval = deviation;
    } else if (deviation > source_.max_deviation_interval) {
      source_.max_deviation_interval = deviation;
    }
    source_.jitter += deviation - ((source_.jitter + 8) >> 4);
    source_.deviation_sum += deviation;
  }
  source_.arrival = now;
  source_.timestamp = timestamp;
}

bool rtp_session::update_sequence(std::uint16_t seq) {
  rtp_source& s = source_;
  if (s.probation != 0) {
    if (seq == static_cast<std::uint16_t>(s.max_seq + 1)) {
      --s.probation;
      s.max_seq = seq;
      if (s.probation == 0) {
        s.base_seq = seq;
        s.bad_seq = seq_mod + 1;
        s.cycles = 0;
        s.expected_prior = 0;
        s.received_prior = 0;
        s.received = 1;
        return true;
      }
    } else {
      s.probation = min_sequential - 1;
      s.max_seq = seq;
    }
    return false;
  }
  const auto delta = static_cast<std::uint16_t>(seq - s.max_seq);
  if (delta < max_dropout) {
    if (seq < s.max_seq) s.cycles += seq_mod;
    s.max_seq = seq;
  } else if (delta <= seq_mod - max_misorder) {
    if (seq != s.bad_seq) {
      s.bad_seq = (seq + 1u) & (seq_mod - 1);
      return false;
    }
    // Two packets in sequence after a big jump: the sender restarted.
    s.base_seq = seq;
    s.max_seq = seq;
    s.bad_seq = seq_mod + 1;
    s.cycles = 0;
    s.received = 0;
    s.expected_prior = 0;
    s.received_prior = 0;
  }
  // Else a duplicate or a late packet: delivered, the highest stays.
  ++s.received;
  return true;
}

int rtp_session::recv(std::span<std::uint8_t> buffer) {
  if (!transport_) return -EFAULT;
  int n = transport_->recv_rtp(buffer);
  if (n <= 0) return n;
  if (crypt_) {
    n = crypt_->decrypt(buffer, std::size_t(n));
    if (n < 0 || std::size_t(n) > buffer.size()) return -1;
  }
  if (raw()) return n;
  auto packet = buffer.first(std::size_t(n));
  if (packet.size() < rtp_header_size || (packet[0] & version_mask) != version_2) return -EIO;
  const std::size_t header = header_length(packet);
  if (header == 0) return -EIO;
  if (packet[0] & padding_bit) {
    const std::size_t padding = packet.back();
    if (padding == 0 || header + padding > packet.size()) return -EIO;
    packet[0] &= static_cast<std::uint8_t>(~padding_bit);
    n -= static_cast<int>(padding);
  }
  const auto seq = static_cast<std::uint16_t>(packet[2] << 8 | packet[3]);
  const std::uint32_t ssrc = get_be32(packet, 8);
  if (ssrc != source_.ssrc) restart_source(ssrc, seq);
  update_jitter(get_be32(packet, 4));
  if (!update_sequence(seq)) return 0;
  source_.octets_received += static_cast<std::uint32_t>(n);
  return n;
}

std::uint32_t rtp_session::get_current_timestamp() const {
  const auto elapsed = elapsed_us(last_send_, clocks_.steady());
  return last_send_timestamp_ + static_cast<std::uint32_t>(elapsed / us_per_tick);
}

void rtp_session::report_block(std::span<std::uint8_t, report_block_size> out,
                               rtcp_statistics* stats) {
  rtp_source& s = source_;
  const std::uint32_t extended_max = s.cycles + s.max_seq;
  const std::uint32_t expected = extended_max - s.base_seq + 1;
  const std::uint32_t expected_interval = expected - s.expected_prior;
  const std::uint32_t received_interval = s.received - s.received_prior;
  s.total_expected += expected_interval;
  s.total_received += received_interval;
  s.expected_prior = expected;
  s.received_prior = s.received;
  const auto lost_interval =
      static_cast<std::int64_t>(expected_interval) - static_cast<std::int64_t>(received_interval);
  const auto cumulative_lost = static_cast<std::uint32_t>(expected - s.received);
  std::uint8_t fraction = 0;
  if (expected_interval != 0 && lost_interval > 0) {
    fraction = static_cast<std::uint8_t>((lost_interval << 8) / expected_interval);
  }

  std::uint32_t lsr = 0;
  std::uint32_t dlsr = 0;
  if (s.last_sr_arrival) {
    lsr = s.last_sr;
    // In units of 1/65536 s, as the peer subtracts it from its own clock.
    const std::int64_t waited =
        std::max<std::int64_t>(0, elapsed_us(*s.last_sr_arrival, clocks_.steady()));
    dlsr = static_cast<std::uint32_t>((waited / us_per_second) * 65536 +
                                      (waited % us_per_second) * 65536 / us_per_second);
  }

  byte_writer w(out);
  w.be32(s.ssrc);
  w.u8(fraction);
  w.u8(static_cast<std::uint8_t>(cumulative_lost >> 16));
  w.be16(static_cast<std::uint16_t>(cumulative_lost));
  w.be32(extended_max);
  w.be32(s.jitter >> 4);
  w.be32(lsr);
  w.be32(dlsr);

  if (stats != nullptr) {
    constexpr std::uint32_t ms_per_second = 1000;
    constexpr std::uint32_t ticks_per_second = 8000;
    stats->total_expected = s.total_expected;
    stats->total_received = s.total_received;
    stats->expected_interval = expected_interval;
    stats->received_interval = received_interval;
    stats->mean_deviation_ms =
        s.total_received == 0 ? 0
                              : static_cast<std::uint32_t>(s.deviation_sum / s.total_received) *
                                    ms_per_second / ticks_per_second;
    stats->max_deviation_ms = s.max_deviation * ms_per_second / ticks_per_second;
    stats->max_deviation_interval_ms = s.max_deviation_interval * ms_per_second / ticks_per_second;
    stats->octets_received = s.octets_received;
  }
  s.max_deviation_interval = 0;
}

int rtp_session::build_report(std::span<std::uint8_t> out, rtcp_statistics* stats) {
  const bool with_block = source_.probation == 0;
  const std::size_t sr_size = 28 + (with_block ? report_block_size : 0);

  // NTP time: seconds since 1900, and the microseconds as a 32-bit binary fraction.
  const auto wall = duration_cast<microseconds>(clocks_.wall().time_since_epoch()).count();
  const auto seconds = static_cast<std::uint32_t>(wall / us_per_second) + ntp_unix_offset;
  const auto us = static_cast<std::uint64_t>(wall % us_per_second);
  const auto fraction = static_cast<std::uint32_t>(us * 4352 - ((us * 1825) >> 5));

  byte_writer w(out);
  w.u8(static_cast<std::uint8_t>(version_2 | (with_block ? 1 : 0)));
  w.u8(rtcp_sr);
  w.be16(static_cast<std::uint16_t>(sr_size / 4 - 1));
  w.be32(ssrc_);
  w.be32(seconds);
  w.be32(fraction);
  w.be32(get_current_timestamp());
  w.be32(packets_sent_);
  w.be32(octets_sent_);
  if (with_block) {
    std::array<std::uint8_t, report_block_size> block{};
    report_block(block, stats);
    w.bytes(block);
  }

  // SDES: one chunk with every item that is set, ended by a zero byte and padded to a word.
  std::size_t sdes_size = 8 + 1;
  for (std::size_t type = sdes_cname; type < sdes_.size(); ++type) {
    if (!sdes_[type].empty()) sdes_size += 2 + sdes_[type].size();
  }
  sdes_size = (sdes_size + 3) & ~std::size_t{3};
  const std::size_t sdes_start = w.size();
  w.u8(version_2 | 1);
  w.u8(rtcp_sdes);
  w.be16(static_cast<std::uint16_t>(sdes_size / 4 - 1));
  w.be32(ssrc_);
  for (std::size_t type = sdes_cname; type < sdes_.size(); ++type) {
    const std::string& text = sdes_[type];
    if (text.empty()) continue;
    w.u8(static_cast<std::uint8_t>(type));
    w.u8(static_cast<std::uint8_t>(text.size()));
    w.bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  w.zeros(sdes_size - (w.size() - sdes_start));
  return w.ok() ? static_cast<int>(w.size()) : -1;
}

int rtp_session::rtcp_send(rtcp_statistics* stats) {
  if (!transport_) return -EFAULT;
  int length = build_report(rtcp_buffer_, stats);
  if (length < 0) return -1;
  std::uint8_t* out = rtcp_buffer_.data();
  if (crypt_ && crypt_->has_encrypt_rtcp()) {
    length = crypt_->encrypt_rtcp(out, std::size_t(length));
    if (length < 0) return -1;
  }
  return transport_->send_rtcp(std::span<const std::uint8_t>(out, std::size_t(length)));
}

int rtp_session::rtcp_recv() {
  if (!transport_) return -EFAULT;
  int n = transport_->recv_rtcp(rtcp_buffer_);
  if (n < 0) return n;
  if (crypt_) {
    n = crypt_->decrypt(rtcp_buffer_, std::size_t(n));
    if (n < 0 || std::size_t(n) > rtcp_buffer_.size()) return -1;
  }
  return rtcp_parse(std::span<const std::uint8_t>(rtcp_buffer_).first(std::size_t(n)));
}

int rtp_session::rtcp_parse(std::span<const std::uint8_t> packet) {
  if (packet.size() < 8 || (packet[0] & version_mask) != version_2) return -EIO;
  // Every length is checked before anything is taken, so a packet that lies is refused whole.
  for (byte_reader walk(packet); walk.remaining() > 0;) {
    byte_reader header(walk.rest());
    header.skip(2);
    const std::size_t length = (std::size_t{header.be16()} + 1) * 4;
    walk.skip(length);
    if (!walk.ok()) return -EIO;
  }
  for (byte_reader walk(packet); walk.remaining() > 0;) {
    byte_reader in(walk.rest());
    in.skip(1);
    const std::uint8_t type = in.u8();
    const std::size_t length = (std::size_t{in.be16()} + 1) * 4;
    byte_reader body(walk.bytes(length));
    body.skip(4);
    const std::uint32_t ssrc = body.be32();
    if (!body.ok() || ssrc != source_.ssrc || type != rtcp_sr) continue;
    body.skip(2);
    const std::uint32_t middle = body.be32();
    if (!body.ok()) return -EIO;
    source_.last_sr = middle;
    source_.last_sr_arrival = clocks_.steady();
  }
  return static_cast<int>(packet.size());
}

}  // namespace voxd
