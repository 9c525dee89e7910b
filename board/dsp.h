// The simulated voice DSP: its lines, the opens of their devices, the frame clock, the mix of
// writers towards each line's party, and the party's voice, tones and keys in the frames read.
// Line 0 is the telephone, line 1 the GSM module's audio. A chip with the RTP-payload capability
// exchanges whole RTP packets instead of frames with an open whose coding asks for them.
#pragma once

#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "board/dsp_frame.h"
#include "board/playout.h"
#include "board/tones.h"
#include "platform/unique_fd.h"

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

namespace board {

enum class device_kind { voice, control, gpio, watchdog };

constexpr int max_lines = 16;

// Frames and events a client has not taken yet: at least 100 ms, then new ones are dropped.
constexpr std::size_t client_queue_frames = 32;

struct request_result {
  std::int32_t result = 0;  // 0, or -errno
  std::vector<std::uint8_t> out;
};

struct codec_state;  // G.729 coder states of one open

// One open of a device: its data connection and what the driver keeps per open.
struct device_open {
  device_open(device_kind kind, int line, platform::unique_fd data);
  ~device_open();
  device_kind kind;
  int line;
  platform::unique_fd data;
  std::deque<std::vector<std::uint8_t>> pending;  // not yet taken by the client
  std::optional<std::uint8_t> coding;             // frame type while a coding is set
  std::uint32_t coding_word = 0;
  std::uint8_t sequence = 0;
  int periods = 0;  // frame periods since the last frame read (G.723.1 frames are 30 ms)
  // Whole RTP packets: the packet period asked for (10 ms units for G.711, frames otherwise),
  // and the packet being gathered.
  bool whole_rtp = false;
  std::uint32_t packet_period = 1;
  std::vector<std::uint8_t> rtp_payload;
  std::uint32_t rtp_timestamp = 0;
  int rtp_frames = 0;
  std::uint16_t rtp_sequence = 0;
  playout buffer;
  std::deque<frame> carried;  // G.723.1 and T.38 frames of other opens, passed as they are
  std::unique_ptr<codec_state> codecs;
  bool detection = true;  // DTMF detection of a control open's line
};

class dsp {
 public:
  using event_sink = std::function<void(std::string_view)>;
  // rtp_chip: the chip reports the RTP-payload capability and honours the packet period.
  dsp(int lines, event_sink events, bool rtp_chip = false);
  ~dsp();
  dsp(const dsp&) = delete;
  dsp& operator=(const dsp&) = delete;

  int line_count() const { return static_cast<int>(lines_.size()); }

  // Opens: the id that records and requests name.
  int attach(device_kind kind, int line, platform::unique_fd data);
  void detach(int id);
  device_open* find(int id);
  std::map<int, std::unique_ptr<device_open>>& opens() { return opens_; }

  void on_record(int id, std::span<const std::uint8_t> record);
  request_result on_request(int id, std::uint32_t code, bool null_argument,
                            std::span<const std::uint8_t> argument);
  // Sends what an open's client could not take before.
  void flush(device_open& open);

  // One frame period of every line.
  void tick();

  // The line's party (the telephone, the far GSM party).
  void set_hook(int line, bool off_hook);
  void flash(int line);
  void party_keys(int line, std::string_view keys);
  std::string say(int line, const std::string& file);  // "" or the reason of the failure
  std::string record(int line, const std::string& file);
  // Whether the party is on the line: the GSM module's far party only during a call. A party
  // that is not hears nothing and is not heard.
  void set_party_connected(int line, bool connected);

  // The name a line's events carry: "phone", "gsm", "line2" ...
  static std::string party_name(int line);

 private:
  struct line_state;
  void send(device_open& open, std::span<const std::uint8_t> out);
  void send_event(int line, std::uint16_t type, std::uint16_t key, std::uint16_t hook,
                  int only_open = -1);
  void receive_voice(device_open& open, std::span<const std::uint8_t> record);
  void receive_rtp(device_open& open, std::span<const std::uint8_t> packet);
  void deliver_rtp(device_open& open, std::span<const std::uint8_t> coded, std::uint32_t clock,
                   int frames);
  void carry(device_open& from, std::uint8_t type, std::span<const std::uint8_t> record);
  void decode_writer(device_open& open, const std::vector<std::uint8_t>& record,
                     std::span<std::int16_t> out);
  void deliver(device_open& open, std::span<const std::int16_t> audio, std::uint32_t clock);
  std::int32_t set_coding(device_open& open, std::uint32_t word);
  std::int32_t set_conference(int line, bool on);

  event_sink events_;
  bool rtp_chip_;
  std::vector<std::unique_ptr<line_state>> lines_;
  std::map<int, std::unique_ptr<device_open>> opens_;
  std::map<int, std::uint8_t> gpio_;
  int next_id_ = 1;
  std::uint64_t ticks_ = 0;
};

}  // namespace board
