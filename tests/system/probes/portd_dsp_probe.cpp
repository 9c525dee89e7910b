// Drives portd's DSP audio channel of the telephone port through a list of steps, so that a test
// can judge by what the board reports and what the telephone hears:
//   tone:WORD  ring:0|1  line:STATE  key:K  prompt:NAME  readout:TEXT  cid:DATE,NUMBER,NAME
//   gpio:PIN:LEVEL  wait:MS
// Each step is answered "done STEP" on standard output once it has finished.
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device.h"
#include "platform/dsp_requests.h"
#include "portd/dsp/cid.h"
#include "portd/dsp/dsp_audio.h"
#include "portd/dsp/led.h"
#include "portd/dsp/prompt.h"

namespace {

constexpr std::uint32_t fsk_bellcore = 1;
constexpr int playout_drain_ms = 300;

void wait_ms(int ms) { portd::pause_for(std::chrono::milliseconds(ms)); }

// Runs what the feed hands to the loop until the port has played to the end.
void play_out(portd::dsp_audio& audio) {
  while (audio.voice_fd >= 0 && audio.playing != 0) {
    ::poll(nullptr, 0, 10);
    portd::audio_dev_service();
  }
  audio.dsp_stop_music();
  wait_ms(playout_drain_ms);
}

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == at) {
      parts.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

int run_step(portd::dsp_audio& audio, std::string_view step) {
  const auto colon = step.find(':');
  const std::string verb(step.substr(0, colon));
  const std::string arg(colon == std::string_view::npos ? "" : step.substr(colon + 1));
  if (verb == "tone")
    return audio.gen_tone(static_cast<std::uint32_t>(std::strtoul(arg.c_str(), nullptr, 0)));
  if (verb == "ring") return audio.gen_ring(std::atoi(arg.c_str()));
  if (verb == "line") return audio.qvdsp_loopstat_set(std::atoi(arg.c_str()));
  if (verb == "key") return audio.dsp_play_dtmf(arg.empty() ? '\0' : arg[0]);
  if (verb == "wait") {
    wait_ms(std::atoi(arg.c_str()));
    return 0;
  }
  if (verb == "prompt") {
    std::vector<std::uint8_t> buffer;
    if (portd::load_file(arg, buffer, {}) < 0) return -1;
    if (audio.dsp_play_music(std::move(buffer), 0) < 0) return -1;
    play_out(audio);
    return 0;
  }
  if (verb == "readout") {
    if (audio.dsp_play_digit(arg) < 0) return -1;
    play_out(audio);
    return 0;
  }
  if (verb == "cid") {
    const auto fields = split(arg, ',');
    if (fields.size() != 3) return -1;
    std::uint32_t mode = fsk_bellcore;
    portd::dsp_request(audio.ctl_fd, platform::dsp_request::fsk_process, &mode, "cid", 0);
    audio.qvdsp_loopstat_set(portd::line_state::caller_id);
    return portd::send_cid_on_line(audio.hw, static_cast<int>(mode), fields[0], fields[1],
                                   fields[2]);
  }
  if (verb == "gpio") {
    const auto fields = split(arg, ':');
    if (fields.size() != 2) return -1;
    return portd::write_gpio(std::atoi(fields[0].c_str()), std::atoi(fields[1].c_str()));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (portd::audio_dev_init() < 0 || portd::gpio_init() < 0) return 1;
  portd::dsp_audio audio;
  audio.ctl_fd = platform::device_open("/dev/qvdspctl0", O_RDWR);
  if (audio.ctl_fd < 0) return 1;
  audio.register_audio(0);
  for (int i = 1; i < argc; ++i) {
    const int result = run_step(audio, argv[i]);
    std::printf("%s %s\n", result < 0 ? "failed" : "done", argv[i]);
    std::fflush(stdout);
  }
  platform::device_close(audio.ctl_fd);
  return 0;
}
