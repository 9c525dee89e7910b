// The simulated voice DSP.
#include "board/dsp.h"

// The codec's headers declare C functions without saying so.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/dsp_requests.h"

namespace board {
namespace {

// The chip runs on a clock of periods that tick advances. Between ticks, records from voice
// clients are put into buffers by on_record, and requests change the state of lines and opens
// through on_request. A tick decodes one buffered record per voice open, adds what the party says
// and dials, mixes the ports and conferences, and encodes the result for the readers. G.723.1 and
// T.38 are not decoded but passed on to other opens of the same line. A line's state is shared by
// its opens, while coding, sequence numbers and codec memory belong to one open.
constexpr std::uint16_t half_step = period_samples / 2;  // half timestamps per frame period
constexpr int g7231_periods = 3;                         // G.723.1 frames are 30 ms
constexpr std::size_t g729_frame_bytes = 10;
constexpr std::size_t g729_sid_bytes = 2;
constexpr std::uint8_t g7231_sid_first_byte = 0x02;  // low bits 2: a 4-byte SID frame
constexpr std::size_t g7231_sid_bytes = 4;
// Bounds the G.723.1 frames waiting for one reader; carry drops new frames once this many are
// queued.
constexpr std::size_t carried_frames = 16;
constexpr std::uint64_t flash_periods = 50;  // 0.5 s on hook is a flash
constexpr std::uint16_t gpio_loop_status_code = 0x90;
constexpr std::uint16_t gpio_all_ports_present = 0x3C0;
constexpr std::uint8_t gpio_default_level = 1;
constexpr std::uint32_t line_normal = 0;
constexpr std::uint32_t line_reversed = 1;
constexpr std::uint32_t fsk_bellcore = 1;
constexpr std::uint32_t fsk_v23 = 2;
constexpr std::uint32_t codec_word_mask = 0x00ffffff;  // without the start bits
constexpr std::uint32_t capability_whole_rtp = 1;
constexpr std::size_t rtp_header_size = 12;
constexpr std::uint8_t rtp_version_2 = 2;
constexpr std::uint8_t rtp_padding_bit = 0x20;
constexpr std::uint8_t rtp_extension_bit = 0x10;
constexpr std::uint8_t rtp_csrc_mask = 0x0f;
constexpr std::uint32_t chip_ssrc = 0x51564400;              // the chip's own source, per line
constexpr std::size_t g711_piece = period_samples;           // one period of G.711 bytes
constexpr std::size_t g7231_frame_bytes[] = {24, 20, 4, 0};  // by the low bits of the first byte
constexpr std::uint32_t g7231_samples = 240;

// Checks no bounds: the caller makes sure that four bytes follow at.
std::uint32_t be32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
         std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
}

// The payload of an RTP packet, behind its CSRC list and extension and before its padding;
// empty for a packet that its header overruns.
std::span<const std::uint8_t> rtp_payload_of(std::span<const std::uint8_t> packet) {
  if (packet.size() < rtp_header_size || packet[0] >> 6 != rtp_version_2) return {};
  // The low four bits of the first byte count the CSRC entries of four bytes each, so a count of 2
  // puts the payload at 12 + 8 = 20.
  std::size_t at = rtp_header_size + 4 * std::size_t(packet[0] & rtp_csrc_mask);
  if ((packet[0] & rtp_extension_bit) != 0) {
    if (at + 4 > packet.size()) return {};
    // The extension has a header of four bytes whose last two give its length in 32-bit words, not
    // counting that header: a length of 1 moves the payload by 8 bytes.
    at += 4 + 4 * (std::size_t(packet[at + 2]) << 8 | packet[at + 3]);
  }
  // This has to come before the padding check, since end - at would wrap round if the header
  // overran the packet.
  if (at > packet.size()) return {};
  std::size_t end = packet.size();
  if ((packet[0] & rtp_padding_bit) != 0) {
    // The last byte of the packet says how many bytes of padding there are, itself included, which
    // is why zero is invalid.
    const std::size_t padding = packet.back();
    if (padding == 0 || padding > end - at) return {};
    end -= padding;
  }
  return packet.subspan(at, end - at);
}

bool valid_coding(std::uint8_t type) {
  return type == frame_type::ulaw || type == frame_type::alaw || type == frame_type::g729 ||
         type == frame_type::g7231 || type == frame_type::t38;
}

// Takes the first four bytes in the host's byte order. Bytes that a shorter argument does not
// supply stay zero, so an empty argument reads as 0.
std::uint32_t word_of(std::span<const std::uint8_t> argument) {
  std::uint32_t value = 0;
  std::memcpy(&value, argument.data(), std::min(argument.size(), sizeof(value)));
  return value;
}

struct encoder_free {
  void operator()(bcg729EncoderChannelContextStruct* p) const { closeBcg729EncoderChannel(p); }
};
struct decoder_free {
  void operator()(bcg729DecoderChannelContextStruct* p) const { closeBcg729DecoderChannel(p); }
};

}  // namespace

