// A media session: one control connection of the user agent. It reads length-framed requests,
// answers each with one reply, and owns the channels and RTP sessions that its requests made.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string_view>

#include "framework/app.h"
#include "platform/unique_fd.h"
#include "voxd/devices/media_device.h"
#include "voxd/rtp/rtp_session.h"

namespace voxd {

class media_gw;
class media_channel;

// Request codes; each reply carries the request's code + 1, an error the code 0.
namespace voxd_message_type {
inline constexpr std::uint8_t error = 0;
inline constexpr std::uint8_t get_info = 1;
inline constexpr std::uint8_t open_channel = 3;
inline constexpr std::uint8_t set_channel_info = 5;
inline constexpr std::uint8_t enable_channel = 7;
inline constexpr std::uint8_t close_channel = 9;
inline constexpr std::uint8_t select_event = 11;
inline constexpr std::uint8_t event = 13;
inline constexpr std::uint8_t set_attr = 15;
}  // namespace voxd_message_type

// Modes of the enable request.
inline constexpr std::uint8_t enable_stop = 0;
inline constexpr std::uint8_t enable_conference = 2;

// Media cipher kinds chosen by the "crypt" attribute.
namespace crypt_type {
inline constexpr int none = 0;
inline constexpr int fast = 2;
inline constexpr int et263 = 3;
inline constexpr int vos2000 = 4;
inline constexpr int avs = 5;
inline constexpr int n2c = 6;
inline constexpr int ecm = 7;
inline constexpr int xor_cipher = 8;
}  // namespace crypt_type

inline constexpr std::size_t request_body_size = 1024;
// An input event carries at most this much data to the client.
inline constexpr std::size_t event_data_max = 252;

class media_session {
 public:
  media_session(media_gw& gateway, platform::unique_fd socket);
  ~media_session();
  media_session(const media_session&) = delete;
  media_session& operator=(const media_session&) = delete;

  // Reads what the socket has; dispatches a request once its last byte is in.
  void recv(int events);
  // Handles one whole request body.
  void dispatch(std::span<const std::uint8_t> body);

  // A failed send marks the session closing.
  int reply(std::span<const std::uint8_t> body);
  int reply_error(std::string_view text);
  int reply_code(std::uint8_t code);

  int set_attr(std::string_view name, std::string_view value);
  int select_event();
  int process_request(const media_event& event);
  // Sends one input event to the client.
  int process_event(const media_event& event);
  // Sends the DTMF keys of a request as RFC 2833 events on the channel's RTP session.
  int send_dtmf(const media_event& request);

  media_channel* find_channel(std::uint32_t id);
  // Takes the channel into the session's list.
  media_channel* add_channel(std::unique_ptr<media_channel> channel);
  // Closes the channel and forgets it.
  void close_channel(media_channel& channel);
  // A new RTP session of this media session, with its CNAME and cipher; null when no transport
  // can be made.
  rtp_session* create_rtp(std::uint32_t key);
  rtp_session* find_rtp(std::uint32_t key);

  media_gw& gateway() { return gateway_; }
  int socket() const { return socket_.get(); }
  int crypt() const { return crypt_type_; }
  std::uint16_t call_reference() const { return call_reference_; }
  int dtmf_start() const { return dtmf_start_; }
  bool input_subscribed() const { return input_subscribed_; }
  // Set when the connection ended or failed; the gateway then releases the session.
  bool closing() const { return closing_; }
  const std::list<std::unique_ptr<media_channel>>& channels() const { return channels_; }
  const std::list<std::unique_ptr<rtp_session>>& rtp_sessions() const { return rtp_sessions_; }

 private:
  static void on_readable(void* session, int mask, int fd);
  static void release_task(void* session);
  void input_event(int events);
  void open_channel(std::span<const std::uint8_t> rest);
  void set_channel_info(std::span<const std::uint8_t> rest);
  void enable_channel(std::span<const std::uint8_t> rest);
  void close_channel_request(std::span<const std::uint8_t> rest);
  void event_request(std::span<const std::uint8_t> rest);
  void attr_request(std::span<const std::uint8_t> rest);
  int reply_channel(std::uint8_t code, const media_channel& channel, bool with_id);

  media_gw& gateway_;
  // RTP sessions outlive the channels that use them.
  std::list<std::unique_ptr<rtp_session>> rtp_sessions_;
  std::list<std::unique_ptr<media_channel>> channels_;
  platform::unique_fd socket_;
  framework::sock_watch watch_;
  std::array<std::uint8_t, 2> length_bytes_{};
  std::size_t length_have_ = 0;
  std::uint16_t expected_ = 0;
  std::uint16_t received_ = 0;
  std::array<std::uint8_t, request_body_size> body_{};
  bool input_subscribed_ = false;
  int crypt_type_ = crypt_type::none;
  std::uint16_t call_reference_ = 0;
  int dtmf_start_ = 0;
  bool closing_ = false;
};

// Installs the media session's cipher kind on one of its RTP sessions. 0, or -1 when that
// cipher cannot be made: the RTP session then sends and takes nothing until a cipher can be.
int media_channel_set_crypt(media_session& session, rtp_session& rtp);

}  // namespace voxd
