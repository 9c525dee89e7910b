// The voice DSP device.
#include "voxd/devices/qvdsp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

#include "common/byte_io.h"
#include "framework/options.h"
#include "platform/device.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "voxd/codecs/codec_preference.h"

namespace voxd {
namespace {

namespace dv = platform::dsp_value;
namespace rq = platform::dsp_request;

constexpr int audio_slots = 32;
constexpr int fax_slots = 2;
constexpr int realtime_priority = 80;
constexpr int request_tries = 16;  // a driver that keeps answering EAGAIN must not hang the loop
constexpr std::uint32_t flags_tq80sw = device_own_playout | 1u << 2;
constexpr std::uint32_t capability_whole_rtp = 1;
constexpr std::uint32_t t38_parameter_bit = 1;
constexpr std::uint32_t t38_version_bit = 2;
constexpr int gsm_period_ms = 20;
constexpr int g711_period_unit = 10;
constexpr int shortest_period = 20;
constexpr int longest_period = 200;
constexpr std::size_t rtp_header_size = 12;
constexpr std::uint8_t rtp_version_2 = 2;
constexpr int rtp_version_shift = 6;  // the version is the top two bits of byte 0
constexpr std::uint8_t rtp_csrc_mask = 0x0f;
constexpr std::size_t rtp_csrc_size = 4;
constexpr std::uint8_t rtp_marker_bit = 0x80;
constexpr std::uint8_t rtp_payload_type_mask = 0x7f;
constexpr std::size_t rtp_timestamp_offset = 4;
constexpr std::size_t frame_half_timestamp_offset = 4;
constexpr int half_bits = 16;  // the read timestamp's halves
constexpr int dtmf_payload_type = 101;
constexpr int dtmf_payload_type_alt = 96;
constexpr std::string_view default_base = "/dev/qvdsp";
// A codec code carries the frame type of its frames in bits 16 to 23.
constexpr int frame_type_shift = 16;
constexpr std::uint32_t frame_type_mask = 0xff;
// Without an identification request, the chip is named by the device's major number.
constexpr int major_shift = 8;
constexpr unsigned major_mask = 0xff;

const std::array<qvdsp_codec, 7>& codec_table() {
  static const std::array<qvdsp_codec, 7> rows = {
      qvdsp_codec{make_media_fmt("ulaw", 0, 65536, 8000, 8, 8, 120, 1), dv::codec_ulaw, 20, 10, 160,
                  qvdsp_g711_write, qvdsp_g711_read},
      qvdsp_codec{make_media_fmt("alaw", 8, 65536, 8000, 8, 8, 120, 1), dv::codec_alaw, 20, 10, 160,
                  qvdsp_g711_write, qvdsp_g711_read},
      qvdsp_codec{make_media_fmt("g729a", 18, 8192, 8000, 10, 80, 2, 10), dv::codec_g729, 2, 1, 16,
                  qvdsp_g729_write, qvdsp_g729_read},
      qvdsp_codec{make_media_fmt("g729ab", 18, 8192, 8000, 10, 80, 2, 10), dv::codec_g729_vad, 2, 1,
                  16, qvdsp_g729_write, qvdsp_g729_read},
      qvdsp_codec{make_media_fmt("g729", 18, 8192, 8000, 10, 80, 2, 10), dv::codec_g729, 2, 1, 16,
                  qvdsp_g729_write, qvdsp_g729_read},
      // GSM is coded on the host and crosses the DSP as mu-law.
      qvdsp_codec{make_media_fmt("gsm", 3, 13200, 8000, 33, 160, 1, 20), dv::codec_ulaw, 1, 1, 16,
                  qvdsp_gsm_write, qvdsp_gsm_read, qvdsp_gsm_start, qvdsp_gsm_stop},
      qvdsp_codec{make_media_fmt("g7231", 4, 6554, 8000, 24, 240, 1, 30), dv::codec_g7231, 1, 1, 16,
                  qvdsp_g7231_write, qvdsp_g7231_read},
  };
  return rows;
}

const std::array<qvdsp_codec, 1>& t38_table() {
  static const std::array<qvdsp_codec, 1> rows = {
      qvdsp_codec{make_media_fmt("t38fax", 0, 0, 0, 1024, 1024, 0, 0), dv::codec_t38, 1, 1, 1,
                  qvdsp_t38_write, qvdsp_t38_read},
  };
  return rows;
}

bool is_t38(const qvdsp_codec& row) { return row.code == dv::codec_t38; }

bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::optional<std::string_view> option_text(std::string_view name) {
  auto value = framework::app_getopt(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<int> option_int(std::string_view name) {
  const auto text = option_text(name);
  if (!text) return std::nullopt;
  int value = 0;
  std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// A driver request, again while the driver asks for it, but never without end.
int request(int fd, std::uint32_t code, std::uint32_t value, bool retry_eagain) {
  int result = -1;
  for (int tries = 0; tries < request_tries; ++tries) {
    result = platform::device_ioctl(fd, code, &value);
    if (result >= 0 || !(errno == EINTR || (retry_eagain && errno == EAGAIN))) break;
  }
  return result;
}

void send_request(const qvdsp_line& line, std::uint32_t code, std::uint32_t value) {
  std::uint32_t argument = value;
  platform::device_ioctl(line.fd.get(), code, &argument);
}

std::unique_ptr<std::array<qvdsp_line, qvdsp_line_count>>& line_table() {
  static std::unique_ptr<std::array<qvdsp_line, qvdsp_line_count>> table;
  return table;
}

std::array<qvdsp_line, qvdsp_line_count>& make_lines() {
  auto& table = line_table();
  if (!table) {
    table = std::make_unique<std::array<qvdsp_line, qvdsp_line_count>>();
    for (int i = 0; i < qvdsp_line_count; ++i) {
      (*table)[std::size_t(i)].index = i;
      if (i < qvdsp_conference_lines) (*table)[std::size_t(i)].flags = line_conference_capable;
    }
    platform::set_realtime_priority(realtime_priority);
  }
  return *table;
}

// The chip's name: the identification request, or else the device's major number.
std::optional<std::string> identify_chip(int fd) {
  std::array<char, dv::identifier_size> id{};
  if (platform::device_ioctl(fd, rq::identify, id.data()) >= 0) {
    id.back() = '\0';
    return std::string(id.data());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return std::to_string((st.st_rdev >> major_shift) & major_mask);
}

void on_line_readable(void* obj, int /*mask*/, int /*fd*/) {
  qvdsp_read_handler(*static_cast<qvdsp_line*>(obj));
}

// Hands the gathered packet to the reading channel, which reads it at once.
void hand_over(qvdsp_line& line) {
  qvdsp_chan* reader = line.read.channel;
  if (reader != nullptr && reader->read_callback) {
    // The callback may stop or close the channel: it must not destroy itself while it runs.
    device_callback callback = std::move(reader->read_callback);
    reader->read_callback = nullptr;
    callback(*reader->device, device_readable, 2 * line.read.timestamp);
    if (line.read.channel == reader && !reader->read_callback)
      reader->read_callback = std::move(callback);
  }
  line.read.gathered_bytes = 0;
  line.read.gathered_frames = 0;
}

// Nobody reads the line: what it holds is dropped, so that the next reader starts on fresh
// frames.
void drop_unread(qvdsp_line& line) {
  qvdsp_frame frame{};
  while (::read(line.fd.get(), frame.data(), frame.size()) > 0) {
  }
}

// The chip announced a whole RTP packet: the reader takes it at once, or it is dropped, so that
// the descriptor does not stay ready for ever.
void pass_whole_packet(qvdsp_line& line) {
  line.read.packet_pending = true;
  hand_over(line);
  if (!line.read.packet_pending) return;
  std::array<std::uint8_t, qvdsp_accumulator_size> unread{};
  (void)::read(line.fd.get(), unread.data(), unread.size());
  line.read.packet_pending = false;
}

// The first frame of a packet gives its timestamp: the low half is the frame's half timestamp,
// the high half counts the wraps of the low one.
void stamp_packet_start(qvdsp_line& line, const qvdsp_frame& frame) {
  common::byte_reader in(frame);
  in.skip(frame_half_timestamp_offset);
  const std::uint16_t low = in.le16();
  const auto before = static_cast<std::uint16_t>(line.read.timestamp);
  std::uint32_t wraps = line.read.timestamp >> half_bits;
  if (low < before) ++wraps;
  line.read.timestamp = wraps << half_bits | low;
}

// Gathers one frame into the packet under way. The packet goes at the end of a talk spurt, once
// it has its frames, or before the accumulator could overflow: packet times that are no multiple
// of the DSP's frame, or longer than the accumulator holds, still flow.
void take_frame(qvdsp_line& line, const qvdsp_frame& frame) {
  if (line.read.gathered_frames == 0 && line.read.gathered_bytes == 0)
    stamp_packet_start(line, frame);
  qvdsp_chan& reader = *line.read.channel;
  if (line.read.reader(line, frame) == 0) {
    reader.silence_seen = true;
    hand_over(line);
    return;
  }
  if (reader.silence_seen) {
    reader.marker = true;
    reader.silence_seen = false;
  }
  const int wanted = std::max(line.read.frames_per_packet, 1);
  if (line.read.gathered_frames >= wanted ||
      line.read.accumulator.size() - line.read.gathered_bytes < qvdsp_max_payload)
    hand_over(line);
}

// A whole RTP packet that the chip made.
int read_whole_packet(qvdsp_line& line, std::span<std::uint8_t> buffer) {
  const ssize_t got = ::read(line.fd.get(), buffer.data(), buffer.size());
  line.read.packet_pending = false;
  if (got < 0 || std::size_t(got) < rtp_header_size) return -1;
  return static_cast<int>(got);
}

// The gathered payload behind the RTP header that the caller built, with the packet's
// timestamp; 0 while nothing is gathered.
int read_gathered(const qvdsp_line& line, std::span<std::uint8_t> buffer) {
  if (line.read.gathered_bytes == 0) return 0;
  if (buffer.size() < rtp_header_size) return -1;
  const std::size_t header =
      rtp_header_size + rtp_csrc_size * std::size_t(buffer[0] & rtp_csrc_mask);
  if (buffer.size() < header + line.read.gathered_bytes) return -1;
  std::copy_n(line.read.accumulator.begin(), line.read.gathered_bytes, buffer.begin() + header);
  common::byte_writer(buffer.subspan(rtp_timestamp_offset, 4)).be32(2 * line.read.timestamp);
  return static_cast<int>(header + line.read.gathered_bytes);
}

}  // namespace

std::span<const qvdsp_codec> qvdsp_codecs() { return codec_table(); }
std::span<const qvdsp_codec> qvdsp_t38_codecs() { return t38_table(); }

qvdsp_line* qvdsp_lines() { return line_table() ? line_table()->data() : nullptr; }
void qvdsp_forget_lines() { line_table().reset(); }

std::vector<media_fmt> qvdsp_preferred_formats(std::optional<std::string_view> text,
                                               std::span<const qvdsp_codec> rows) {
  std::vector<media_fmt> formats;
  if (!text) {
    for (const auto& row : rows) formats.push_back(row.format);
    return formats;
  }
  std::vector<bool> taken(rows.size(), false);
  for (const std::string_view token : codec_pref_tokens(*text)) {
    if (token.front() == '!') continue;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!taken[i] && rows[i].format.name == token) {
        taken[i] = true;
        formats.push_back(rows[i].format);
      }
    }
  }
  return formats;
}

int get_default_fpp(const qvdsp_codec& row) {
  const auto period = option_int("packetize-period");
  if (!period || row.format.frame_ms == 0) return row.default_fpp;
  const int p = std::clamp(*period, shortest_period, longest_period);
  const int ms = row.format.frame_ms;
  return (p + ms / 2) / ms;
}

void qvdsp_read_handler(qvdsp_line& line) {
  if (line.read.channel == nullptr) return drop_unread(line);
  if ((line.flags & line_rtp_payload) != 0 && line.frame_type != qvdsp_frame_type::t38)
    return pass_whole_packet(line);
  // One frame per readiness: the loop comes back while more wait, so a pass stays short.
  qvdsp_frame frame{};
  if (::read(line.fd.get(), frame.data(), frame.size()) <= 0) return;  // EAGAIN included
  if (line.read.reader != nullptr) take_frame(line, frame);
}

qvdsp_dev::qvdsp_dev(qvdsp_kind kind, qvdsp_line& line, std::span<const qvdsp_codec> codecs,
                     device_info info, std::uint32_t flags, int slots)
    : media_device(std::move(info), flags), kind_(kind), line_(line), codecs_(codecs) {
  channels_.resize(std::size_t(slots));
}

qvdsp_dev::~qvdsp_dev() {
  for (std::size_t i = 0; i < channels_.size(); ++i)
    if (channels_[i]) close(static_cast<int>(i));
}

void qvdsp_dev::set_t38_hold_off(int wait_count, int mute_timeout_ms) {
  t38_wait_count_ = wait_count;
  t38_mute_timeout_ms_ = mute_timeout_ms;
}

qvdsp_chan* qvdsp_dev::channel(int handle) const {
  if (handle < 0 || std::size_t(handle) >= channels_.size()) return nullptr;
  return channels_[std::size_t(handle)].get();
}

int qvdsp_dev::open(media_fmt* format, int session_tag, int /*mode*/) {
  const auto free_slot = std::find(channels_.begin(), channels_.end(), nullptr);
  if (free_slot == channels_.end()) return -1;
  auto ch = std::make_unique<qvdsp_chan>();
  ch->device = this;
  ch->home = &line_;
  ch->line = &line_;
  ch->session_tag = session_tag;
  if (format != nullptr && adopt(*ch, *format) < 0) return -1;
  // A telephone event given here is not kept: the media channel sets it with setfmt.
  ch->rfc2833_payload_type = no_telephone_event_type;
  ch->cn_payload_type = comfort_noise_payload_type;
  ch->marker = true;
  *free_slot = std::move(ch);
  return static_cast<int>(free_slot - channels_.begin());
}

// The row of a format's name; a T.38 row also by its version (the payload type) and its
// version bit.
const qvdsp_codec* qvdsp_dev::find_row(const media_fmt& format) const {
  for (const auto& row : codecs_) {
    if (row.format.name != format.name) continue;
    if (is_t38(row) && (row.format.payload_type != format.payload_type ||
                        (row.format.rate & t38_version_bit) != (format.rate & t38_version_bit)))
      continue;
    return &row;
  }
  return nullptr;
}

namespace {

// The format a channel takes on: the row's own, with the request's payload type and packet
// time; a T.38 request as it stands, one datagram per packet. Nullopt when the request asks
// for more or fewer frames than the row allows.
std::optional<media_fmt> adopted_format(const qvdsp_codec& row, const media_fmt& request) {
  media_fmt adopted;
  if (is_t38(row)) {
    adopted = request;
    if (adopted.frame_bytes == 0) adopted.frame_bytes = row.format.frame_bytes;
    // Fragments are never split across packets nor packets glued.
    adopted.frames_per_packet = static_cast<std::uint16_t>(row.default_fpp);
    return adopted;
  }
  const int fpp = request.frames_per_packet == 0 ? get_default_fpp(row) : request.frames_per_packet;
  if (request.frames_per_packet != 0 && (fpp < row.min_fpp || fpp > row.max_fpp))
    return std::nullopt;
  adopted = row.format;
  // A request without a payload type of its own keeps the codec's.
  if (request.payload_type != 0 && request.payload_type != common::no_payload_type)
    adopted.payload_type = request.payload_type;
  adopted.frames_per_packet = static_cast<std::uint16_t>(fpp);
  return adopted;
}

// The host-side coders of the new row: fresh ones replace the old at once, since the line
// reaches them through the channel. A running line keeps calling the old row's frame code until
// its codec is started again, so the old coders stay until then, or until the channel closes.
int switch_coders(qvdsp_chan& ch, const qvdsp_codec& row) {
  if (row.start != nullptr) return row.start(ch);
  const bool running = ch.line->read.channel == &ch || ch.line->write.channel == &ch;
  if (ch.row != nullptr && ch.row->stop != nullptr && !running) ch.row->stop(ch);
  return 0;
}

}  // namespace

// A telephone-event or comfort-noise format only names its payload type; a codec's format
// replaces the channel's, and the caller sees the device's name, clock and frame sizes.
int qvdsp_dev::adopt(qvdsp_chan& ch, media_fmt& format) {
  if (iequals(format.name, "rfc2833")) {
    ch.rfc2833_payload_type = format.payload_type;
    return 0;
  }
  if (iequals(format.name, "rfc3389")) {
    ch.cn_payload_type = format.payload_type;
    return 0;
  }
  const qvdsp_codec* row = find_row(format);
  if (row == nullptr) return -1;
  auto adopted = adopted_format(*row, format);
  if (!adopted || switch_coders(ch, *row) < 0) return -1;
  if (!is_t38(*row)) format = *adopted;
  ch.format = std::move(adopted);
  ch.row = row;
  return 0;
}

int qvdsp_dev::close(int handle) {
  qvdsp_chan* ch = channel(handle);
  if (ch == nullptr) return -1;
  qvdsp_line& line = *ch->line;
  ch->format.reset();
  if (line.read.channel == ch) {
    line.read.channel = nullptr;
    line.read.watch.reset();
    stop_line_if_idle(line);
  }
  if (line.write.channel == ch) {
    line.write.started = false;
    line.write.last_event = no_event;
    line.write.channel = nullptr;
    stop_line_if_idle(line);
  }
  detach(*ch);
  channels_[std::size_t(handle)].reset();  // the GSM coders go with the channel
  return 0;
}

void qvdsp_dev::stop_line_if_idle(qvdsp_line& line) {
  if (line.read.channel != nullptr || line.write.channel != nullptr) return;
  send_request(line, rq::codec, dv::codec_stopped);
  line.codec_code = dv::codec_stopped;
  line.write.started = false;
  if (line.conference.id == 0) line.owner = nullptr;
}

int qvdsp_dev::setfmt(int handle, media_fmt& format) {
  qvdsp_chan* ch = channel(handle);
  if (ch == nullptr) return -1;
  return adopt(*ch, format) < 0 ? -1 : 0;
}

const media_fmt* qvdsp_dev::getfmt(int handle) const {
  const qvdsp_chan* ch = channel(handle);
  return ch != nullptr && ch->format ? &*ch->format : nullptr;
}

int qvdsp_dev::start_codec(qvdsp_chan& ch) {
  qvdsp_line& line = *ch.line;
  const qvdsp_codec& row = *ch.row;
  std::uint32_t code = row.code;
  if (is_t38(row)) code = dv::codec_t38 | (ch.format->rate & t38_parameter_bit);
  std::uint32_t vad = 0;
  if (option_text("vad") == "1") {
    if (code == dv::codec_g729) code = dv::codec_g729_vad;
    if (code == dv::codec_g7231) code = dv::codec_g7231_vad;
    if (code == dv::codec_g729_vad || code == dv::codec_g7231_vad) vad = 1;
  }
  send_request(line, rq::vad, vad);
  if ((line.flags & line_rtp_payload) != 0 && !is_t38(row)) {
    int period = ch.format->frames_per_packet;
    if (ch.format->name == "gsm") period *= gsm_period_ms;
    if (row.code == dv::codec_ulaw || row.code == dv::codec_alaw) period /= g711_period_unit;
    if (request(line.fd.get(), rq::packet_period, std::uint32_t(period), false) < 0) return -1;
    code |= dv::codec_rtp_payload_bit;
  }
  code |= dv::codec_start_bit;
  if (request(line.fd.get(), rq::codec, code, true) < 0) return -1;
  line.codec_code = code;
  line.write.writer = row.writer;
  line.read.reader = row.reader;
  line.frame_type = (row.code >> frame_type_shift) & frame_type_mask;
  return 0;
}

bool qvdsp_dev::foreign(const qvdsp_line& line) const {
  return line.owner != nullptr && line.owner != this;
}

int qvdsp_dev::start_reading(qvdsp_chan& ch, device_callback callback) {
  qvdsp_line& line = *ch.line;
  if (start_codec(ch) < 0) return -1;
  line.read.gathered_bytes = 0;
  line.read.gathered_frames = 0;
  line.read.frames_per_packet = ch.format->frames_per_packet;
  ch.read_callback = std::move(callback);
  line.owner = this;
  line.read.channel = &ch;
  line.read.watch = framework::sock_watch(line.fd.get(), POLLIN, &line, on_line_readable);
  return 0;
}

void qvdsp_dev::stop_reading(qvdsp_chan& ch) {
  ch.read_callback = nullptr;
  ch.line->read.channel = nullptr;
  ch.line->read.watch.reset();
}

int qvdsp_dev::start_writing(qvdsp_chan& ch, device_callback callback) {
  qvdsp_line& line = *ch.line;
  if (start_codec(ch) < 0) return -1;
  line.write.started = false;
  ch.write_callback = std::move(callback);
  line.write.channel = &ch;
  line.owner = this;
  return 0;
}

void qvdsp_dev::stop_writing(qvdsp_chan& ch) {
  qvdsp_line& line = *ch.line;
  ch.write_callback = nullptr;
  line.write.channel = nullptr;
  line.write.last_event = no_event;
  line.write.started = false;
}

// A callback starts a direction and none stops it. Stopping a direction that never started
// returns at once, leaving the other direction of the same call as it was.
int qvdsp_dev::poll(int handle, int events, device_callback callback) {
  qvdsp_chan* ch = channel(handle);
  if (ch == nullptr || !ch->format || foreign(*ch->line)) return -1;
  qvdsp_line& line = *ch->line;
  const bool start = static_cast<bool>(callback);
  if ((events & device_readable) != 0) {
    if (line.read.channel != nullptr && line.read.channel != ch) return -1;
    if (start) {
      if (start_reading(*ch, callback) < 0) return -1;
    } else {
      if (line.read.channel == nullptr && !ch->read_callback) return 0;
      stop_reading(*ch);
    }
  }
  if ((events & device_writable) != 0) {
    if (line.write.channel != nullptr && line.write.channel != ch) return -1;
    if (start) {
      if (start_writing(*ch, std::move(callback)) < 0) return -1;
    } else {
      if (line.write.channel == nullptr && !ch->write_callback) return 0;
      stop_writing(*ch);
    }
  }
  stop_line_if_idle(line);
  return 0;
}

bool qvdsp_dev::take_writing(qvdsp_chan& ch) {
  qvdsp_line& line = *ch.line;
  if (line.write.channel == &ch) return true;
  if (line.write.channel != nullptr) return false;
  line.write.channel = &ch;
  line.write.started = false;
  return true;
}

// The first packet of a writer starts the line's codec again and silences a tone that the port
// left playing.
bool qvdsp_dev::start_playing(qvdsp_chan& ch) {
  qvdsp_line& line = *ch.line;
  if (line.codec_code == dv::codec_stopped) {
    // A channel that only plays never started the codec through poll: restarting the stopped
    // code would keep the line silent, so the first packet programs the channel's own codec.
    if (!ch.row || start_codec(ch) < 0) {
      line.write.channel = nullptr;
      return false;
    }
    line.owner = this;
  } else {
    send_request(line, rq::codec, line.codec_code | dv::codec_start_bit);
  }
  send_request(line, rq::tone, platform::tone::off);
  line.write.started = true;
  return true;
}

// The packet by its payload type: voice in the adopted coding, a telephone event, or comfort
// noise.
int qvdsp_dev::play(qvdsp_chan& ch, std::span<const std::uint8_t> packet) {
  qvdsp_line& line = *ch.line;
  const int pt = packet[1] & rtp_payload_type_mask;
  if (ch.format && pt == ch.format->payload_type) {
    if (kind_ == qvdsp_kind::whole_rtp)
      return static_cast<int>(::write(line.fd.get(), packet.data(), packet.size()));
    return line.write.writer != nullptr ? line.write.writer(line, packet) : -1;
  }
  if (pt == dtmf_payload_type || pt == ch.rfc2833_payload_type || pt == dtmf_payload_type_alt)
    return qvdsp_parse_rfc2833(line, packet);
  if (pt == ch.cn_payload_type) return qvdsp_write_cn(line, packet);
  return -1;
}

int qvdsp_dev::write_rtp(qvdsp_chan& ch, std::span<const std::uint8_t> packet) {
  // The line streams for one device: voice must not go out through the fax device's frames.
  if (foreign(*ch.line) || !take_writing(ch)) return -1;
  if (!ch.line->write.started && !start_playing(ch)) return -1;
  if (packet.size() <= rtp_header_size || packet[0] >> rtp_version_shift != rtp_version_2 ||
      !rtp_payload(packet))
    return -1;
  return play(ch, packet);
}

int qvdsp_dev::write(int handle, std::span<const std::uint8_t> packet) {
  qvdsp_chan* ch = channel(handle);
  if (ch == nullptr) return -1;
  if (kind_ == qvdsp_kind::t38fax)
    return ch->line->write.writer != nullptr ? ch->line->write.writer(*ch->line, packet) : -1;
  return write_rtp(*ch, packet);
}

int qvdsp_dev::skip(int handle, std::span<const std::uint8_t> packet) {
  qvdsp_chan* ch = channel(handle);
  if (ch == nullptr) return -1;
  return write_rtp(*ch, packet);
}

int qvdsp_dev::read(int handle, std::span<std::uint8_t> buffer) {
  qvdsp_chan* ch = channel(handle);
  if (ch == nullptr) return -1;
  qvdsp_line& line = *ch->line;
  if (kind_ == qvdsp_kind::t38fax) {
    if (buffer.size() < line.read.gathered_bytes) return -1;
    std::copy_n(line.read.accumulator.begin(), line.read.gathered_bytes, buffer.begin());
    return static_cast<int>(line.read.gathered_bytes);
  }
  if (line.read.channel != ch || !ch->format) return -1;
  const int length = kind_ == qvdsp_kind::whole_rtp ? read_whole_packet(line, buffer)
                                                    : read_gathered(line, buffer);
  if (length <= 0) return length;
  buffer[1] = std::uint8_t((buffer[1] & rtp_marker_bit) |
                           (ch->format->payload_type & rtp_payload_type_mask));
  if (ch->marker) {
    buffer[1] |= rtp_marker_bit;
    ch->marker = false;
  }
  return length;
}

int qvdsp_dev::conference(int handle, int id) {
  qvdsp_chan* ch = channel(handle);
  if (ch == nullptr) return -1;
  if (ch->line->read.channel == ch || ch->line->write.channel == ch) return -1;
  return id != 0 ? attach(*ch, id) : detach(*ch);
}

// Calls of one media session mix on one line: the line of this conference that the session's
// first call set up.
qvdsp_line* qvdsp_dev::session_line(const qvdsp_chan& ch, int id) const {
  qvdsp_line* lines = qvdsp_lines();
  for (int i = 0; i < qvdsp_conference_lines; ++i) {
    qvdsp_line& l = lines[i];
    if (l.fd.valid() && l.conference.id == id && l.owner == this &&
        l.conference.tag == ch.session_tag)
      return &l;
  }
  return nullptr;
}

qvdsp_line* qvdsp_dev::free_conference_line() {
  qvdsp_line* lines = qvdsp_lines();
  for (int i = 0; i < qvdsp_conference_lines; ++i) {
    qvdsp_line& l = lines[i];
    if (l.fd.valid() && l.owner == nullptr && l.conference.id == 0 &&
        (l.flags & line_conference_capable) != 0)
      return &l;
  }
  return nullptr;
}

int qvdsp_dev::host_conference(qvdsp_chan& ch, qvdsp_line& host, int id) {
  if (request(host.fd.get(), rq::conference, 1, false) < 0) return -1;
  host.conference.id = id;
  host.conference.tag = ch.session_tag;
  host.conference.refs = 1;
  host.owner = this;
  ch.line = &host;
  ch.conference_id = id;
  return 0;
}

// The channel's own line hosts the conference when it is in none; otherwise the channel joins
// its session's line of that conference, or hosts it on a free conference line.
int qvdsp_dev::attach(qvdsp_chan& ch, int id) {
  if (ch.conference_id != 0) return ch.conference_id == id ? 0 : -1;
  if (foreign(*ch.line) || qvdsp_lines() == nullptr) return -1;
  if (ch.line->conference.id == 0) return host_conference(ch, *ch.line, id);
  if (qvdsp_line* joined = session_line(ch, id)) {
    ch.line = joined;
    ++joined->conference.refs;
    ch.conference_id = id;
    return 0;
  }
  qvdsp_line* host = free_conference_line();
  return host != nullptr ? host_conference(ch, *host, id) : -1;
}

int qvdsp_dev::detach(qvdsp_chan& ch) {
  if (ch.conference_id == 0) return 0;
  qvdsp_line& conference_line = *ch.line;
  ch.conference_id = 0;
  ch.line = ch.home;
  if (--conference_line.conference.refs > 0) return 0;
  conference_line.conference.refs = 0;
  conference_line.conference.id = 0;
  conference_line.conference.tag = 0;
  if (conference_line.read.channel == nullptr && conference_line.write.channel == nullptr)
    conference_line.owner = nullptr;
  return request(conference_line.fd.get(), rq::conference, 0, false) < 0 ? -1 : 0;
}

namespace {

struct chip_row {
  std::string_view identifier;
  std::uint32_t flags;
};
constexpr chip_row chips[] = {
    {"140", device_own_playout},
    {"TQ80RV", device_own_playout},
    {"TQ80SW", flags_tq80sw},
};

std::optional<std::uint32_t> chip_flags(std::string_view identifier) {
  for (const auto& chip : chips)
    if (chip.identifier == identifier) return chip.flags;
  return std::nullopt;
}

// The line device of an index, "/dev/qvdsp%d"; index 0 may also be the bare base name. The
// path opened goes to `path`.
qvdsp_fd open_line_device(int index, std::string& path) {
  const std::string base(option_text("qvdsp-device").value_or(default_base));
  path = base + std::to_string(index);
  int fd = platform::device_open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0 && index == 0) {
    path = base;
    fd = platform::device_open(path, O_RDWR | O_NONBLOCK);
  }
  return qvdsp_fd(fd);
}

// The line takes the descriptor, its port's address for digit reports and the chip's
// capability.
void set_up_line(qvdsp_line& line, qvdsp_fd fd) {
  line.read.watch.reset();
  line.fd = std::move(fd);
  line.write.last_event = no_event;
  line.codec_code = dv::codec_stopped;
  line.dtmf_socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  line.port_address =
      platform::unix_address(platform::system_path("/tmp/.zelui" + std::to_string(line.index)));
  std::uint32_t capability = 0;
  if (platform::device_ioctl(line.fd.get(), rq::capability, &capability) < 0) capability = 0;
  line.flags &= ~line_rtp_payload;
  if ((capability & capability_whole_rtp) != 0) line.flags |= line_rtp_payload;
}

std::vector<media_fmt> offered_formats(int index) {
  auto preference = option_text("codec-preference" + std::to_string(index));
  if (!preference) preference = option_text("codec-preference");
  return qvdsp_preferred_formats(preference, codec_table());
}

}  // namespace

std::unique_ptr<media_device> qvdsp_init(int index) {
  if (index < 0 || index >= qvdsp_line_count) return nullptr;
  std::string path;
  qvdsp_fd fd = open_line_device(index, path);
  if (!fd.valid()) return nullptr;
  qvdsp_line& line = make_lines()[std::size_t(index)];
  set_up_line(line, std::move(fd));

  const auto chip = identify_chip(line.fd.get());
  const auto flags = chip ? chip_flags(*chip) : std::nullopt;
  if (!flags) return nullptr;
  line.chip_flags = *flags;
  const auto kind =
      (line.flags & line_rtp_payload) != 0 ? qvdsp_kind::whole_rtp : qvdsp_kind::frames;
  device_info info{std::string(common::device_kind::audio), "qvdsp", offered_formats(index)};
  auto device =
      std::make_unique<qvdsp_dev>(kind, line, codec_table(), std::move(info), *flags, audio_slots);
  std::fputs("using hardware jitter buffer\n", stderr);
  std::fprintf(stderr, "qvdsp_dev: %s init OK!\n", path.c_str());
  return device;
}

std::unique_ptr<media_device> qvdsp_t38fax_init(int index) {
  qvdsp_line* lines = qvdsp_lines();
  if (lines == nullptr || index < 0 || index >= qvdsp_line_count || !lines[index].fd.valid())
    return nullptr;
  qvdsp_line& line = lines[index];
  device_info info{std::string(common::device_kind::data), "qvdsp", {t38_table()[0].format}};
  auto device = std::make_unique<qvdsp_dev>(qvdsp_kind::t38fax, line, t38_table(), std::move(info),
                                            line.chip_flags | device_own_playout | device_whole_rtp,
                                            fax_slots);
  device->set_t38_hold_off(option_int("t38_wait_count").value_or(device->t38_wait_count()),
                           option_int("t38_mute_timeout").value_or(device->t38_mute_timeout_ms()));
  return device;
}

}  // namespace voxd
