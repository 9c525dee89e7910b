// RTP and RTCP into the media gateway: packets reach an enabled A-law channel through its RTP
// session and jitter buffer, compound RTCP packets its session's report reader, and the same
// packets the voice DSP's write path (every frame writer, telephone events, comfort noise).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tests/unit/voxd/gateway/fakes.h"
#include "voxd/codecs/qvdsp_frames.h"

namespace {

using writer = int (*)(voxd::qvdsp_line&, std::span<const std::uint8_t>);
constexpr writer dsp_writers[] = {
    voxd::qvdsp_g711_write, voxd::qvdsp_g729_write, voxd::qvdsp_g7231_write,
    voxd::qvdsp_gsm_write,  voxd::qvdsp_t38_write,  voxd::qvdsp_parse_rfc2833,
    voxd::qvdsp_write_cn,
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::fuzz_root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  voxd::testing::session_fixture f;
  f.open(1, 42);
  f.enable(1, 3);
  if (voxd::testing::fake_transport::made.empty() || f.session->rtp_sessions().empty()) return 0;
  auto* transport = voxd::testing::fake_transport::made.back();
  voxd::rtp_session& session = *f.session->rtp_sessions().front();
  voxd::qvdsp_line dsp_line;

  fuzzing::input_cursor in(data, size);
  while (!in.empty()) {
    const std::uint8_t kind = in.byte();
    const auto packet = in.record16();
    switch (kind % 4) {
      case 0:
        transport->deliver({packet.begin(), packet.end()});
        break;
      case 1:
        session.rtcp_parse(packet);
        break;
      case 2:
        dsp_writers[(kind / 4) % std::size(dsp_writers)](dsp_line, packet);
        break;
      default:
        for (std::size_t line = 0; line < f.device->lines.size(); ++line)
          if (f.device->lines[line].open) f.device->tick(static_cast<int>(line));
        break;
    }
  }
  return 0;
}
