// One RTP stream of a channel over an RTP transport: stamps outgoing packets with the session's
// sequence number and SSRC, passes them through the media cipher, validates incoming packets
// and keeps reception statistics for the one remote source, and builds and parses RTCP
// (sender report, reception report block, SDES). The timestamp clock is 8 kHz throughout.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voxd/crypt/rtp_crypt.h"
#include "voxd/transports/rtp_transport.h"

namespace voxd {

// Open flags; a session carries the OR of every open's flags.
inline constexpr std::uint32_t rtp_flag_receive = 1;
inline constexpr std::uint32_t rtp_flag_send = 2;
// The device exchanges whole RTP packets: headers are neither written nor checked, nothing is
// counted.
inline constexpr std::uint32_t rtp_flag_raw = 8;
inline constexpr std::uint32_t rtp_flag_symmetric = transport_symmetric;

inline constexpr std::size_t rtp_header_size = 12;
inline constexpr int sdes_cname = 1;
inline constexpr int sdes_item_last = 7;

// Reception figures of one report interval, in the order the statistics datagram carries them.
struct rtcp_statistics {
  std::uint32_t total_expected = 0;
  std::uint32_t total_received = 0;
  std::uint32_t expected_interval = 0;
  std::uint32_t received_interval = 0;
  std::uint32_t mean_deviation_ms = 0;
  std::uint32_t max_deviation_ms = 0;
  std::uint32_t max_deviation_interval_ms = 0;  // reset by each report
  std::uint32_t octets_received = 0;
};

// What is known of the one remote source (RFC 3550 appendix A.1 and A.8).
struct rtp_source {
  std::uint32_t ssrc = 0;
  std::uint16_t max_seq = 0;
  std::uint32_t cycles = 0;  // count of wraps x 65536
  std::uint32_t base_seq = 0;
  std::uint32_t bad_seq = 0;
  std::uint32_t probation = 2;
  std::uint32_t received = 0;
  std::uint32_t expected_prior = 0;
  std::uint32_t received_prior = 0;
  std::chrono::steady_clock::time_point arrival{};
  std::uint32_t timestamp = 0;
  std::uint32_t jitter = 0;  // scaled by 16, timestamp units
  std::uint32_t max_deviation = 0;
  std::uint32_t max_deviation_interval = 0;
  std::uint64_t deviation_sum = 0;
  std::uint32_t total_expected = 0;
  std::uint32_t total_received = 0;
  std::uint32_t octets_received = 0;
  std::uint32_t last_sr = 0;  // middle 32 bits of the last sender report's NTP timestamp
  std::optional<std::chrono::steady_clock::time_point> last_sr_arrival;
};

// The clocks a session reads; tests install their own.
struct rtp_clocks {
  std::chrono::steady_clock::time_point (*steady)() = std::chrono::steady_clock::now;
  std::chrono::system_clock::time_point (*wall)() = std::chrono::system_clock::now;
};

class rtp_session {
 public:
  rtp_session(std::uint32_t key, std::unique_ptr<rtp_transport> transport, rtp_clocks clocks = {});
  // Releases the transport and the cipher.
  ~rtp_session();
  rtp_session(const rtp_session&) = delete;
  rtp_session& operator=(const rtp_session&) = delete;

  // The first open opens the transport and routes its RTCP to rtcp_recv; later ones only add
  // flags. 0, -115 (still connecting, counts as open), -14 without a transport, or the
  // transport's error (nothing changes).
  int open(std::uint32_t flags);
  // The last close closes the transport and frees the cipher. 0; -14 without a transport.
  int close();
  // The transport's poll with events and callback; -14 without a transport.
  int poll(int events, const rtp_transport_callback& callback);

  int get_local_addr(sockaddr_in* rtp_out, sockaddr_in* rtcp_out);
  int set_remote_addr(const sockaddr_in* rtp, const sockaddr_in* rtcp);

  // Item types 1 to 7 (else -22); at most 255 bytes are kept. 0.
  int set_sdes(int type, std::string_view text);
  // Frees the installed cipher and installs this one (none: RTP in the clear). 0.
  int set_crypt(std::unique_ptr<rtp_crypt> crypt);

  // Writes a 12-byte header with version 2 and the SSRC; its length, or -1 when it does not fit.
  int header_init(std::span<std::uint8_t> buffer) const;
  // Stamps sequence number and SSRC (unless raw), enciphers and sends the packet; the
  // transport's result. The header bytes of `packet` are updated in place.
  int send(std::span<std::uint8_t> packet);
  // Receives one packet into buffer: its length (padding removed), 0 for a packet that
  // validation held back, -5 for a malformed one, other negatives from transport or cipher.
  int recv(std::span<std::uint8_t> buffer);
  // The RTP timestamp of the last packet sent plus the 8 kHz time elapsed since.
  std::uint32_t get_current_timestamp() const;

  // Builds and sends a sender report with SDES; fills stats when given. The transport's result,
  // -1 when the cipher fails.
  int rtcp_send(rtcp_statistics* stats = nullptr);
  // Reads and walks one RTCP compound packet. Its length, -5 when malformed.
  int rtcp_recv();
  // Walks an RTCP compound packet already received (the part of rtcp_recv after the read).
  int rtcp_parse(std::span<const std::uint8_t> packet);

  std::uint32_t key() const { return key_; }
  void set_key(std::uint32_t key) { key_ = key; }
  std::uint32_t flags() const { return flags_; }
  bool raw() const { return (flags_ & rtp_flag_raw) != 0; }
  void set_raw(bool raw) { flags_ = raw ? flags_ | rtp_flag_raw : flags_ & ~rtp_flag_raw; }
  int open_count() const { return open_count_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::uint16_t next_sequence() const { return sequence_; }
  const rtp_source& source() const { return source_; }
  std::uint32_t packets_sent() const { return packets_sent_; }
  std::uint32_t octets_sent() const { return octets_sent_; }
  rtp_transport* transport() { return transport_.get(); }
  rtp_crypt* crypt() { return crypt_.get(); }

  // The 24-byte reception report block for the remote source (also updates the interval
  // figures, as sending a report does); for the sender report and for tests.
  static constexpr std::size_t report_block_size = 24;
  void report_block(std::span<std::uint8_t, report_block_size> out, rtcp_statistics* stats);

 private:
  void restart_source(std::uint32_t ssrc, std::uint16_t seq);
  bool update_sequence(std::uint16_t seq);
  void update_jitter(std::uint32_t timestamp);
  int build_report(std::span<std::uint8_t> out, rtcp_statistics* stats);

  std::uint32_t flags_ = 0;
  std::uint32_t key_;
  int open_count_ = 0;
  std::uint32_t ssrc_;
  std::uint16_t sequence_;
  std::array<std::string, sdes_item_last + 1> sdes_{};  // index 0 unused
  std::uint32_t packets_sent_ = 0;
  std::uint32_t octets_sent_ = 0;
  std::chrono::steady_clock::time_point last_send_{};
  std::uint32_t last_send_timestamp_ = 0;
  rtp_source source_;
  std::unique_ptr<rtp_transport> transport_;
  std::unique_ptr<rtp_crypt> crypt_;
  rtp_clocks clocks_;
  std::array<std::uint8_t, 2048> rtcp_buffer_{};
};

// A session with a transport from the selected factory; null when there is none.
std::unique_ptr<rtp_session> rtp_session_create(std::uint32_t key, std::uint16_t hint1,
                                                std::uint16_t hint2);

}  // namespace voxd
