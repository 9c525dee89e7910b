#include "portd/dsp/cid.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>

#include "portd/dsp/cid_alert.h"
#include "portd/dsp/cid_receive.h"
#include "tests/unit/portd/dsp/dsp_fixture.h"

namespace portd {
namespace {

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Every bit of the stream, first bit first, and the bit count of each frame.
struct stream {
  std::vector<int> bits;
  std::vector<int> frame_bits;
};
stream generate(int no_seizure, std::string_view date, std::string_view number,
                std::string_view name) {
  cid_context context;
  EXPECT_EQ(qvCidInit(context, 1, no_seizure, date, number, name), 0);
  stream out;
  std::array<std::uint16_t, 3> words{};
  while (const int count = qvCidGenerate(context, words)) {
    out.frame_bits.push_back(count);
    for (int i = 0; i < count; ++i) out.bits.push_back(words[i / 16] >> (i % 16) & 1);
  }
  return out;
}

// What a receiver reads from the bits: the bytes framed by a start bit 0 and a stop bit 1.
std::vector<std::uint8_t> uart_decode(const std::vector<int>& bits) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < bits.size() && bits[i] == 1) ++i;  // seizure ends in marks
  for (; i + 10 <= bits.size();) {
    if (bits[i] != 0) {
      ++i;
      continue;
    }
    std::uint8_t byte = 0;
    for (int b = 0; b < 8; ++b) byte |= static_cast<std::uint8_t>(bits[i + 1 + b] << b);
    EXPECT_EQ(bits[i + 9], 1) << "stop bit at " << i + 9;
    out.push_back(byte);
    i += 10;
  }
  return out;
}

TEST(CallerIdMessage, LayoutAndChecksum) {
  const auto message = build_cid_message("01020304", "5551234", "ALICE");
  ASSERT_TRUE(message);
  std::vector<std::uint8_t> expected{0x80, 0x1A, 1, 8};
  for (auto part : {text_bytes("01020304"), std::vector<std::uint8_t>{2, 7}, text_bytes("5551234"),
                    std::vector<std::uint8_t>{7, 5}, text_bytes("ALICE")})
    expected.insert(expected.end(), part.begin(), part.end());
  ASSERT_EQ(message->size(), 29u);
  EXPECT_EQ(std::vector<std::uint8_t>(message->begin(), message->end() - 1), expected);
  EXPECT_EQ(std::accumulate(message->begin(), message->end(), 0u) & 0xFF, 0u);

  const auto no_name = build_cid_message("01020304", "5551234", "");
  ASSERT_TRUE(no_name);
  EXPECT_EQ(no_name->size(), 22u);
  EXPECT_EQ((*no_name)[1], 19);
  EXPECT_EQ(build_cid_message("", "", ""), (std::vector<std::uint8_t>{0x80, 0x00, 0x80}));
}

TEST(CallerIdMessage, TooLongForAHundredBytesIsNotSent) {
  EXPECT_FALSE(build_cid_message("01020304", "5551234", std::string(96, 'N')));
  EXPECT_TRUE(build_cid_message("", "", std::string(95, 'N'))) << "2 + 2 + 95 + 1 = 100 bytes";
  EXPECT_FALSE(build_cid_message("", "", std::string(96, 'N')));
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  EXPECT_EQ(sendCidData(pipe_ends[1], 0, 1, "", "", std::string(200, 'N')), 0);
  char any;
  ::close(pipe_ends[1]);
  EXPECT_EQ(::read(pipe_ends[0], &any, 1), 0) << "nothing was written";
  ::close(pipe_ends[0]);
}