// Owns the G.729 contexts of one open. They remember earlier frames, so opens cannot share them,
// and set_coding replaces them when a new coding starts. The zero given to the encoder turns off
// its voice activity detection.
struct codec_state {
  std::unique_ptr<bcg729EncoderChannelContextStruct, encoder_free> encoder{
      initBcg729EncoderChannel(0)};
  std::unique_ptr<bcg729DecoderChannelContextStruct, decoder_free> decoder{
      initBcg729DecoderChannel()};
};

device_open::device_open(device_kind k, int l, platform::unique_fd fd)
    : kind(k), line(l), data(std::move(fd)), codecs(std::make_unique<codec_state>()) {}
device_open::~device_open() = default;

// What the opens of one line have in common, together with the simulated party at its far end.
struct dsp::line_state {
  explicit line_state(int i) : index(i) {}
  int index;
  bool off_hook = false;
  // The tick at which a flash goes off hook again; empty when no flash is running.
  std::optional<std::uint64_t> flash_ends;
  bool ringing = false;
  bool reversed = false;
  bool muted = false;
  // While false, the party neither hears nor is heard, and its keys are not reported.
  bool connected = true;
  bool detection = true;
  std::uint32_t clock = 0;  // the DSP's free-running sample clock
  tone_player tone;
  bool tone_towards_network = false;
  key_player played;    // keys the host plays to the party
  int played_for = -1;  // the open that waits for the key's acknowledgement
  key_player party_key;
  std::deque<char> party_keys;
  fsk_player fsk;
  std::vector<std::int16_t> speech;
  std::size_t speech_at = 0;
  std::ofstream recording;
  bool conference_on = false;
  std::optional<int> conference_host;  // the line whose port this one is mixed on
  // Sound of the current period: writers is what the host's voice opens play, party what the far
  // end says. tick fills both for all lines before it mixes any.
  pcm_period writers{};
  pcm_period party{};
};

dsp::dsp(int lines, event_sink events, bool rtp_chip)
    : events_(std::move(events)), rtp_chip_(rtp_chip) {
  for (int i = 0; i < lines; ++i) lines_.push_back(std::make_unique<line_state>(i));
}
dsp::~dsp() = default;

std::string dsp::party_name(int line) {
  if (line == 0) return "phone";
  if (line == 1) return "gsm";
  return "line" + std::to_string(line);
}

// Ids count up and are not handed out again after detach, so an old id finds nothing rather than a
// newer open.
int dsp::attach(device_kind kind, int line, platform::unique_fd data) {
  const int id = next_id_++;
  opens_.emplace(id, std::make_unique<device_open>(kind, line, std::move(data)));
  return id;
}

void dsp::detach(int id) {
  auto it = opens_.find(id);
  if (it == opens_.end()) return;
  if (it->second->kind == device_kind::control) {
    auto& line = *lines_[it->second->line];
    if (line.played_for == id) line.played_for = -1;
  }
  opens_.erase(it);
}

device_open* dsp::find(int id) {
  auto it = opens_.find(id);
  return it == opens_.end() ? nullptr : it->second.get();
}

