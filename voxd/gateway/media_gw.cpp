#include "voxd/gateway/media_gw.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>

#include "framework/options.h"
#include "framework/sockets.h"
#include "platform/device.h"
#include "platform/paths.h"
#include "voxd/gateway/media_channel.h"
#include "voxd/gateway/media_session.h"

namespace voxd {
namespace {

constexpr std::string_view unix_prefix = "unix:";
constexpr std::string_view tcp_prefix = "tcp:";
constexpr std::uint8_t watchdog_kick = 1;
constexpr int address_parts = 4;
constexpr unsigned part_max = 255;

// A decimal number made of digits only; nullopt for anything else.
std::optional<unsigned long> whole_number(std::string_view text) {
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

media_gw::media_gw(std::vector<std::unique_ptr<media_device>> devices)
    : devices_(std::move(devices)) {
  info_.name = std::string(media_gw_name);
  for (const auto& device : devices_) info_.devices.push_back(device->info());
}

media_gw::~media_gw() {
  // Sessions close their channels on the devices, so they go first.
  sessions_.clear();
  if (watchdog_ >= 0) platform::device_close(watchdog_);
}

void media_gw::on_listener(void* gw, int mask, int /*fd*/) {
  if (mask & framework::mask_readable) static_cast<media_gw*>(gw)->accept();
}

void media_gw::accept() {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  platform::unique_fd socket(
      ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC));
  if (socket.get() < 0) return;
  adopt(std::move(socket));
}

media_session* media_gw::adopt(platform::unique_fd socket) {
  if (socket.get() < 0) return nullptr;
  sessions_.push_back(std::make_unique<media_session>(*this, std::move(socket)));
  return sessions_.back().get();
}

void media_gw::release(media_session& session) {
  sessions_.remove_if([&](const auto& held) { return held.get() == &session; });
}

void media_gw::kick_watchdog() {
  if (watchdog_ < 0) return;
  // A failed kick is noticed by the watchdog itself.
  [[maybe_unused]] const auto written = ::write(watchdog_, &watchdog_kick, sizeof watchdog_kick);
}

media_device* media_gw::input_device() {
  for (const auto& device : devices_)
    if (device->info().kind == common::device_kind::input) return device.get();
  return nullptr;
}

media_device* media_gw::find_device(const media_fmt& format) {
  for (const auto& device : devices_)
    for (const media_fmt& listed : device->info().formats)
      if (common::media_fmt_compare(listed, format) == 0) return device.get();
  return nullptr;
}

void media_gw::send_statistics(std::string_view text) {
  if (!statistics_address_) return;
  // A report that cannot go at once is not worth waiting for.
  ::sendto(statistics_socket_.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&*statistics_address_), sizeof(sockaddr_un));
}

std::optional<sockaddr_in> media_gw_parse_tcp(std::string_view text) {
  std::uint32_t address = 0;
  for (int part = 0; part < address_parts; ++part) {
    const std::size_t end = text.find_first_not_of("0123456789");
    const auto value = whole_number(text.substr(0, end));
    if (!value || *value > part_max) return std::nullopt;
    address = address << 8 | static_cast<std::uint32_t>(*value);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    const bool last = part == address_parts - 1;
    if (!last) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    } else if (!text.empty() && text.front() != ':' && text.front() != '.') {
      return std::nullopt;
    }
  }
  std::uint16_t port = media_gw_default_port;
  if (!text.empty() && text.front() == ':') {
    const auto value = whole_number(text.substr(1));
    if (!value) return std::nullopt;
    port = static_cast<std::uint16_t>(*value);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(port);
  return addr;
}

int media_gw_listen_tcp(std::string_view text) {
  const auto addr = media_gw_parse_tcp(text);
  if (!addr) return -1;
  return framework::tcp_listen(-1, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
}

int media_gw_listen(std::string_view address) {
  if (address.starts_with(unix_prefix))
    return framework::unix_listen(-1, address.substr(unix_prefix.size()));
  if (address.starts_with(tcp_prefix))
    return media_gw_listen_tcp(address.substr(tcp_prefix.size()));
  if (address.find('/') == std::string_view::npos) return media_gw_listen_tcp(address);
  return framework::unix_listen(-1, address);
}

std::unique_ptr<media_gw> create_media_gw(std::string_view address,
                                          std::vector<std::unique_ptr<media_device>> devices,
                                          std::optional<std::string_view> statistics_address) {
  if (devices.empty()) return nullptr;
  platform::unique_fd listener(media_gw_listen(address));
  if (listener.get() < 0) return nullptr;
  auto gw = std::make_unique<media_gw>(std::move(devices));
  gw->listener_ = std::move(listener);
  gw->listener_watch_ = framework::sock_watch(gw->listener_.get(), framework::mask_readable,
                                              gw.get(), &media_gw::on_listener);

  if (statistics_address) {
    gw->statistics_address_ = platform::unix_address(*statistics_address);
    if (!gw->statistics_address_) return nullptr;
    gw->statistics_socket_ = platform::unique_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (gw->statistics_socket_.get() < 0) return nullptr;
  }
  if (framework::app_getopt("enable-watchdog")) {
    gw->watchdog_ = platform::device_open("/dev/watchdog", O_RDWR);
    if (gw->watchdog_ >= 0) std::fputs("voxd: enable watchdog", stderr);
  }
  if (const auto et263 = framework::app_getopt_int("enable-et263-crypt"))
    gw->et263_default_ = *et263;
  if (const auto port = framework::app_getopt_int("avs-crypt-port"))
    gw->avs_port_ = static_cast<std::uint16_t>(*port);
  if (framework::app_getopt("enable-payload-buf")) g_enable_payload_buf = true;
  return gw;
}

}  // namespace voxd