TEST(CallerIdStream, SeizureMarksMessageAndTrailingMarks) {
  const auto message = *build_cid_message("01020304", "5551234", "ALICE");
  const stream s = generate(0, "01020304", "5551234", "ALICE");
  ASSERT_EQ(s.bits.size(), 300 + 180 + 10 * message.size() + 30);
  for (std::size_t f = 0; f + 1 < s.frame_bits.size(); ++f) EXPECT_EQ(s.frame_bits[f], 36);
  EXPECT_EQ(std::vector<int>(s.bits.begin(), s.bits.begin() + 10),
            (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1, 0, 1}));
  for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(s.bits[i], static_cast<int>(i % 2)) << i;
  for (std::size_t i = 300; i < 480; ++i) ASSERT_EQ(s.bits[i], 1) << i;
  for (std::size_t i = s.bits.size() - 30; i < s.bits.size(); ++i) ASSERT_EQ(s.bits[i], 1) << i;
  EXPECT_EQ(uart_decode(std::vector<int>(s.bits.begin() + 300, s.bits.end())), message);

  const stream plain = generate(1, "", "555", "");
  ASSERT_EQ(plain.bits.size(), 300 + 10 * 8 + 30u);
  for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(plain.bits[i], 1) << i;
  EXPECT_EQ(uart_decode(plain.bits), *build_cid_message("", "555", ""));
}

TEST(CallerIdStream, FramesCarryTheirBitsAndCounters) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
  ASSERT_GT(sendCidData(ends[1], 0, 1, "01020304", "5551234", "ALICE"), 0);
  ::close(ends[1]);
  std::vector<int> bits;
  fsk_frame frame;
  int frames = 0;
  while (::read(ends[0], frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
    const int count = frame[6] | frame[7] << 8;
    EXPECT_EQ(frame[0], 0xFE);
    EXPECT_EQ(frame[2], 1 + (count + 15) / 16);
    EXPECT_EQ(frame[4] | frame[5] << 8, 240 * frame[3]);
    if (frames > 0) {
      EXPECT_EQ(frame[3], frames);
    }
    EXPECT_EQ(frame[14], 0);
    for (int i = 0; i < count; ++i) bits.push_back(frame[8 + i / 8] >> (i % 8) & 1);
    ++frames;
  }
  ::close(ends[0]);
  EXPECT_EQ(frames, (300 + 180 + 290 + 30 + 35) / 36);
  EXPECT_EQ(uart_decode(std::vector<int>(bits.begin() + 300, bits.end())),
            *build_cid_message("01020304", "5551234", "ALICE"));
}

TEST(CallerIdReceive, ParsesWhatIsSentAndRefusesBadLengths) {
  cid_record record;
  const auto message = *build_cid_message("01020304", "5551234", "ALICE");
  EXPECT_EQ(qvCidParse(message, record), 1);
  EXPECT_EQ(record.date, "01020304");
  EXPECT_EQ(record.number, "5551234");
  EXPECT_EQ(record.name, "ALICE");

  std::vector<std::uint8_t> sdmf{0x04, 15};
  for (auto b : text_bytes("010203045551234")) sdmf.push_back(b);
  sdmf.push_back(static_cast<std::uint8_t>(-std::accumulate(sdmf.begin(), sdmf.end(), 0u)));
  cid_record single;
  EXPECT_EQ(qvCidParse(sdmf, single), 1);
  EXPECT_EQ(single.date, "01020304");
  EXPECT_EQ(single.number, "5551234");

  auto cut = message;
  cut.pop_back();
  EXPECT_EQ(qvCidParse(cut, record), -1);
  auto lying = message;
  lying[1] = 200;  // a parameter length past the end must not be followed
  EXPECT_EQ(qvCidParse(lying, record), -1);
  auto long_param = message;
  long_param[2 + 10 + 1] = 90;
  EXPECT_EQ(qvCidParse(long_param, record), 1);
  EXPECT_EQ(qvCidParse(std::vector<std::uint8_t>{0x33, 0, 0xCD}, record), -1);
  EXPECT_EQ(qvCidParse({}, record), -1);
}

class CidDsp : public testing::DspTest {};

