#include "portd/fxs/caller_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dsp_requests.h"
#include "tests/unit/portd/fxs/fxs_fixture.h"

namespace portd {
namespace {

namespace rq = platform::dsp_request;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What the telephone's line does, with the time of each change in ms from the start.
Strings timeline;
std::chrono::steady_clock::time_point started;

int note_request(int fd, std::uint32_t code, void* arg) {
  testing::record_ioctl(fd, code, arg);
  const std::uint32_t word = testing::requests.back().word();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(testing::fake_steady - started).count();
  const auto at = std::to_string(ms) + " ";
  if (code == rq::ring_cadence) timeline.push_back(at + "ring");
  if (code == rq::ring && word == 0) timeline.push_back(at + "quiet");
  if (code == rq::tone && word != 0) timeline.push_back(at + "tone " + std::to_string(word));
  if (code == rq::line_state) timeline.push_back(at + "line " + std::to_string(word));
  if (code == rq::fsk_process && word != 0) timeline.push_back(at + "data");
  return 0;
}

class CallerId : public testing::FxsTest {
 protected:
  void SetUp() override {
    FxsTest::SetUp();
    set_dsp_ioctl(note_request);
    channel->dsp_audio.gen_ring(ring_off);
    timeline.clear();
    started = testing::fake_steady;
    std::filesystem::create_directories(root.path() / "dev");
    std::ofstream device(voice_device());  // a plain file takes the FSK frames
  }
  std::filesystem::path voice_device() const { return root.path() / "dev" / "qvdsp0"; }
  std::uintmax_t data_bytes() const { return std::filesystem::file_size(voice_device()); }
};

TEST_F(CallerId, EachSignallingTypeFramesTheDataAsItsStandardAsks) {
  const struct {
    const char* type;
    Strings line;
  } cases[] = {
      {"", {"0 ring", "800 quiet", "800 line 5", "1300 data", "4500 ring"}},
      {"RP_AS_NORING", {"0 ring", "800 quiet", "800 line 5", "1300 data"}},
      {"RP_AS_RING", {"0 ring", "800 quiet", "800 line 5", "1300 data", "4500 ring"}},
      {"DT_AS_NORING", {"0 tone 9", "100 line 5", "600 data"}},
      {"DT_AS_RING", {"0 tone 9", "100 line 5", "600 data", "3800 ring"}},
      {"LR_DT_AS_NORING", {"0 line 1", "800 tone 9", "900 line 5", "1400 data"}},
      {"LR_DT_AS_RING", {"0 line 1", "800 tone 9", "900 line 5", "1400 data", "4600 ring"}},
      {"no such type", {"0 ring", "800 quiet", "800 line 5", "1300 data", "4500 ring"}},
  };
  for (const auto& c : cases) {
    set("CID_SIGNALING_TYPE", c.type);
    stop_ring_and_cid(channel->cid);
    channel->dsp_audio.qvdsp_loopstat_set(line_state::normal);
    timeline.clear();
    started = testing::fake_steady;
    std::filesystem::resize_file(voice_device(), 0);
    generate_cid(channel->cid, 0, "01020304", "5551234", "ALICE");
    advance(5s);
    EXPECT_EQ(timeline, c.line) << c.type;
    EXPECT_GT(data_bytes(), 0u) << c.type;
  }
}

TEST_F(CallerId, TheDataFramesCarryTheMessage) {
  gen_cid(*channel);
  advance(1300ms);
  std::ifstream in(voice_device(), std::ios::binary);
  std::vector<char> frames{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(frames.size(), 0u);
  EXPECT_EQ(frames.size() % 128, 0u);
  for (std::size_t at = 0; at < frames.size(); at += 128)
    EXPECT_EQ(static_cast<std::uint8_t>(frames[at]), 0xFE);
}

TEST_F(CallerId, TimingKeysAndTheirFloors) {
  set("DELAY_BF_CID", "50");  // below 100: 500
  set("DELAY_AF_CID", "0");   // 700 after the data
  set("CID_FIRST_RING_DURATION", "0x1E");
  generate_cid(channel->cid, 0, "01020304", "555", "");
  advance(2s);
  EXPECT_EQ(timeline, (Strings{"0 ring", "30 quiet", "30 line 5", "530 data", "1230 ring"}));
}

// A timing key that holds no number reads as 0 and so takes its default, whatever the last
// sequence used; the log names it with that default.
TEST_F(CallerId, ATimingKeyThatIsNoNumberTakesItsDefault) {
  set("DELAY_BF_CID", "700");
  set("CID_FIRST_RING_DURATION", "300");
  generate_cid(channel->cid, 0, "01020304", "555", "");
  advance(6s);
  set("DELAY_BF_CID", "soon");
  set("CID_FIRST_RING_DURATION", "long");
  timeline.clear();
  started = testing::fake_steady;
  ::testing::internal::CaptureStderr();
  generate_cid(channel->cid, 0, "01020304", "555", "");
  advance(2s);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(std::find(timeline.begin(), timeline.end(), "1300 data"), timeline.end())
      << ::testing::PrintToString(timeline);
  EXPECT_NE(log.find("DELAY_BF_CID \"soon\" is not a number: using 500\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("CID_FIRST_RING_DURATION \"long\" is not a number: using 800\n"),
            std::string::npos)
      << log;
}

TEST_F(CallerId, ADeviceThatCannotBeOpenedCostsTheDataButNotTheRing) {
  std::filesystem::remove(voice_device());
  generate_cid(channel->cid, 0, "01020304", "555", "Ann");
  advance(5s);
  EXPECT_EQ(timeline, (Strings{"0 ring", "800 quiet", "800 line 5", "1300 data", "4500 ring"}));
}

TEST_F(CallerId, LiftingTheHandsetStopsTheSequence) {
  set("S1_DIGIT_MAP", "xxx");
  text("ci(555,Ann)");
  advance(400ms);
  lift();
  const std::size_t at_lift = timeline.size();
  advance(5s);
  EXPECT_EQ(timeline.size(), at_lift);  // nothing rings the lifted handset
  EXPECT_EQ(channel->cid_number, "555");
  EXPECT_EQ(channel->cid_name, "Ann");
  EXPECT_EQ(channel->cid_time.size(), 8u);
}

TEST_F(CallerId, ASecondIdentityRestartsTheSequence) {
  text("ci(555,Ann)");
  advance(900ms);
  timeline.clear();
  started = testing::fake_steady;
  text("ci(777,Bob)");
  EXPECT_EQ(channel->cid.number, "777");
  advance(5s);
  EXPECT_EQ(timeline, (Strings{"0 ring", "800 quiet", "800 line 5", "1300 data", "4500 ring"}));
}

}  // namespace
}  // namespace portd
