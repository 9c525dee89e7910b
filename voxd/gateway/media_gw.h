// A media gateway: one control server per device line. The user agent connects to its listener,
// each accepted connection becomes a media session, and the sessions open channels on the
// gateway's devices.
#pragma once

#include <sys/un.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "framework/app.h"
#include "platform/unique_fd.h"
#include "voxd/devices/media_device.h"

namespace voxd {

class media_session;

inline constexpr std::string_view media_gw_name = "simple voxd";
inline constexpr std::uint16_t media_gw_default_port = 2427;

class media_gw {
 public:
  explicit media_gw(std::vector<std::unique_ptr<media_device>> devices);
  ~media_gw();
  media_gw(const media_gw&) = delete;
  media_gw& operator=(const media_gw&) = delete;

  // Loop callback of the listener.
  void accept();
  // Makes a media session of a connected control socket; null when it cannot be made (the
  // socket is closed then).
  media_session* adopt(platform::unique_fd socket);
  // Ends a session with its channels and RTP sessions. Not to be called from inside the session
  // itself (it marks itself closing and the gateway ends it once its callback returns).
  void release(media_session& session);

  void kick_watchdog();
  // The first device whose kind is "input", or null.
  media_device* input_device();
  // The first device that lists a format equal to `format`, or null.
  media_device* find_device(const media_fmt& format);

  const std::vector<std::unique_ptr<media_device>>& devices() const { return devices_; }
  const common::media_gateway_info& info() const { return info_; }
  const std::list<std::unique_ptr<media_session>>& sessions() const { return sessions_; }

  // Statistics reports ("start ..." and "rtpstat ..."), sent only when an address was given.
  bool has_statistics() const { return statistics_address_.has_value(); }
  void send_statistics(std::string_view text);

  int et263_default() const { return et263_default_; }
  std::uint16_t avs_port() const { return avs_port_; }

 private:
  friend std::unique_ptr<media_gw> create_media_gw(std::string_view,
                                                   std::vector<std::unique_ptr<media_device>>,
                                                   std::optional<std::string_view>);
  static void on_listener(void* gw, int mask, int fd);

  std::vector<std::unique_ptr<media_device>> devices_;
  common::media_gateway_info info_;
  std::list<std::unique_ptr<media_session>> sessions_;
  platform::unique_fd listener_;
  framework::sock_watch listener_watch_;
  platform::unique_fd statistics_socket_;
  std::optional<sockaddr_un> statistics_address_;
  int watchdog_ = -1;
  int et263_default_ = 0;
  std::uint16_t avs_port_ = 0;
};

// Listens on the address and serves it from the loop; null when the address cannot be listened
// on, when there are no devices, or when the statistics path does not fit a socket address.
std::unique_ptr<media_gw> create_media_gw(std::string_view address,
                                          std::vector<std::unique_ptr<media_device>> devices,
                                          std::optional<std::string_view> statistics_address);

// "unix:PATH", "tcp:ADDRESS", an ADDRESS without '/', or a PATH: a listening socket, or -1.
int media_gw_listen(std::string_view address);
// "a.b.c.d" or "a.b.c.d:port" (default port 2427): a listening TCP socket, or -1.
int media_gw_listen_tcp(std::string_view text);
// The IPv4 address and port of such a text, without listening.
std::optional<sockaddr_in> media_gw_parse_tcp(std::string_view text);

}  // namespace voxd