TEST_F(CidDsp, ReceptionIsRearmedAfterTheLastPacket) {
  EXPECT_EQ(qvRcvCidEnable(3, 1, 1, 0, 13, 1), 0);
  ASSERT_EQ(testing::requests.size(), 1u);
  EXPECT_EQ(testing::requests[0].code, platform::dsp_request::cid_receive);
  EXPECT_EQ(testing::requests[0].arg, (std::vector<std::uint8_t>{1, 0, 0, 13, 1, 0}));

  testing::requests.clear();
  const auto message = *build_cid_message("", "555", "");
  cid_record record;
  // Two bytes come swapped, as the DSP reports them in words.
  EXPECT_EQ(qvDspEventRcvCid(3, 0, 2, std::vector<std::uint8_t>{message[1], message[0]}, record),
            0);
  EXPECT_EQ(qvDspEventRcvCid(3, 1, 6, std::span(message).subspan(2), record), 1);
  EXPECT_EQ(record.number, "555");
  ASSERT_EQ(testing::requests.size(), 2u);
  EXPECT_EQ(testing::requests[0].arg, (std::vector<std::uint8_t>{1, 0xFF, 0, 0, 0, 0}));
}

TEST(CallWaitingAlert, Descriptors) {
  const auto six = subscriber_alert_descriptor();
  EXPECT_EQ(six[0], 6);
  EXPECT_EQ(six[2], 2);
  EXPECT_EQ(six[3], 1);
  EXPECT_EQ(six[6] | six[7] << 8, 150);
  EXPECT_EQ(six[8] | six[9] << 8, 300);
  EXPECT_EQ(six[16] | six[17] << 8, 440);
  EXPECT_EQ(six[24], 12);
  EXPECT_EQ(six[25], 0);
  const auto seven = terminal_alert_descriptor();
  EXPECT_EQ(seven[0], 7);
  EXPECT_EQ(seven[4] | seven[5] << 8, 100);
  EXPECT_EQ(seven[16] | seven[17] << 8, 2130);
  EXPECT_EQ(seven[18] | seven[19] << 8, 2750);
  EXPECT_EQ(seven[25], 12);
  EXPECT_EQ(std::accumulate(seven.begin() + 26, seven.end(), 0), 0);
}

TEST(CallWaitingAlert, DescriptorsByteForByte) {
  const tone_descriptor six = {6, 0, 2,    1, 0, 0, 150, 0, 0x2C, 1, 0,  0, 0, 0,
                               0, 0, 0xB8, 1, 0, 0, 0,   0, 0,    0, 12, 0, 0, 0};
  const tone_descriptor seven = {7, 0, 1,    1, 100,  0,  0, 0, 0, 0, 0,  0,  0, 0,
                                 0, 0, 0x52, 8, 0xBE, 10, 0, 0, 0, 0, 12, 12, 0, 0};
  EXPECT_EQ(subscriber_alert_descriptor(), six);
  EXPECT_EQ(terminal_alert_descriptor(), seven);
}

// The alert defines both tones, plays them and takes key 14 from the telephone as its answer.
TEST_F(CidDsp, CallWaitingAlertWaitsForTheTelephonesAnswer) {
  const struct {
    std::uint8_t type, key;
    bool fail_requests;
    int result;
    std::size_t requests;
  } cases[] = {
      {0xEA, 14, false, 0, 4},
      {0xEA, 5, false, -1, 4},
      {0xEF, 14, false, -1, 4},
      {0xEA, 14, true, -1, 1},
  };
  for (const auto& c : cases) {
    testing::requests.clear();
    testing::fail_requests = c.fail_requests;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    std::array<std::uint8_t, 128> answer{};
    answer[0] = c.type;
    answer[6] = c.key;
    ASSERT_EQ(::write(ends[1], answer.data(), answer.size()), 128);
    EXPECT_EQ(callwaiting(ends[0]), c.result) << int(c.key);
    ::close(ends[0]);
    ::close(ends[1]);
    ASSERT_EQ(testing::requests.size(), c.requests);
    const auto six = subscriber_alert_descriptor();
    EXPECT_EQ(testing::requests[0].arg, std::vector<std::uint8_t>(six.begin(), six.end()));
    if (c.requests < 4) continue;
    const auto seven = terminal_alert_descriptor();
    EXPECT_EQ(testing::requests[1].arg, std::vector<std::uint8_t>(seven.begin(), seven.end()));
    EXPECT_EQ(testing::words_of(platform::dsp_request::tone),
              (std::vector<std::uint32_t>{0x80000006, 0x80000007}));
  }
}

}  // namespace
}  // namespace portd
