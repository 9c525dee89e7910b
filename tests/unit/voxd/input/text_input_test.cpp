/*
 * Covers the devices that turn typed or received text into events: the classifier alone, the
 * keyboard device on a plain file and the datagram device on a Unix socket. A listener subscribes
 * to a device, pump() runs the main loop, and the device's callback then fetches each event with
 * read_event(). The devices find their input through the environment or a fixed path, so each
 * fixture prepares that before it creates a device.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "framework/app.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "tests/unit/platform/temp_root.h"
#include "voxd/devices/input_device.h"
#include "voxd/devices/text_input.h"

namespace voxd {
namespace {

struct received {
  std::uint8_t type;
  std::string text;
};

// Subscribes to a device and reads every event it announces.
class listener {
 public:
  // The callback captures this, so the listener must stay alive and in place while the loop can
  // still announce events.
  explicit listener(media_device& device) {
    EXPECT_EQ(
        device.poll(
            -1, device_readable,
            [this](media_device& d, int, std::uint32_t) {
              media_event event;
              event.data.resize(256);
              // read_event() sets the size of data to the text it hands over, so the string is
              // built from exactly that. A negative result is dropped and shows up as a missing
              // entry.
              if (d.read_event(event) >= 0)
                got.push_back({event.type, std::string(event.data.begin(), event.data.end())});
            }),
        0);
  }
  std::vector<received> got;
};

// Several passes, because a test may queue more than one text before it calls this once.
void pump() {
  for (int i = 0; i < 3; ++i) framework::_app_schedule();
}

TEST(InputText, HookKeysAndQuit) {
  // The keyboard flag matters for "quit", which counts from the keyboard and is ignored from
  // elsewhere. Outer blanks and the newline are trimmed and commands come out in lower case, while
  // one letter among digits spoils the whole text.
  const struct {
    const char* text;
    bool keyboard;
    std::uint8_t type;  // 0: ignored
    const char* as;
  } cases[] = {
      {"123#\n", true, media_event_type::digits, "123#"},
      {"  HU  \n", false, media_event_type::hook, "hu"},
      {"hd", false, media_event_type::hook, "hd"},
      {"12a3\n", true, 0, ""},
      {"\n", true, media_event_type::digits, ""},
      {"Quit\n", true, media_event_type::quit, "quit"},
      {"quit", false, 0, ""},
      {"1.2*3", false, media_event_type::digits, "1.2*3"},
  };
  for (const auto& c : cases) {
    // The classifier changes the view it is given, so the cleaned text is read from here after the
    // call.
    std::string_view text = c.text;
    EXPECT_EQ(classify_input_text(text, c.keyboard), c.type) << c.text;
    if (c.type) {
      EXPECT_EQ(text, c.as) << c.text;
    }
  }
  std::string long_text(300, '1');
  std::string_view text = long_text;
  classify_input_text(text, true);
  EXPECT_EQ(text.size(), input_text_max);
}

class KeyboardInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device for index 0 looks for this name with "0" appended and then for the name itself.
    // The variable must be set before kbinput_init() runs.
    base = root.path().string() + "/kb";
    ::setenv("KBDEV", base.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KBDEV"); }
  platform::testing::temp_root root;
  std::string base;
};

TEST_F(KeyboardInput, ReadsLinesWritesTextsAndStopsAtTheEnd) {
  // The numbered device is missing: gateway 0 takes the base name itself.
  std::ofstream(base) << "123#\n";
  auto device = kbinput_init(0);
  ASSERT_NE(device, nullptr);
  // Other indexes do not fall back to the base name.
  EXPECT_EQ(kbinput_init(1), nullptr);
  listener events(*device);
  pump();
  ASSERT_EQ(events.got.size(), 1u);
  EXPECT_EQ(events.got[0].type, media_event_type::digits);
  EXPECT_EQ(events.got[0].text, "123#");

  // After the end of its input the device reads no more: it never spins on it.
  std::ofstream(base, std::ios::app) << "hd\n";
  // A plain file can grow after its end was read; a device still polling it would now report "hd".
  pump();
  EXPECT_EQ(events.got.size(), 1u);

  media_event dial{0, 0, {'d', 'l'}};
  // The result counts the text's two bytes, not the newline that is written after it.
  EXPECT_EQ(device->write_event(dial), 2);
  std::ifstream in(base);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(all.ends_with("dl\n")) << all;
}

TEST_F(KeyboardInput, SmallBufferLosesTheEvent) {
  std::ofstream(base + "0") << "hu\n";
  auto device = kbinput_init(0);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->poll(0, device_readable, [](media_device&, int, std::uint32_t) {}), 0);
  EXPECT_EQ(device->poll(1, device_readable, [](media_device&, int, std::uint32_t) {}), -1);
  EXPECT_EQ(device->poll(0, device_writable, [](media_device&, int, std::uint32_t) {}), -1);
  pump();
  media_event small;
  // Sixteen bytes are refused although the text has just two.
  small.data.resize(16);
  EXPECT_EQ(device->read_event(small), -1);
  media_event big;
  big.data.resize(64);
  EXPECT_EQ(device->read_event(big), 0);  // the one event went with the failed read
}

class DatagramInput : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_path = platform::system_path("/tmp/.zelinfo0");
    // Non-blocking, so that greeting() returns an empty string instead of hanging when nothing was
    // sent.
    peer.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    const auto address = platform::unix_address(peer_path);
    ASSERT_TRUE(address);
    ASSERT_EQ(::bind(peer.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)),
              0);
  }
  // The greeting, and with it the device's own address.
  std::string greeting() {
    char buffer[64];
    // recvfrom() reads this as the room available and overwrites it with the real length, so it is
    // set anew before each call. send_from() depends on the address stored here, hence greeting()
    // has to come first.
    device_address_length = sizeof device_address;
    const ssize_t n =
        ::recvfrom(peer.get(), buffer, sizeof buffer, 0,
                   reinterpret_cast<sockaddr*>(&device_address), &device_address_length);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  void send_from(int fd, std::string_view text) {
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&device_address),
             device_address_length);
  }

  platform::testing::temp_root root;
  std::string peer_path;
  platform::unique_fd peer;
  sockaddr_un device_address{};
  socklen_t device_address_length = 0;
};

TEST_F(DatagramInput, GreetsItsPeerAndListensToItAlone) {
  auto device = uinput_init(0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(greeting(), "voxd0 ready\n");
  listener events(*device);

  send_from(peer.get(), "hd");
  platform::unique_fd stranger(::socket(AF_UNIX, SOCK_DGRAM, 0));
  send_from(stranger.get(), "123");  // an unbound sender that is not the peer
  send_from(peer.get(), std::string(300, '5'));
  pump();
  // Three datagrams were sent, but the stranger's is discarded without an event. The long one is
  // cut to 255 characters rather than refused.
  ASSERT_EQ(events.got.size(), 2u);
  EXPECT_EQ(events.got[0].text, "hd");
  EXPECT_EQ(events.got[1].text, std::string(255, '5'));

  media_event busy{0, 0, {'b', 'z'}};
  EXPECT_EQ(device->write_event(busy), 2);
  char buffer[16];
  // Two bytes arrive: unlike the keyboard device, this one adds no newline.
  EXPECT_EQ(::recv(peer.get(), buffer, sizeof buffer, 0), 2);
}

TEST_F(DatagramInput, NoDeviceWithoutThePeersSocket) {
  EXPECT_EQ(uinput_init(1), nullptr);
  // Closing the socket leaves its path in the file system, so both have to go before the peer is
  // really missing.
  peer.reset();
  ::unlink(peer_path.c_str());
  EXPECT_EQ(uinput_init(0), nullptr);
}

}  // namespace
}  // namespace voxd
