// DSP voice frames per codec.
#include "voxd/codecs/qvdsp_frames.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "common/byte_io.h"
#include "platform/device.h"
#include "voxd/codecs/g711.h"

namespace voxd {
namespace {

constexpr std::size_t rtp_header_size = 12;
constexpr std::uint8_t rtp_padding_bit = 0x20;
constexpr std::uint8_t rtp_extension_bit = 0x10;
constexpr std::uint8_t rtp_csrc_mask = 0x0f;

constexpr std::size_t g711_piece = 80;     // one 10 ms frame
constexpr int g711_frames_per_piece = 10;  // the format counts 1 ms frames
constexpr std::uint32_t g711_step = 80;
constexpr std::size_t g729_piece = 10;
constexpr std::size_t g729_sid = 2;
constexpr std::uint32_t g729_step = 80;
constexpr std::uint32_t g7231_step = 240;
constexpr std::uint8_t g7231_sid_words = 2;
constexpr std::size_t g7231_sid_bytes = 4;
constexpr std::size_t g7231_read_bytes = 20;  // the DSP sends 5.3 kbit/s frames
constexpr std::size_t gsm_frame_bytes = 33;
constexpr std::size_t gsm_samples = 160;
constexpr std::uint32_t gsm_step = 160;
constexpr std::uint16_t t38_last_fragment = 0x100;
constexpr int t38_glued_packets = 9;
constexpr int highest_event = 15;
constexpr std::uint32_t cn_sign = 0x8000;

std::uint16_t half(std::uint32_t timestamp) { return static_cast<std::uint16_t>(timestamp >> 1); }

std::uint32_t rtp_timestamp(std::span<const std::uint8_t> packet) {
  common::byte_reader in(packet);
  in.skip(4);
  return in.be32();
}

// Failed frame writes are the driver's business: the voice writers go on with the next frame.
bool put(const qvdsp_line& line, const qvdsp_frame& frame) {
  return ::write(line.fd.get(), frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

std::uint8_t next_sequence(qvdsp_line& line) { return line.write.sequence++; }

std::uint8_t words_of(std::size_t bytes) { return static_cast<std::uint8_t>((bytes + 1) / 2); }

// Appends to the accumulator; false, and nothing appended, when it would not fit.
bool gather(qvdsp_line& line, std::span<const std::uint8_t> bytes) {
  if (bytes.size() > line.read.accumulator.size() - line.read.gathered_bytes) return false;
  std::copy(bytes.begin(), bytes.end(), line.read.accumulator.begin() + line.read.gathered_bytes);
  line.read.gathered_bytes += bytes.size();
  return true;
}

// Gathers n stream bytes of a frame's payload.
bool gather_payload(qvdsp_line& line, std::span<const std::uint8_t> frame, std::size_t n) {
  if (n > line.read.accumulator.size() - line.read.gathered_bytes) return false;
  qvdsp_unpack(frame, n, std::span(line.read.accumulator).subspan(line.read.gathered_bytes, n));
  line.read.gathered_bytes += n;
  return true;
}

}  // namespace

qvdsp_fd& qvdsp_fd::operator=(qvdsp_fd&& other) noexcept {
  reset(other.release());
  return *this;
}

void qvdsp_fd::reset(int fd) {
  if (fd_ >= 0) platform::device_close(fd_);
  fd_ = fd;
}

std::optional<std::span<const std::uint8_t>> rtp_payload(std::span<const std::uint8_t> packet) {
  if (packet.size() < rtp_header_size) return std::nullopt;
  common::byte_reader in(packet);
  const std::uint8_t first = in.u8();
  in.skip(rtp_header_size - 1 + 4 * std::size_t(first & rtp_csrc_mask));
  if ((first & rtp_extension_bit) != 0) {
    in.skip(2);
    in.skip(4 * std::size_t(in.be16()));
  }
  if (!in.ok()) return std::nullopt;
  auto payload = in.rest();
  if ((first & rtp_padding_bit) != 0) {
    const std::size_t padding = packet.back();
    if (padding == 0 || padding > payload.size()) return std::nullopt;
    payload = payload.first(payload.size() - padding);
  }
  return payload;
}

qvdsp_frame qvdsp_make_frame(std::uint8_t type, std::uint8_t words, std::uint8_t sequence,
                             std::uint16_t half_timestamp, std::span<const std::uint8_t> stream) {
  qvdsp_frame frame{};
  common::byte_writer out(frame);
  out.le16(type);
  out.u8(words);
  out.u8(sequence);
  out.le16(half_timestamp);
  const std::size_t n = std::min(stream.size(), qvdsp_max_payload);
  for (std::size_t k = 0; k < n; ++k) frame[qvdsp_payload_offset + (k ^ 1)] = stream[k];
  return frame;
}

void qvdsp_unpack(std::span<const std::uint8_t> frame, std::size_t n,
                  std::span<std::uint8_t> stream) {
  const std::size_t count = std::min({n, stream.size(), qvdsp_max_payload});
  for (std::size_t k = 0; k < count && qvdsp_payload_offset + (k ^ 1) < frame.size(); ++k)
    stream[k] = frame[qvdsp_payload_offset + (k ^ 1)];
}

int qvdsp_g711_write(qvdsp_line& line, std::span<const std::uint8_t> packet) {
  const auto payload = rtp_payload(packet);
  if (!payload) return -1;
  std::uint32_t t = rtp_timestamp(packet);
  const auto type = static_cast<std::uint8_t>(line.frame_type);
  for (std::size_t at = 0; at + g711_piece <= payload->size(); at += g711_piece, t += g711_step)
    put(line, qvdsp_make_frame(type, words_of(g711_piece), next_sequence(line), half(t),
                               payload->subspan(at, g711_piece)));
  return static_cast<int>(packet.size());
}

int qvdsp_g711_read(qvdsp_line& line, std::span<const std::uint8_t> frame) {
  if (gather_payload(line, frame, g711_piece)) line.read.gathered_frames += g711_frames_per_piece;
  return 1;
}

int qvdsp_g729_write(qvdsp_line& line, std::span<const std::uint8_t> packet) {
  const auto payload = rtp_payload(packet);
  if (!payload) return -1;
  std::uint32_t t = rtp_timestamp(packet);
  std::size_t at = 0;
  for (; at + g729_piece <= payload->size(); at += g729_piece, t += g729_step) {
    const auto piece = payload->subspan(at, g729_piece);
    line.write.last_g729 = {piece[0], piece[1]};
    put(line, qvdsp_make_frame(qvdsp_frame_type::g729, words_of(g729_piece), next_sequence(line),
                               half(t), piece));
  }
  if (payload->size() - at >= g729_sid) {
    put(line, qvdsp_make_frame(qvdsp_frame_type::g729, words_of(g729_sid), line.write.sequence,
                               half(t), payload->subspan(at, g729_sid)));
    line.write.sequence = static_cast<std::uint8_t>(line.write.sequence + 2);
  }
  return static_cast<int>(packet.size());
}

int qvdsp_g729_read(qvdsp_line& line, std::span<const std::uint8_t> frame) {
  if (frame[2] == words_of(g729_sid)) {
    gather_payload(line, frame, g729_sid);
    return 0;
  }
  if (gather_payload(line, frame, g729_piece)) ++line.read.gathered_frames;
  return 1;
}

int qvdsp_g7231_write(qvdsp_line& line, std::span<const std::uint8_t> packet) {
  const auto payload = rtp_payload(packet);
  if (!payload) return -1;
  constexpr std::size_t frame_bytes[] = {24, 20, 4, 0};  // by the low two bits of the first byte
  const std::uint8_t sequence_before = line.write.sequence;
  std::uint32_t t = rtp_timestamp(packet);
  for (std::size_t at = 0; at < payload->size(); t += g7231_step) {
    const std::size_t size = frame_bytes[(*payload)[at] & 3];
    if (size == 0 || size > payload->size() - at) {
      line.write.sequence = sequence_before;
      return -1;
    }
    put(line, qvdsp_make_frame(qvdsp_frame_type::g7231, words_of(size), next_sequence(line),
                               half(t), payload->subspan(at, size)));
    at += size;
  }
  return static_cast<int>(packet.size());
}

int qvdsp_g7231_read(qvdsp_line& line, std::span<const std::uint8_t> frame) {
  if (frame[2] == g7231_sid_words) {
    gather_payload(line, frame, g7231_sid_bytes);
    return 0;
  }
  if (gather_payload(line, frame, g7231_read_bytes)) ++line.read.gathered_frames;
  return 1;
}

int qvdsp_gsm_write(qvdsp_line& line, std::span<const std::uint8_t> packet) {
  const auto payload = rtp_payload(packet);
  if (!payload) return -1;
  // A channel that changed its coding while running has no GSM decoder any more.
  gsm_state* decoder = line.write.channel ? line.write.channel->gsm_decoder.get() : nullptr;
  if (decoder == nullptr) return static_cast<int>(packet.size());
  std::uint32_t t = rtp_timestamp(packet);
  std::array<gsm_byte, gsm_frame_bytes> coded{};
  std::array<gsm_signal, gsm_samples> samples{};
  std::array<std::uint8_t, gsm_samples> ulaw{};
  for (std::size_t at = 0; at + gsm_frame_bytes <= payload->size(); at += gsm_frame_bytes) {
    std::copy_n(payload->begin() + at, gsm_frame_bytes, coded.begin());
    gsm_decode(decoder, coded.data(), samples.data());
    std::transform(samples.begin(), samples.end(), ulaw.begin(),
                   [](gsm_signal s) { return linear2ulaw(s); });
    const auto type = static_cast<std::uint8_t>(line.frame_type);
    for (std::size_t part = 0; part < gsm_samples; part += g711_piece) {
      put(line, qvdsp_make_frame(type, words_of(g711_piece), next_sequence(line),
                                 half(t + std::uint32_t(part)),
                                 std::span(ulaw).subspan(part, g711_piece)));
    }
    t += gsm_step;
  }
  return static_cast<int>(packet.size());
}

int qvdsp_gsm_read(qvdsp_line& line, std::span<const std::uint8_t> frame) {
  gsm_state* encoder = line.read.channel ? line.read.channel->gsm_encoder.get() : nullptr;
  if (encoder == nullptr || !gather_payload(line, frame, g711_piece)) return 1;
  const std::size_t coded = gsm_frame_bytes * std::size_t(line.read.gathered_frames);
  if (line.read.gathered_bytes - coded < gsm_samples) return 1;
  std::array<gsm_signal, gsm_samples> samples{};
  for (std::size_t i = 0; i < gsm_samples; ++i)
    samples[i] = static_cast<gsm_signal>(ulaw2linear(line.read.accumulator[coded + i]));
  gsm_encode(encoder, samples.data(), line.read.accumulator.data() + coded);
  ++line.read.gathered_frames;
  line.read.gathered_bytes = gsm_frame_bytes * std::size_t(line.read.gathered_frames);
  return 1;
}

int qvdsp_t38_write(qvdsp_line& line, std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  std::uint8_t sequence = line.write.sequence;
  std::size_t at = 0;
  while (true) {
    const std::size_t n = std::min(data.size() - at, t38_max_fragment);
    const bool last = at + n == data.size();
    qvdsp_frame frame{};
    common::byte_writer out(frame);
    out.le16(qvdsp_frame_type::t38);
    out.u8(static_cast<std::uint8_t>(words_of(n) + 1));
    out.u8(sequence++);
    out.le16(0);
    out.le16(static_cast<std::uint16_t>(n | (last ? t38_last_fragment : 0)));
    out.bytes(data.subspan(at, n));
    if (!put(line, frame)) return -1;
    at += n;
    if (last) break;
  }
  line.write.sequence = sequence;
  return static_cast<int>(data.size());
}

int qvdsp_t38_read(qvdsp_line& line, std::span<const std::uint8_t> frame) {
  if (frame[0] != qvdsp_frame_type::t38) return 1;
  common::byte_reader in(frame.subspan(qvdsp_payload_offset));
  const std::uint16_t header = in.le16();
  const std::size_t n = header & 0xff;
  if (n > t38_max_fragment) return 1;  // not a fragment the DSP can make
  gather(line, in.bytes(n));
  if ((header & t38_last_fragment) == 0) return 1;
  ++line.read.gathered_frames;
  if ((line.codec_code & 1) != 0) return 0;
  return line.read.gathered_frames <= t38_glued_packets ? 1 : 0;
}

int qvdsp_gsm_start(qvdsp_chan& channel) {
  gsm_coder encoder(gsm_create());
  gsm_coder decoder(gsm_create());
  if (!encoder || !decoder) return -1;
  channel.gsm_encoder = std::move(encoder);
  channel.gsm_decoder = std::move(decoder);
  return 0;
}

void qvdsp_gsm_stop(qvdsp_chan& channel) {
  channel.gsm_encoder.reset();
  channel.gsm_decoder.reset();
}

int qvdsp_parse_rfc2833(qvdsp_line& line, std::span<const std::uint8_t> packet) {
  const auto payload = rtp_payload(packet);
  if (!payload) return 0;
  // In a conference the line is borrowed: the digit belongs to the channel's own port.
  const qvdsp_line& port =
      line.write.channel && line.write.channel->home ? *line.write.channel->home : line;
  std::uint32_t t = rtp_timestamp(packet);
  common::byte_reader in(*payload);
  while (in.remaining() >= 4) {
    const int event = in.u8();
    in.skip(1);  // end bit and volume
    const std::uint16_t duration = in.be16();
    if (event > highest_event) continue;
    if (event == line.write.last_event &&
        static_cast<std::int32_t>(t - line.write.last_event_end) <= 0) {
      t += duration;
      if (static_cast<std::int32_t>(t - line.write.last_event_end) > 0)
        line.write.last_event_end = t;
      continue;
    }
    t += duration;
    qvdsp_report_dtmf(port, event);
    line.write.last_event = event;
    line.write.last_event_end = t;
  }
  return 0;
}

int qvdsp_report_dtmf(const qvdsp_line& port_line, int event) {
  constexpr char keys[] = "0123456789*#ABCD";
  if (event < 0 || event > highest_event) return -1;
  if (!port_line.dtmf_socket || !port_line.port_address) return -1;
  const char text[] = {'D', 'T', 'M', 'F', ' ', keys[event]};
  // The port controller may be slow or gone: the voice path never waits for it.
  const ssize_t sent =
      ::sendto(port_line.dtmf_socket.get(), text, sizeof(text), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&*port_line.port_address), sizeof(sockaddr_un));
  return sent == static_cast<ssize_t>(sizeof(text)) ? 0 : -1;
}

int qvdsp_write_cn(qvdsp_line& line, std::span<const std::uint8_t> packet) {
  if ((line.flags & line_rtp_payload) != 0 || line.frame_type != qvdsp_frame_type::g729) return 0;
  const std::uint32_t b0 = line.write.last_g729[0];
  const std::uint32_t b1 = line.write.last_g729[1];
  std::uint32_t word = ((b0 << 7) & 0x3e00) | ((b1 >> 3) << 5);
  if (b0 >= 128) word += cn_sign;
  qvdsp_frame frame{};
  common::byte_writer out(frame);
  out.le16(qvdsp_frame_type::g729);
  out.u8(1);
  out.u8(next_sequence(line));
  out.le16(half(rtp_timestamp(packet)));
  out.le16(static_cast<std::uint16_t>(word));
  put(line, frame);
  return static_cast<int>(packet.size());
}

}  // namespace voxd