// Records leave in order: once one is waiting, later ones queue behind it instead of trying the
// socket. At the limit of the queue the new record is dropped and the older ones stay. A failure
// other than a full socket drops the record.
void dsp::send(device_open& open, std::span<const std::uint8_t> out) {
  if (open.pending.empty()) {
    const ssize_t sent =
        ::send(open.data.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
  if (open.pending.size() < client_queue_frames) open.pending.emplace_back(out.begin(), out.end());
}

void dsp::flush(device_open& open) {
  while (!open.pending.empty()) {
    const auto& out = open.pending.front();
    const ssize_t sent =
        ::send(open.data.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Reached after a success and after a lasting error alike, so a broken connection empties its
    // queue instead of blocking it.
    open.pending.pop_front();
  }
}

// Builds a zero-filled record of full frame size with the type first and key and hook at their
// offsets, in host byte order. It goes to the control opens of the line, or just to only_open when
// that is not negative.
void dsp::send_event(int line, std::uint16_t type, std::uint16_t key, std::uint16_t hook,
                     int only_open) {
  frame record{};
  std::memcpy(&record[0], &type, sizeof(type));
  std::memcpy(&record[platform::dsp_event::key_offset], &key, sizeof(key));
  std::memcpy(&record[platform::dsp_event::hook_offset], &hook, sizeof(hook));
  for (auto& [id, open] : opens_) {
    if (open->kind != device_kind::control || open->line != line) continue;
    if (only_open >= 0 && id != only_open) continue;
    send(*open, record);
  }
}

void dsp::on_record(int id, std::span<const std::uint8_t> record) {
  device_open* open = find(id);
  if (open == nullptr) return;
  if (open->kind == device_kind::voice) receive_voice(*open, record);
  if (open->kind == device_kind::watchdog) events_("system watchdog");
}

void dsp::receive_voice(device_open& open, std::span<const std::uint8_t> record) {
  // T.38 is left out because fax datagrams keep the framed form even on an open set to whole
  // packets.
  if (open.whole_rtp && open.coding && *open.coding != frame_type::t38) {
    receive_rtp(open, record);
    return;
  }
  const auto header = read_header(record);
  if (!header) return;
  auto& line = *lines_[open.line];
  switch (header->type) {
    case frame_type::ulaw:
    case frame_type::alaw:
    case frame_type::g729:
      // The frame is only stored here under its timestamp; tick takes it out later and decodes it
      // by the type byte in the record, not by the coding of the open.
      open.buffer.push(header->half_timestamp, {record.begin(), record.end()});
      return;
    case frame_type::fsk:
      line.fsk.queue(fsk_bits(record));
      return;
    case frame_type::g7231:
    case frame_type::t38:
      carry(open, header->type, record);
      return;
    default:
      return;  // not a frame the DSP knows
  }
}

// Passes a coded frame to the other voice opens of the line that have selected the same type. An
// open without a coding compares unequal and is skipped. The copy has the fixed frame size:
// shorter records are padded with zeros, longer ones cut.
void dsp::carry(device_open& from, std::uint8_t type, std::span<const std::uint8_t> record) {
  frame copy{};
  std::copy_n(record.begin(), std::min(record.size(), copy.size()), copy.begin());
  for (auto& [id, other] : opens_) {
    if (other.get() == &from || other->kind != device_kind::voice) continue;
    if (other->line != from.line || other->coding != type) continue;
    if (type == frame_type::t38) {
      send(*other, copy);  // fax datagrams are not clocked
    } else if (other->carried.size() < carried_frames) {
      other->carried.push_back(copy);
    }
  }
}

// A whole RTP packet from the host: its payload is cut into the frames the chip plays.
void dsp::receive_rtp(device_open& open, std::span<const std::uint8_t> packet) {
  const auto payload = rtp_payload_of(packet);
  if (payload.empty()) return;
  // The timestamp may be read only after the payload check, which has shown that the packet holds
  // at least a full header.
  std::uint32_t t = be32_at(packet, 4);
  const std::uint8_t type = *open.coding;
  const auto play = [&](std::span<const std::uint8_t> piece) {
    // Frames carry half the RTP timestamp in 16 bits, so a timestamp of 320 is stored as 160.
    const frame record =
        pack_frame(type, open.sequence++, static_cast<std::uint16_t>(t >> 1), piece);
    open.buffer.push(static_cast<std::uint16_t>(t >> 1), {record.begin(), record.end()});
  };
  std::size_t at = 0;
  if (type == frame_type::ulaw || type == frame_type::alaw) {
    for (; at + g711_piece <= payload.size(); at += g711_piece, t += period_samples)
      play(payload.subspan(at, g711_piece));
  } else if (type == frame_type::g729) {
    // Ten-byte frames come first, and a shorter rest of two bytes or more is taken as a silence
    // description. A payload of 22 bytes gives two frames and one such description, each one
    // period after the last.
    for (; at + g729_frame_bytes <= payload.size(); at += g729_frame_bytes, t += period_samples)
      play(payload.subspan(at, g729_frame_bytes));
    if (payload.size() - at >= g729_sid_bytes) play(payload.subspan(at, g729_sid_bytes));
  } else if (type == frame_type::g7231) {
    while (at < payload.size()) {
      // The low two bits of a frame's first byte give its size, so rates may change inside a
      // packet: 0 means 24 bytes, 1 means 20, 2 means 4. The value 3 has no size, and the rest of
      // the packet is dropped.
      const std::size_t size = g7231_frame_bytes[payload[at] & 3];
      if (size == 0 || size > payload.size() - at) return;
      const frame record = pack_frame(type, open.sequence++, static_cast<std::uint16_t>(t >> 1),
                                      payload.subspan(at, size));
      carry(open, type, record);
      at += size;
      t += g7231_samples;
    }
  }
}

// Gathers coded frames into the next whole RTP packet and sends it once the period is full.
void dsp::deliver_rtp(device_open& open, std::span<const std::uint8_t> coded, std::uint32_t clock,
                      int frames) {
  if (open.rtp_frames == 0) {
    open.rtp_payload.clear();
    // The packet bears the time of its first frame, so the clock is kept at the start and ignored
    // for the frames that follow.
    open.rtp_timestamp = clock;
  }
  open.rtp_payload.insert(open.rtp_payload.end(), coded.begin(), coded.end());
  open.rtp_frames += frames;
  // The period is counted in coded frames, not in ticks: with a period of 2, the first call stores
  // its frame and the second sends both. A period of 0 is treated as 1.
  if (open.rtp_frames < static_cast<int>(std::max<std::uint32_t>(open.packet_period, 1))) return;
  std::vector<std::uint8_t> packet(rtp_header_size);
  packet[0] = rtp_version_2 << 6;
  packet[2] = static_cast<std::uint8_t>(open.rtp_sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(open.rtp_sequence);
  ++open.rtp_sequence;
  const std::uint32_t ssrc = chip_ssrc | static_cast<std::uint32_t>(open.line);
  for (int i = 0; i < 4; ++i) {
    packet[4 + i] = static_cast<std::uint8_t>(open.rtp_timestamp >> (24 - 8 * i));
    packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  }
  packet.insert(packet.end(), open.rtp_payload.begin(), open.rtp_payload.end());
  send(open, packet);
  open.rtp_frames = 0;
}

// Leaves out untouched when the type or the length does not fit, so the caller passes in silence.
// The full G.729 frame is tested first because it would also satisfy the shorter length.
void dsp::decode_writer(device_open& open, const std::vector<std::uint8_t>& record,
                        std::span<std::int16_t> out) {
  const auto payload = unpack_payload(record);
  const std::uint8_t type = record[0];
  if (type == frame_type::ulaw || type == frame_type::alaw) {
    g711_decode(type, payload, out);
  } else if (type == frame_type::g729 && payload.size() >= g729_frame_bytes) {
    bcg729Decoder(open.codecs->decoder.get(), payload.data(), g729_frame_bytes, 0, 0, 0,
                  out.data());
  } else if (type == frame_type::g729 && payload.size() >= g729_sid_bytes) {
    // The second flag after the length tells the decoder that this is a silence description, from
    // which it makes comfort noise.
    bcg729Decoder(open.codecs->decoder.get(), payload.data(), g729_sid_bytes, 0, 1, 0, out.data());
  }
}

void dsp::deliver(device_open& open, std::span<const std::int16_t> audio, std::uint32_t clock) {
  if (!open.coding) return;
  const std::uint8_t type = *open.coding;
  const auto half = static_cast<std::uint16_t>(clock >> 1);
  // All codings end here: the open gets either the framed record or the bare payload gathered into
  // an RTP packet.
  const auto out = [&](std::span<const std::uint8_t> record, std::uint32_t first_sample) {
    if (open.whole_rtp)
      deliver_rtp(open, unpack_payload(record), first_sample, 1);
    else
      send(open, record);
  };
  if (type == frame_type::ulaw || type == frame_type::alaw) {
    out(pack_frame(type, open.sequence++, half, g711_encode(type, audio)), clock);
  } else if (type == frame_type::g729) {
    std::uint8_t bits[g729_frame_bytes] = {};
    std::uint8_t length = 0;
    bcg729Encoder(open.codecs->encoder.get(), audio.data(), bits, &length);
    out(pack_frame(type, open.sequence++, half, std::span(bits, length)), clock);
  } else if (type == frame_type::g7231 && ++open.periods >= g7231_periods) {
    open.periods = 0;
    // A G.723.1 frame covers three periods but is sent in the third, so its time is moved back by
    // two: if a period has 80 samples, a frame completed at clock 160 is stamped 0.
    const std::uint32_t first = clock - (g7231_periods - 1) * period_samples;
    const auto start = static_cast<std::uint16_t>(half - (g7231_periods - 1) * half_step);
    if (!open.carried.empty()) {
      out(open.carried.front(), first);
      open.carried.pop_front();
    } else {
      // With nothing carried from another open, the reader still gets a frame each 30 ms, here a
      // silence description with the rest of its bytes zero.
      const std::uint8_t sid[g7231_sid_bytes] = {g7231_sid_first_byte};
      out(pack_frame(type, open.sequence++, start, sid), first);
    }
  }
}

std::int32_t dsp::set_coding(device_open& open, std::uint32_t word) {
  if (open.kind != device_kind::voice) return 0;
  // Compared without the start bits, so the stop value is recognised whatever they hold. Clearing
  // the coding is what stops delivery, as deliver and carry both look at it.
  if ((word & codec_word_mask) == platform::dsp_value::codec_stopped) {
    open.coding.reset();
    open.carried.clear();
    return 0;
  }
  // The type sits in bits 16 to 23; the cast cuts off the bits above, so 0x80120001 gives 0x12.
  const auto type = static_cast<std::uint8_t>(word >> 16);
  if (!valid_coding(type)) return -EINVAL;
  open.coding_word = word;
  const bool whole_rtp = rtp_chip_ && (word & platform::dsp_value::codec_rtp_payload_bit) != 0;
  // Repeating the current coding must not disturb the stream: codec memory, carried frames and a
  // half-gathered packet all survive. After a stop the coding is empty, so the same word starts
  // afresh.
  if (open.coding == type && open.whole_rtp == whole_rtp) return 0;  // nothing changes
  open.whole_rtp = whole_rtp;
  open.rtp_frames = 0;
  open.coding = type;
  open.periods = 0;
  open.carried.clear();
  open.codecs = std::make_unique<codec_state>();
  return 0;
}

// The first line to join becomes the host, and later ones take the host they find, so all lines in
// a conference share one. For example, 0 joins and hosts, then 1 joins on 0; if 0 leaves, it stays
// host for 1, and when 1 leaves too, both are released.
std::int32_t dsp::set_conference(int index, bool on) {
  auto& line = *lines_[index];
  if (on) {
    if (line.conference_on) return 0;
    line.conference_on = true;
    // A host that left while members remained still has its own index here, so rejoining needs no
    // more than the flag.
    if (line.conference_host) return 0;  // still hosting members
    for (const auto& other : lines_) {
      if (other->conference_host) {
        line.conference_host = *other->conference_host;
        return 0;
      }
    }
    line.conference_host = index;
    return 0;
  }
  if (!line.conference_on) return 0;
  line.conference_on = false;
  const auto members_of = [this](int host) {
    return std::count_if(lines_.begin(), lines_.end(), [host](const auto& other) {
      return other->index != host && other->conference_host == host;
    });
  };
  if (line.conference_host == index) {
    // A host that leaves keeps carrying the members mixed on its port.
    if (members_of(index) == 0) line.conference_host.reset();
    return 0;
  }
  const int host = *line.conference_host;
  line.conference_host.reset();
  auto& host_line = *lines_[host];
  // The last member to leave also frees a host that had already left; otherwise that line would go
  // on as the host of an empty conference.
  if (!host_line.conference_on && members_of(host) == 0) host_line.conference_host.reset();
  return 0;
}

// Runs the common checks first, in this order: the open exists, the code is known, null is
// allowed, the argument is long enough. The cases below then read the argument without checking
// again, so they rely on the sizes in the request table.
request_result dsp::on_request(int id, std::uint32_t code, bool null_argument,
                               std::span<const std::uint8_t> argument) {
  namespace rq = platform::dsp_request;
  device_open* open = find(id);
  if (open == nullptr) return {-EBADF, {}};
  const auto info = platform::find_request(code);
  if (!info) return {-ENOTTY, {}};
  if (null_argument && !info->may_be_null) return {-EFAULT, {}};
  if (!null_argument && info->direction != platform::arg_direction::out &&
      argument.size() < info->size)
    return {-EFAULT, {}};
  const bool gpio_device = open->kind == device_kind::gpio;
  const bool gpio_code = code == platform::gpio_request::read_pin ||
                         code == platform::gpio_request::write_pin ||
                         code == platform::gpio_request::disable_irq;
  // Pin requests work only on a gpio open, and a gpio open takes nothing else.
  if (gpio_device != gpio_code) return {-ENOTTY, {}};

  auto& line = *lines_[open->line];
  const std::uint32_t value = null_argument ? 0 : word_of(argument);
  const std::string party = party_name(open->line);
  switch (code) {
    case rq::capability: {
      const std::uint32_t word = rtp_chip_ ? capability_whole_rtp : 0;
      std::vector<std::uint8_t> out(sizeof(word), 0);
      std::memcpy(out.data(), &word, sizeof(word));
      return {0, out};
    }
    case rq::packet_period:
      if (!rtp_chip_) return {-EINVAL, {}};
      if (value == 0) return {-EINVAL, {}};
      open->packet_period = value;
      // A packet gathered under the old period is abandoned; the next frame begins a new one.
      open->rtp_frames = 0;
      return {};
    case rq::identify: {
      std::vector<std::uint8_t> out(platform::dsp_value::identifier_size, 0);
      std::copy(platform::dsp_value::identifier.begin(), platform::dsp_value::identifier.end(),
                out.begin());
      return {0, out};
    }
    case rq::codec:
      return {set_coding(*open, value), {}};
    case rq::tone: {
      const auto tone = find_tone(value);
      // Each request replaces the direction along with the tone. An unknown value leaves the
      // direction towards the party and raises no event.
      line.tone.play(value);
      line.tone_towards_network = tone && tone->towards_network;
      if (tone && !tone->name.empty()) events_(party + " tone " + std::string(tone->name));
      return {};
    }
    case rq::ring:
    case rq::ring_cadence: {
      // A cadence request means ringing whatever its value, while the plain one stops on 0. The
      // event is raised only on a change, so a repeated request is silent.
      const bool ringing = code == rq::ring_cadence || value != 0;
      if (ringing != line.ringing) events_(party + (ringing ? " ring on" : " ring off"));
      line.ringing = ringing;
      return {};
    }
    case rq::dtmf_key: {
      if (null_argument) {
        // Ends a key still sounding; only a key that sounds to its end is acknowledged.
        line.played.stop();
        line.played_for = -1;
        return {};
      }
      const auto key = played_key(value & 0xff);
      if (!key) return {-EINVAL, {}};
      line.played.start(*key);
      // tick acknowledges the key to this open alone once it has sounded to its end; a later key
      // takes the place over.
      line.played_for = id;
      events_(party + " key " + std::string(1, *key));
      return {};
    }
    case rq::gain:
      line.muted = value == platform::dsp_value::gain_muted;
      return {};
    case rq::dtmf_detect:
      line.detection = (value & 1) != 0;
      return {};
    case rq::line_state:
      // Values other than these two change nothing, and neither does setting the polarity that the
      // line already has.
      if ((value == line_normal && line.reversed) || (value == line_reversed && !line.reversed)) {
        line.reversed = value == line_reversed;
        events_(party + (line.reversed ? " polarity reversed" : " polarity normal"));
      }
      return {};
    case rq::fsk_process:
      if (value == fsk_bellcore || value == fsk_v23) line.fsk.set_bellcore(value == fsk_bellcore);
      return {};
    case rq::conference:
      return {set_conference(open->line, value != 0), {}};
    case rq::gpio_state: {
      std::vector<std::uint8_t> out(argument.begin(), argument.begin() + 4);
      std::uint16_t asked = 0;
      std::memcpy(&asked, out.data(), sizeof(asked));
      // The argument holds two 16-bit halves, the question and the answer: a question of 0x90 is
      // answered with 0x3C0 in the second half, others with 0.
      const std::uint16_t result = asked == gpio_loop_status_code ? gpio_all_ports_present : 0;
      std::memcpy(out.data() + 2, &result, sizeof(result));
      return {0, out};
    }
    case platform::gpio_request::read_pin: {
      std::vector<std::uint8_t> out(argument.begin(), argument.begin() + 8);
      const auto level = gpio_.find(value);
      // The pin number fills the first four bytes and the level is returned in the fifth. A pin
      // that was never written reads as 1.
      out[4] = level == gpio_.end() ? gpio_default_level : level->second;
      return {0, out};
    }
    case platform::gpio_request::write_pin: {
      const std::uint8_t level = argument[4];
      const auto before = gpio_.find(value);
      // The first write to a pin is always reported, even if it sets the level that reads as the
      // default; after that only changes are. The event goes out before the level is stored.
      if (before == gpio_.end() || before->second != level)
        events_("gpio " + std::to_string(value) + " " + std::to_string(level));
      gpio_[value] = level;
      return {};
    }
    default:
      return {};  // accepted; the simulated chip has nothing to change for it
  }
}

void dsp::set_hook(int index, bool off_hook) {
  auto& line = *lines_[index];
  // Done even when the hook does not move, so that an explicit lift or hang-up during a flash
  // cancels the timed lift.
  line.flash_ends.reset();
  if (line.off_hook == off_hook) return;
  line.off_hook = off_hook;
  send_event(index, platform::dsp_event::hook, 0,
             off_hook ? platform::dsp_event::off_hook : platform::dsp_event::on_hook);
}

void dsp::flash(int index) {
  set_hook(index, false);
  // Has to follow set_hook, which clears this field. A flash at tick 100 lifts again at tick 150.
  // On a line already on hook, no on-hook event is sent, but the lift still comes.
  lines_[index]->flash_ends = ticks_ + flash_periods;
}

void dsp::set_party_connected(int index, bool connected) {
  if (index >= 0 && index < line_count()) lines_[index]->connected = connected;
}

// Keys are queued behind those still waiting; tick starts the next when the previous one has
// ended.
void dsp::party_keys(int index, std::string_view keys) {
  auto& line = *lines_[index];
  line.party_keys.insert(line.party_keys.end(), keys.begin(), keys.end());
}

// Reads the whole file as raw 16-bit samples, low byte first; an odd last byte is ignored. New
// speech replaces what is still playing, but a file that cannot be opened leaves it running.
std::string dsp::say(int index, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot read " + file;
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  auto& line = *lines_[index];
  line.speech.assign(bytes.size() / 2, 0);
  // The bytes pass through an unsigned type because a negative char would spread its sign over the
  // other half: 0x34 and 0x12 give 0x1234.
  for (std::size_t i = 0; i < line.speech.size(); ++i)
    line.speech[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8);
  line.speech_at = 0;
  return {};
}

std::string dsp::record(int index, const std::string& file) {
  auto& line = *lines_[index];
  // Closes the recording in progress before anything else, so an empty name simply stops it. The
  // file receives bare samples without a header.
  line.recording = std::ofstream();
  if (file.empty()) return {};
  line.recording.open(file, std::ios::binary | std::ios::trunc);
  return line.recording ? std::string() : "cannot write " + file;
}

// Works in two passes because a conference line reads the sound of other lines: all writers and
// parties must be filled before the first port is mixed.
void dsp::tick() {
  ++ticks_;
  // What the writers and the parties give in this period.
  for (auto& line_ptr : lines_) {
    auto& line = *line_ptr;
    if (line.flash_ends && ticks_ >= *line.flash_ends) set_hook(line.index, true);
    line.writers.fill(0);
    for (auto& [id, open] : opens_) {
      if (open->kind != device_kind::voice || open->line != line.index) continue;
      // One record at most is taken from each open per period, and several writers on a line are
      // added together.
      if (auto record = open->buffer.pop()) {
        pcm_period sound{};
        decode_writer(*open, *record, sound);
        mix_into(line.writers, sound);
      }
    }
    line.party.fill(0);
    // Speech is consumed at the pace of the clock even if the line is muted or disconnected, so it
    // does not resume later where it was cut.
    for (std::size_t i = 0; i < period_samples && line.speech_at < line.speech.size(); ++i)
      line.party[i] = line.speech[line.speech_at++];
    if (!line.party_key.busy() && !line.party_keys.empty()) {
      line.party_key.start(line.party_keys.front());
      line.party_keys.pop_front();
    }
    // Keys are mixed over the speech and reported when they end. This comes before the muting
    // below, so a muted line still reports them.
    if (const auto ended = line.party_key.add(line.party)) {
      const auto code = reported_code(*ended);
      if (code && line.detection && line.connected)
        send_event(line.index, platform::dsp_event::key_detected, *code, 0);
    }
    if (line.muted || !line.connected) line.party.fill(0);
  }
  // Mix each port: its party hears the writers, its readers hear the party, and the lines of a
  // conference hear each other on the host's port.
  for (auto& line_ptr : lines_) {
    auto& line = *line_ptr;
    pcm_period heard{};
    pcm_period towards_network{};
    const std::optional<int> host = line.conference_host;
    if (!host) {
      heard = line.writers;
      towards_network = line.party;
    } else {
      const auto& host_line = *lines_[*host];
      // With host 0 and members 1 and 2, the party of 0 hears the writers of all three. Readers on
      // 0 get that party and the writers of 1 and 2; readers on 1 get the party and writers of 0
      // and the writers of 2. A line's own writers are left out of what its readers get, so nobody
      // hears an echo.
      if (line.index == *host) {
        heard = line.writers;
        towards_network = line.party;
      } else {
        towards_network = host_line.party;
        mix_into(towards_network, host_line.writers);
      }
      for (const auto& member : lines_) {
        if (member->index == *host || member->conference_host != *host) continue;
        if (line.index == *host) mix_into(heard, member->writers);
        if (member->index != line.index) mix_into(towards_network, member->writers);
      }
    }
    // A member has left its own port: its party hears nothing of the DSP.
    const bool own_port = !host || *host == line.index;
    // On a member's port the players are not advanced, so a tone, key or FSK message stands still
    // there until the line leaves the conference.
    if (own_port) {
      if (line.tone_towards_network)
        line.tone.add(towards_network);
      else
        line.tone.add(heard);
      if (line.played.add(heard) && line.played_for >= 0) {
        send_event(line.index, platform::dsp_event::key_played, 0, 0, line.played_for);
        line.played_for = -1;
      }
      line.fsk.add(heard);
    }
    // The recording goes on with silence while the party is disconnected, so its length still
    // matches the time passed.
    if (!line.connected) heard.fill(0);
    if (line.recording.is_open())
      line.recording.write(reinterpret_cast<const char*>(heard.data()),
                           static_cast<std::streamsize>(heard.size() * sizeof(heard[0])));
    for (auto& [id, open] : opens_)
      if (open->kind == device_kind::voice && open->line == line.index)
        deliver(*open, towards_network, line.clock);
    // Advanced after delivery, so frames bear the time of their first sample. It runs whether or
    // not anyone reads, and wraps round as an unsigned value.
    line.clock += period_samples;
  }
}

}  // namespace board
