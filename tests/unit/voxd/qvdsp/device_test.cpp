/*
 * Exercises the DSP telephony device against a fake board: codec choice, packet building, playing,
 * conferences and the sharing of a line between channels. Frames sent by feed() wait on the line
 * until qvdsp_read_handler() takes one and, once enough voice has gathered, calls the reading
 * channel's callback, which fetches the packet with read(). In the other direction write() checks
 * an RTP packet and passes it to the line. The fake counts the driver requests, so tests can tell
 * whether a codec or conference was really started or stopped. Line state outlives a single device
 * and is dropped after each test.
 */
#include "voxd/devices/qvdsp.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/options.h"
#include "tests/unit/platform/temp_root.h"
#include "tests/unit/voxd/codecs/coder_fixture.h"
#include "tests/unit/voxd/qvdsp/fake_dsp.h"

namespace voxd {
namespace {

using voxd::testing::rtp_packet;

namespace rq = platform::dsp_request;
namespace dv = platform::dsp_value;
using bytes = std::vector<std::uint8_t>;

// The row with an empty name ends the table.
constexpr framework::app_option table[] = {
    {"packetize-period", 0, "", framework::opt_string, ""},
    {"codec-preference", 0, "", framework::opt_string, ""},
    {"vad", 0, "", framework::opt_string, ""},
    {"", 0, "", framework::opt_string, ""},
};

void set_options(std::vector<std::string> words) {
  framework::app_clear_options();
  words.insert(words.begin(), "voxd");
  std::vector<char*> argv;
  // The parser gets pointers into words, so the strings must stay in place until it returns.
  for (auto& w : words) argv.push_back(w.data());
  ASSERT_EQ(framework::app_parse_command_line(int(argv.size()), argv.data(), table), 0);
}

// With fpp 0 the device fills in its own number of frames per packet, as the open of "alaw" below
// shows with 20.
media_fmt format(std::string name, std::uint16_t fpp = 0, std::uint8_t pt = 255) {
  media_fmt f;
  f.name = std::move(name);
  f.payload_type = pt;
  f.frames_per_packet = fpp;
  return f;
}

TEST(QvdspCodecs, PreferenceTokens) {
  // A missing preference gives the table's own order, while an empty one selects nothing. Blanks,
  // commas and colons separate names, a repeated name counts once, and names that are unknown,
  // overlong or marked with '!' are skipped without ending the list.
  const struct {
    std::optional<std::string> text;
    std::vector<std::string> names;
  } cases[] = {
      {std::nullopt, {"ulaw", "alaw", "g729a", "g729ab", "g729", "gsm", "g7231"}},
      {"gsm, alaw:ulaw alaw", {"gsm", "alaw", "ulaw"}},
      {"!gsm alaw", {"alaw"}},
      {"g7231 speex " + std::string(64, 'g') + " ulaw", {"g7231", "ulaw"}},
      {"alaw . ulaw", {"alaw"}},  // reading stops where no name starts
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& f : qvdsp_preferred_formats(c.text, qvdsp_codecs())) got.push_back(f.name);
    EXPECT_EQ(got, c.names) << c.text.value_or("(none)");
  }
}

TEST(QvdspCodecs, DefaultFramesPerPacket) {
  // Returns a copy; a name that is not in the table gives a default row.
  const auto row = [](std::string_view name) {
    for (const auto& r : qvdsp_codecs())
      if (r.format.name == name) return r;
    return qvdsp_codec{};
  };
  framework::app_clear_options();
  EXPECT_EQ(get_default_fpp(row("ulaw")), 20);
  EXPECT_EQ(get_default_fpp(row("g729")), 2);
  // The period is in milliseconds and is divided by the codec's frame time: 40 / 10 gives 4 for
  // g729 and 60 / 20 gives 3 for gsm. The frames of ulaw last 1 ms, where 15 ends up as 20 and 250
  // as 200. A g7231 frame lasts 30 ms, so 20 would give none and becomes 1.
  const struct {
    const char* period;
    const char* codec;
    int fpp;
  } cases[] = {{"15", "ulaw", 20},
               {"250", "ulaw", 200},
               {"20", "g7231", 1},
               {"40", "g729", 4},
               {"60", "gsm", 3}};
  for (const auto& c : cases) {
    set_options({std::string("--packetize-period=") + c.period});
    EXPECT_EQ(get_default_fpp(row(c.codec)), c.fpp) << c.period << " " << c.codec;
  }
  framework::app_clear_options();
}

class Qvdsp : public ::testing::Test {
 protected:
  void SetUp() override { framework::app_clear_options(); }
  void TearDown() override {
    // Without this a line opened on this test's board would still be found under the same index by
    // the next test.
    qvdsp_forget_lines();
    framework::app_clear_options();
  }
  std::unique_ptr<media_device> init(int index = 0) { return qvdsp_init(index); }
  // The cast is unchecked, so pass only devices that came from init().
  static qvdsp_dev& dsp(media_device& d) { return static_cast<qvdsp_dev&>(d); }
  // Sends frames of one coding from the board, as the DSP does every 10 ms.
  void feed(int line, std::uint8_t type, int count, std::uint16_t half_start) {
    for (int i = 0; i < count; ++i) {
      const bytes voice(80, std::uint8_t(i));
      // Each frame holds 80 bytes, 10 ms of G.711. Its start time counts in units of two samples,
      // which is why it advances by 40 and why 1000 comes back as timestamp 2000.
      const auto f =
          qvdsp_make_frame(type, 40, std::uint8_t(i), std::uint16_t(half_start + 40 * i), voice);
      ::send(fake.data(line), f.data(), f.size(), 0);
    }
  }
  platform::testing::temp_root root;
  std::optional<testing::fake_dsp> fake_storage;
  // Declared after root and fake_storage because its initializer uses both. It refers to the board
  // made here, so a test that resets the storage works through fake_storage instead.
  testing::fake_dsp& fake = fake_storage.emplace(root.path(), 4);
};

TEST_F(Qvdsp, ChipsAreIdentified) {
  // Each row builds a board of its own, so the fixture's board is removed first.
  fake_storage.reset();
  const struct {
    const char* id;
    std::uint32_t capability;
    bool made;
    std::uint32_t flags;
    qvdsp_kind kind;
  } cases[] = {
      {"140", 0, true, 1, qvdsp_kind::frames},    {"TQ80RV", 0, true, 1, qvdsp_kind::frames},
      {"TQ80SW", 0, true, 5, qvdsp_kind::frames}, {"140", 1, true, 1, qvdsp_kind::whole_rtp},
      {"QX1", 0, false, 0, qvdsp_kind::frames},   {"QX1", 1, false, 0, qvdsp_kind::frames},
  };
  for (const auto& c : cases) {
    fake_storage.emplace(root.path(), 1, c.id, c.capability);
    auto device = init();
    ASSERT_EQ(device != nullptr, c.made) << c.id;
    if (device) {
      EXPECT_EQ(device->flags(), c.flags) << c.id;
      EXPECT_EQ(dsp(*device).kind(), c.kind) << c.id;
      EXPECT_EQ(device->info().name, "qvdsp");
      EXPECT_EQ(device->info().formats.size(), qvdsp_codecs().size());
    }
    // The device goes before its board, and the line is forgotten last, so that the next row opens
    // index 0 afresh.
    device.reset();
    fake_storage.reset();
    qvdsp_forget_lines();
  }
  EXPECT_EQ(init(5), nullptr);               // no line device at all
  EXPECT_EQ(qvdsp_t38fax_init(0), nullptr);  // nor before the audio device
}

TEST_F(Qvdsp, FormatsAreAdoptedWithinBounds) {
  auto device = init();
  ASSERT_NE(device, nullptr);
  // Payload type 0 is wrong for alaw on purpose: the name decides, and open() corrects the
  // caller's copy to 8.
  media_fmt alaw = format("alaw", 0, 0);
  const int h = device->open(&alaw, 3, 3);
  ASSERT_GE(h, 0);
  EXPECT_EQ(alaw.payload_type, 8);  // the caller sees the device's format
  EXPECT_EQ(alaw.frames_per_packet, 20);
  media_fmt too_many = format("g729", 20);
  // A refused format must leave the current one in force, which the getfmt() calls verify.
  EXPECT_EQ(device->setfmt(h, too_many), -1);
  EXPECT_EQ(device->getfmt(h)->name, "alaw");
  media_fmt unknown = format("speex");
  EXPECT_EQ(device->setfmt(h, unknown), -1);
  media_fmt dtmf = format("RFC2833", 0, 97);
  EXPECT_EQ(device->setfmt(h, dtmf), 0);
  EXPECT_EQ(device->getfmt(h)->name, "alaw");  // a telephone event never replaces the codec

  auto fax = qvdsp_t38fax_init(0);
  ASSERT_NE(fax, nullptr);
  EXPECT_EQ(fax->flags(), device_own_playout | device_whole_rtp);
  EXPECT_EQ(fax->info().kind, "data");
  // For this format the payload type field carries the T.38 version.
  media_fmt t38 = format("t38fax", 0, 1);  // version 1: not this row
  EXPECT_EQ(fax->open(&t38, 3, 3), -1);
  t38.payload_type = 0;
  const int f = fax->open(&t38, 3, 3);
  ASSERT_GE(f, 0);
  EXPECT_EQ(fax->getfmt(f)->frames_per_packet, 1);  // one datagram per packet
}

TEST_F(Qvdsp, PacketsGoOutAtLeastAsLongAsAskedAndNeverOverrunTheAccumulator) {
  auto device = init();
  ASSERT_NE(device, nullptr);
  qvdsp_line& line = dsp(*device).line();
  const struct {
    // A packet is built from whole DSP frames of 80 bytes, so the requested size is rounded up: 25
    // frames of 8 bytes are 200, which takes three DSP frames, 240 bytes. 160 frames would be 1280
    // bytes but stop at 960, twelve DSP frames.
    std::uint16_t fpp;
    std::size_t payload;  // bytes per packet handed over
  } cases[] = {{20, 160}, {25, 240}, {160, 960}, {10, 80}};
  for (const auto& c : cases) {
    media_fmt alaw = format("alaw", c.fpp);
    const int h = device->open(&alaw, 3, 1);
    ASSERT_GE(h, 0);
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> stamps;
    ASSERT_EQ(device->poll(h, device_readable,
                           [&](media_device& d, int, std::uint32_t ts) {
                             bytes buffer(1500, 0);
                             // The caller provides the first header byte; read() fills in the
                             // payload type, which is checked below.
                             buffer[0] = 0x80;
                             const int n = d.read(h, buffer);
                             ASSERT_GT(n, 12);
                             EXPECT_EQ(buffer[1] & 0x7f, 8);
                             sizes.push_back(std::size_t(n) - 12);
                             stamps.push_back(ts);
                           }),
              0);
    // The largest case needs 24 DSP frames for its two packets, so 40 are enough for every row.
    feed(0, qvdsp_frame_type::alaw, 40, 1000);
    // One call handles one frame, so many calls are needed. The limit makes a missing packet fail
    // the test instead of hanging it.
    for (int i = 0; i < 100 && sizes.size() < 2; ++i) {
      qvdsp_read_handler(line);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(sizes.size(), 2u) << c.fpp;
    EXPECT_EQ(sizes[0], c.payload) << c.fpp;
    // Doubling a 16-bit start time gives 17 significant bits, and the mask compares just those.
    EXPECT_EQ(stamps[0] & 0x1ffff, 2000u) << c.fpp;
    // G.711 has one byte per sample, so the timestamp advances by the payload size.
    EXPECT_EQ(stamps[1] - stamps[0], c.payload) << c.fpp;
    // An empty callback stops reading, which frees the line for the next row's channel.
    EXPECT_EQ(device->poll(h, device_readable, nullptr), 0);
    EXPECT_EQ(device->close(h), 0);
    qvdsp_read_handler(line);  // drain what is left
  }
  EXPECT_GE(fake.count(rq::codec, dv::codec_alaw | dv::codec_start_bit), 1);
  EXPECT_GE(fake.count(rq::codec, dv::codec_stopped), 1);
}

bool readable(int fd) {
  // Looks without waiting and takes nothing from the socket, so it can be called between two
  // reads.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The loop calls the handler again while the line stays readable, so one frame per call keeps
// each pass short without losing what waits.
TEST_F(Qvdsp, EachReadinessReadsOneFrame) {
  auto device = init();
  ASSERT_NE(device, nullptr);
  qvdsp_line& line = dsp(*device).line();
  media_fmt alaw = format("alaw", 20);  // two DSP frames make a packet
  const int h = device->open(&alaw, 3, 1);
  ASSERT_GE(h, 0);
  std::vector<std::size_t> payloads;
  ASSERT_EQ(device->poll(h, device_readable,
                         [&](media_device& d, int, std::uint32_t) {
                           bytes buffer(1500, 0);
                           buffer[0] = 0x80;
                           payloads.push_back(std::size_t(d.read(h, buffer)) - 12);
                         }),
            0);
  feed(0, qvdsp_frame_type::alaw, 2, 1000);
  ASSERT_TRUE(readable(line.fd.get()));
  qvdsp_read_handler(line);
  // The first 80 bytes are held back, since a packet of 20 ms needs 160.
  EXPECT_TRUE(payloads.empty());
  EXPECT_TRUE(readable(line.fd.get()));  // the second frame waits for the next pass
  qvdsp_read_handler(line);
  EXPECT_EQ(payloads, std::vector<std::size_t>{160});
  EXPECT_FALSE(readable(line.fd.get()));
  EXPECT_EQ(device->close(h), 0);
}

TEST_F(Qvdsp, WritePathChecksPacketsAndTakesTelephoneEvents) {
  auto device = init();
  ASSERT_NE(device, nullptr);
  media_fmt ulaw = format("ulaw");
  const int h = device->open(&ulaw, 3, 2);
  // Telephone events are agreed on as payload type 97, in addition to the codec and not in its
  // place.
  media_fmt dtmf = format("rfc2833", 0, 97);
  device->setfmt(h, dtmf);
  ASSERT_EQ(device->poll(h, device_writable, [](media_device&, int, std::uint32_t) {}), 0);
  const bytes voice(160, 0xff);
  // The result counts the whole packet, the 12 byte header and 160 bytes of voice.
  EXPECT_EQ(device->write(h, rtp_packet(0, 0, voice)), 172);
  EXPECT_EQ(fake.count(rq::tone, platform::tone::off), 1);  // once, at the first packet
  EXPECT_EQ(device->write(h, rtp_packet(0, 160, voice)), 172);
  EXPECT_EQ(fake.count(rq::tone, platform::tone::off), 1);
  const bytes key = {1, 0, 0, 160};
  // Events are accepted under 96 and 101 as well as the agreed 97. The result 0 sets them apart
  // from voice, which returns its length, and from errors.
  for (const std::uint8_t pt : {96, 97, 101})
    EXPECT_EQ(device->write(h, rtp_packet(pt, 0, key)), 0);
  EXPECT_EQ(device->write(h, rtp_packet(0, 0, {})), -1);               // 12 bytes
  EXPECT_EQ(device->write(h, rtp_packet(0, 0, voice, 0x40)), -1);      // RTP version 1
  // 0x8f is RTP version 2 with 15 CSRC entries of 4 bytes. These 60 bytes fit into 160 and leave
  // 100 of voice, but they run past the end of the 40 bytes in the next packet.
  EXPECT_EQ(device->write(h, rtp_packet(0, 0, voice, 0x8f)), 172);     // 15 CSRCs inside 160 bytes
  EXPECT_EQ(device->write(h, rtp_packet(0, 0, bytes(40), 0x8f)), -1);  // 15 CSRCs past the end
  EXPECT_EQ(device->write(h, rtp_packet(34, 0, voice)), -1);           // a foreign payload type
  // A stop of the read side that never started leaves the write side as it was.
  EXPECT_EQ(device->poll(h, device_readable | device_writable, nullptr), 0);
  // The call succeeded with both bits set, yet the channel is still attached for writing.
  EXPECT_NE(dsp(*device).line().write.channel, nullptr);
  EXPECT_EQ(device->close(h), 0);
}

TEST_F(Qvdsp, AChannelThatOnlyPlaysStartsItsCodecAtTheFirstPacket) {
  auto device = init();
  ASSERT_NE(device, nullptr);
  media_fmt alaw = format("alaw");
  const int h = device->open(&alaw, 3, 2);
  // The media channel of a device with its own playout starts no write callback.
  ASSERT_EQ(device->poll(h, device_writable, nullptr), 0);
  // With no callback registered, write() itself has to claim the line and start the codec.
  EXPECT_EQ(device->write(h, rtp_packet(8, 0, bytes(160, 0x55))), 172);
  EXPECT_EQ(fake.count(rq::codec, dv::codec_alaw | dv::codec_start_bit), 1);
  // The start bit must go out together with a real coding, never with the stopped code.
  EXPECT_EQ(fake.count(rq::codec, dv::codec_stopped | dv::codec_start_bit), 0);
  ASSERT_EQ(device->poll(h, device_writable, nullptr), 0);
  // The same call that did nothing before the first packet now stops the codec, since the line is
  // playing.
  EXPECT_EQ(dsp(*device).line().codec_code, dv::codec_stopped);
  EXPECT_EQ(device->close(h), 0);
}

}  // namespace
}  // namespace voxd

namespace voxd {
namespace {

TEST_F(Qvdsp, ConferenceAndStubbornDriver) {
  auto device = init();
  auto second = init(1);
  ASSERT_NE(device, nullptr);
  ASSERT_NE(second, nullptr);
  media_fmt ulaw = format("ulaw");
  // Both channels carry session number 7, which lets them share a line in a conference. The second
  // line stays free, so b joining without another driver request shows that it did not move.
  const int a = device->open(&ulaw, 7, 3);
  const int b = device->open(&ulaw, 7, 3);
  EXPECT_EQ(device->conference(a, 5), 0);
  // Joining the same conference again is harmless, but changing to another one without leaving
  // first is refused.
  EXPECT_EQ(device->conference(a, 5), 0);
  EXPECT_EQ(device->conference(a, 6), -1);
  EXPECT_EQ(device->conference(b, 5), 0);  // the same session mixes on the same line
  EXPECT_EQ(fake.count(rq::conference, 1), 1);
  EXPECT_EQ(device->conference(a, 0), 0);
  // b is still in the conference, so the driver must not be told to end it until the last member
  // leaves.
  EXPECT_EQ(fake.count(rq::conference, 0), 0);
  EXPECT_EQ(device->conference(b, 0), 0);
  EXPECT_EQ(fake.count(rq::conference, 0), 1);

  // A driver that answers EAGAIN for ever fails the start after a few tries.
  fake.fail(rq::codec, EAGAIN);
  EXPECT_EQ(device->poll(a, device_readable, [](media_device&, int, std::uint32_t) {}), -1);
  // The count shows that the start was retried, and that the retries are bounded instead of
  // blocking the loop.
  const int tries = fake.count(rq::codec, dv::codec_ulaw | dv::codec_start_bit);
  EXPECT_GT(tries, 1);
  EXPECT_LE(tries, 16);
}

TEST_F(Qvdsp, GsmChannelChangingCodingWhileRunning) {
  auto device = init();
  ASSERT_NE(device, nullptr);
  media_fmt gsm = format("gsm");
  const int h = device->open(&gsm, 3, 3);
  ASSERT_EQ(device->poll(h, device_writable, [](media_device&, int, std::uint32_t) {}), 0);
  // One GSM frame is 33 bytes; with the header that makes 45.
  EXPECT_EQ(device->write(h, rtp_packet(3, 0, bytes(33, 0xd8))), 45);
  media_fmt ulaw = format("ulaw");
  // setfmt() changes the channel's format at once, while the line keeps the coding it was started
  // with.
  ASSERT_EQ(device->setfmt(h, ulaw), 0);
  // The line still runs the GSM frame code until it is started again: it must not crash.
  EXPECT_EQ(device->write(h, rtp_packet(0, 160, bytes(160, 0xff))), 172);
  EXPECT_EQ(device->close(h), 0);  // and nothing leaks
}

}  // namespace
}  // namespace voxd

namespace voxd {
namespace {

// One channel reads and one writes a line, and a line streams for one device at a time: the
// audio device and the fax device of an index never mix.
TEST_F(Qvdsp, ALineStreamsForOneChannelEachWayAndOneDevice) {
  auto device = init();
  ASSERT_NE(device, nullptr);
  auto fax = qvdsp_t38fax_init(0);
  ASSERT_NE(fax, nullptr);
  // Does nothing, but it is not null: a null callback would mean stop instead of start.
  const auto started = [](media_device&, int, std::uint32_t) {};
  media_fmt alaw = format("alaw");
  const int a = device->open(&alaw, 3, 3);
  const int b = device->open(&alaw, 3, 3);
  media_fmt t38 = format("t38fax", 0, 0);
  const int f = fax->open(&t38, 3, 3);
  ASSERT_GE(f, 0);
  EXPECT_EQ(device->poll(a, device_readable, started), 0);
  EXPECT_EQ(device->poll(b, device_readable, started), -1);  // another channel reads
  // A channel cannot stop a direction that another channel holds.
  EXPECT_EQ(device->poll(b, device_readable, nullptr), -1);
  EXPECT_EQ(device->poll(b, device_writable, started), 0);
  EXPECT_EQ(device->poll(a, device_writable, started), -1);  // another channel writes
  EXPECT_EQ(fax->poll(f, device_readable, started), -1);     // the audio device has the line
  EXPECT_EQ(device->poll(a, device_readable, nullptr), 0);
  EXPECT_EQ(fax->poll(f, device_readable, started), -1);  // it still plays
  // This is the last active direction, so stopping it also stops the codec and frees the line for
  // the fax device.
  EXPECT_EQ(device->poll(b, device_writable, nullptr), 0);
  EXPECT_EQ(dsp(*device).line().codec_code, dv::codec_stopped);
  EXPECT_EQ(fax->poll(f, device_readable, started), 0);
  EXPECT_EQ(device->poll(a, device_writable, started), -1);  // now the fax device has it
  EXPECT_EQ(device->write(a, rtp_packet(8, 0, bytes(160, 0x55))), -1);
  // Playing and joining a conference are refused as well while the fax device has the line.
  EXPECT_EQ(device->conference(a, 5), -1);
  EXPECT_EQ(fax->poll(f, device_readable, nullptr), 0);
  // No start call is needed after the fax device lets go: the packet itself takes the line again.
  EXPECT_EQ(device->write(a, rtp_packet(8, 0, bytes(160, 0x55))), 172);
  EXPECT_EQ(fax->close(f), 0);
  EXPECT_EQ(device->close(a), 0);
  EXPECT_EQ(device->close(b), 0);
}

// A channel whose own line already hosts another session's conference moves to a free line.
TEST_F(Qvdsp, AnotherSessionsConferenceTakesAFreeLine) {
  auto device = init();
  auto second = init(1);
  ASSERT_NE(device, nullptr);
  ASSERT_NE(second, nullptr);
  media_fmt ulaw = format("ulaw");
  // The sessions differ, 8 and 9, though both channels ask for conference 5. Because of that d
  // cannot share the first line and needs the second.
  const int c = device->open(&ulaw, 8, 3);
  const int d = device->open(&ulaw, 9, 3);
  EXPECT_EQ(device->conference(c, 5), 0);
  EXPECT_EQ(device->conference(d, 5), 0);
  // Two lines host the conference, so the driver is asked twice, once for each.
  EXPECT_EQ(fake.count(rq::conference, 1), 2);
  EXPECT_EQ(dsp(*second).line().conference.id, 5);
  const auto started = [](media_device&, int, std::uint32_t) {};
  EXPECT_EQ(device->poll(d, device_readable, started), 0);
  EXPECT_NE(dsp(*second).line().read.channel, nullptr);  // it reads on the line it joined
  EXPECT_EQ(dsp(*device).line().read.channel, nullptr);
  EXPECT_EQ(device->poll(d, device_readable, nullptr), 0);
  EXPECT_EQ(device->conference(d, 0), 0);
  EXPECT_EQ(device->conference(c, 0), 0);
  // Each line loses its last member, so each sends its own request to leave.
  EXPECT_EQ(fake.count(rq::conference, 0), 2);
  EXPECT_EQ(dsp(*second).line().conference.id, 0);
  EXPECT_EQ(device->close(c), 0);
  EXPECT_EQ(device->close(d), 0);
}

}  // namespace
}  // namespace voxd
