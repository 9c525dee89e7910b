#include "common/records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "common/byte_io.h"

namespace common {
namespace {

// The wire codes of the device kinds are their positions here, plus one.
constexpr std::array device_kinds = {device_kind::audio, device_kind::video, device_kind::input,
                                     device_kind::data};

int result(const byte_writer& out) { return out.ok() ? static_cast<int>(out.size()) : -1; }

// A name field holds its text up to the first zero byte, or all 32 bytes without one.
std::string take_name(byte_reader& in) {
  const auto field = in.bytes(record_name_size);
  return std::string(field.begin(), std::find(field.begin(), field.end(), std::uint8_t{0}));
}

bool put_media_fmt(byte_writer& out, const media_fmt& format) {
  if (format.name.empty()) return false;
  out.text(format.name, record_name_size);
  out.u8(format.payload_type);
  out.le32(format.rate);
  out.zeros(1);
  out.le32(format.clock);
  out.le16(format.frame_bytes);
  out.le16(format.frame_samples);
  out.le16(format.frames_per_packet);
  out.le16(format.frame_ms);
  out.zeros(1);
  return out.ok();
}

std::optional<media_fmt> take_media_fmt(byte_reader& in) {
  media_fmt format;
  format.name = take_name(in);
  format.payload_type = in.u8();
  format.rate = in.le32();
  in.skip(1);
  format.clock = in.le32();
  format.frame_bytes = in.le16();
  format.frame_samples = in.le16();
  format.frames_per_packet = in.le16();
  format.frame_ms = in.le16();
  in.skip(1);
  if (!in.ok()) return std::nullopt;
  return format;
}

bool put_sin(byte_writer& out, const std::optional<sockaddr_in>& endpoint) {
  if (!endpoint) {
    out.zeros(sin_size);
    return out.ok();
  }
  if (endpoint->sin_family != AF_INET) return false;
  out.be32(ntohl(endpoint->sin_addr.s_addr));
  out.be16(ntohs(endpoint->sin_port));
  return out.ok();
}

std::optional<sockaddr_in> take_sin(byte_reader& in) {
  const std::uint32_t address = in.be32();
  const std::uint16_t port = in.be16();
  if (address == 0 && port == 0) return std::nullopt;
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_addr.s_addr = htonl(address);
  endpoint.sin_port = htons(port);
  return endpoint;
}

bool put_device_info(byte_writer& out, const device_info& device) {
  const auto kind = std::find(device_kinds.begin(), device_kinds.end(), device.kind);
  if (kind == device_kinds.end() || device.formats.size() > max_formats) return false;
  out.u8(static_cast<std::uint8_t>(kind - device_kinds.begin() + 1));
  out.text(device.name, record_name_size);
  out.u8(static_cast<std::uint8_t>(device.formats.size()));
  for (const media_fmt& format : device.formats) {
    if (!put_media_fmt(out, format)) return false;
  }
  return out.ok();
}

}  // namespace

int encode_media_fmt(const media_fmt& format, std::span<std::uint8_t> out) {
  byte_writer writer(out);
  return put_media_fmt(writer, format) ? result(writer) : -1;
}

int decode_media_fmt(std::span<const std::uint8_t> in, media_fmt& format) {
  byte_reader reader(in);
  auto decoded = take_media_fmt(reader);
  if (!decoded) return -1;
  format = std::move(*decoded);
  return static_cast<int>(reader.consumed());
}

int encode_sin(const std::optional<sockaddr_in>& endpoint, std::span<std::uint8_t, sin_size> out) {
  byte_writer writer(out);
  return put_sin(writer, endpoint) ? result(writer) : -1;
}

std::optional<sockaddr_in> decode_sin(std::span<const std::uint8_t, sin_size> in) {
  byte_reader reader(in);
  return take_sin(reader);
}

int encode_channel_info(const channel_info& info, std::span<std::uint8_t> out) {
  byte_writer writer(out);
  writer.le32(info.id);
  writer.le32(info.key);
  writer.u8(info.mode);
  for (const auto* endpoint :
       {&info.local_rtp, &info.local_rtcp, &info.remote_rtp, &info.remote_rtcp}) {
    if (!put_sin(writer, *endpoint)) return -1;
  }
  if (info.format && !put_media_fmt(writer, *info.format)) return -1;
  return result(writer);
}

int decode_channel_info(std::span<const std::uint8_t> in, channel_info& info) {
  byte_reader reader(in);
  channel_info decoded;
  decoded.id = reader.le32();
  decoded.key = reader.le32();
  decoded.mode = reader.u8();
  decoded.local_rtp = take_sin(reader);
  decoded.local_rtcp = take_sin(reader);
  decoded.remote_rtp = take_sin(reader);
  decoded.remote_rtcp = take_sin(reader);
  if (!reader.ok()) return -1;
  if (reader.remaining() > 0) {
    decoded.format = take_media_fmt(reader);
    if (!decoded.format) return -1;
  }
  info = std::move(decoded);
  return static_cast<int>(in.size());
}

int encode_device_info(const device_info& device, std::span<std::uint8_t> out) {
  byte_writer writer(out);
  return put_device_info(writer, device) ? result(writer) : -1;
}

int decode_device_info(std::span<const std::uint8_t> in, device_info& device) {
  byte_reader reader(in);
  const std::uint8_t kind = reader.u8();
  std::string name = take_name(reader);
  const std::size_t count = std::min<std::size_t>(reader.u8(), max_formats);
  if (!reader.ok() || kind < 1 || kind > device_kinds.size()) return -1;
  device.kind = device_kinds[kind - 1];
  device.name = std::move(name);
  device.formats.clear();
  for (std::size_t i = 0; i < count; ++i) {
    auto format = take_media_fmt(reader);
    if (!format) return -1;
    device.formats.push_back(std::move(*format));
  }
  return static_cast<int>(reader.consumed());
}

int encode_media_gateway_info(const media_gateway_info& info, std::span<std::uint8_t> out) {
  if (info.devices.size() > max_devices) return -1;
  byte_writer writer(out);
  writer.text(info.name, record_name_size);
  writer.zeros(2);  // a spare word that nothing reads
  writer.u8(static_cast<std::uint8_t>(info.devices.size()));
  for (const device_info& device : info.devices) {
    if (!put_device_info(writer, device)) return -1;
  }
  return result(writer);
}

int decode_media_gateway_info(std::span<const std::uint8_t> in, media_gateway_info& info) {
  byte_reader reader(in);
  std::string name = take_name(reader);
  reader.skip(2);
  const std::size_t count = std::min<std::size_t>(reader.u8(), max_devices);
  if (!reader.ok()) return -1;
  info.name = std::move(name);
  info.devices.clear();
  for (std::size_t i = 0; i < count; ++i) {
    device_info device;
    const int used = decode_device_info(reader.rest(), device);
    if (used < 0) return -1;
    reader.skip(static_cast<std::size_t>(used));
    info.devices.push_back(std::move(device));
  }
  return static_cast<int>(reader.consumed());
}

int media_fmt_copy(media_fmt& destination, const media_fmt& source) {
  destination = source;
  return destination.params ? static_cast<int>(destination.params->size()) : 0;
}

int media_fmt_compare(const media_fmt& a, const media_fmt& b) {
  if (a.payload_type != no_payload_type && a.payload_type == b.payload_type) return 0;
  return a.name == b.name ? 0 : -1;
}

}  // namespace common
