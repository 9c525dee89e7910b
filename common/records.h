// The records of the media-gateway control protocol, shared by the agent and the gateway: a media
// format, a channel description, a device and a gateway description, with their fixed wire forms.
//
// Wire conventions: integers little-endian (the device's own order, fixed here so the form does
// not depend on the host), IPv4 addresses and ports in network order, names in zero-filled 32-byte
// fields, records back to back. Encoders return the bytes written and decoders the bytes consumed,
// both -1 on failure. The records are values: copying one copies all it owns.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

inline constexpr std::size_t record_name_size = 32;
inline constexpr std::size_t media_fmt_size = 51;
inline constexpr std::size_t sin_size = 6;
inline constexpr std::size_t channel_info_size = 33;
inline constexpr std::size_t channel_info_with_format_size = channel_info_size + media_fmt_size;
inline constexpr std::size_t device_info_size = 34;         // before its formats
inline constexpr std::size_t media_gateway_info_size = 35;  // before its devices
// How many formats a device and how many devices a gateway can hold.
inline constexpr std::size_t max_formats = 16;
inline constexpr std::size_t max_devices = 16;

// Formats without a fixed payload type are told apart by name.
inline constexpr std::uint8_t no_payload_type = 255;

// Named codec parameters, in the order they were set. Used by the gateway only; never on the wire.
using media_params = std::vector<std::pair<std::string, std::string>>;

struct media_fmt {
  std::string name;  // the gateway's codec name: "ulaw", "alaw", "g729", "rfc2833" ...
  std::uint8_t payload_type = no_payload_type;
  std::uint32_t rate = 0;   // the codec's bit-rate figure: 65536 for G.711, 13200 for GSM
  std::uint32_t clock = 0;  // sampling clock in Hz
  std::uint16_t frame_bytes = 0;
  std::uint16_t frame_samples = 0;
  std::uint16_t frames_per_packet = 0;
  std::uint16_t frame_ms = 0;
  // Gateway only, never on the wire: asks the host encoders for voice-activity detection.
  bool vad = false;
  std::optional<media_params> params;
};

// Channel modes.
inline constexpr std::uint8_t mode_send = 1 << 0;  // the device's audio goes out as RTP
inline constexpr std::uint8_t mode_play = 1 << 1;  // received RTP plays on the device

struct channel_info {
  std::uint32_t id = 0;
  std::uint32_t key = 0;  // channels with equal keys share one RTP session
  std::uint8_t mode = 0;
  std::optional<sockaddr_in> local_rtp;
  std::optional<sockaddr_in> local_rtcp;
  std::optional<sockaddr_in> remote_rtp;
  std::optional<sockaddr_in> remote_rtcp;
  std::optional<media_fmt> format;
};

// The kinds of device, in the order of their wire codes 1 to 4.
namespace device_kind {
inline constexpr std::string_view audio = "audio";
inline constexpr std::string_view video = "video";
inline constexpr std::string_view input = "input";
inline constexpr std::string_view data = "data";
}  // namespace device_kind

struct device_info {
  std::string kind;  // one of device_kind
  std::string name;
  std::vector<media_fmt> formats;  // at most max_formats
};

struct media_gateway_info {
  std::string name;
  std::vector<device_info> devices;  // at most max_devices
};

int encode_media_fmt(const media_fmt& format, std::span<std::uint8_t> out);
// A decoded format has no parameter set and its voice-activity flag clear.
int decode_media_fmt(std::span<const std::uint8_t> in, media_fmt& format);

// An absent endpoint, or 0.0.0.0 port 0, travels as six zero bytes; anything but IPv4 fails.
int encode_sin(const std::optional<sockaddr_in>& endpoint, std::span<std::uint8_t, sin_size> out);
std::optional<sockaddr_in> decode_sin(std::span<const std::uint8_t, sin_size> in);

// 33 bytes, or 84 with a format.
int encode_channel_info(const channel_info& info, std::span<std::uint8_t> out);
// Exactly 33 bytes carry no format; a longer input must hold a whole one and counts as consumed
// entirely. On failure the record is left as it was.
int decode_channel_info(std::span<const std::uint8_t> in, channel_info& info);

int encode_device_info(const device_info& device, std::span<std::uint8_t> out);
// Keeps at most max_formats formats. When one fails to decode, the device keeps those before it
// and the result is -1.
int decode_device_info(std::span<const std::uint8_t> in, device_info& device);

int encode_media_gateway_info(const media_gateway_info& info, std::span<std::uint8_t> out);
// Keeps at most max_devices devices. When one fails to decode, the gateway keeps those before it
// and the result is -1.
int decode_media_gateway_info(std::span<const std::uint8_t> in, media_gateway_info& info);

// Copies every field, the parameter set included; returns the number of parameters copied.
int media_fmt_copy(media_fmt& destination, const media_fmt& source);
// 0 when both formats have the same fixed payload type, or else the same name; -1 otherwise.
int media_fmt_compare(const media_fmt& a, const media_fmt& b);

}  // namespace common
