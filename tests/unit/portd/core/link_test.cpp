/*
 * Exercises the text paths into and out of a port: the line cutter, the datagram link, the
 * channel's own FIFO and the global /etc/ipin FIFO. The sockets and FIFOs are real but live under
 * the private root, and the tests call the read callbacks by hand instead of running the event
 * loop. What the link or FIFO reads ends up in channel.lines through take_line, while module
 * commands from the global FIFO end up in pushed. In the Link tests callback_create must come
 * first, because it makes the ui_link that holds the handler and both descriptors.
 */
#include "portd/core/link.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/store.h"
#include "platform/unique_fd.h"
#include "tests/unit/portd/core/core_fixture.h"

namespace portd {
namespace {

using testing::test_channel;
using namespace std::string_literals;

// finish() stands for the end of the datagram: it yields a last line that had no newline, or
// nothing if no text is left.
std::vector<std::string> cut_datagram(std::string_view bytes) {
  line_cutter cutter;
  std::vector<std::string> lines = cutter.feed(bytes);
  if (auto last = cutter.finish()) lines.push_back(*last);
  return lines;
}

// A line of 254 characters passes and one of 255 is dropped whole, with or without a newline.
// Empty lines yield nothing, and a NUL ends the text before it. A caller id is the exception to
// dropping: it is cut to line_max, the rest up to its newline is discarded, and the "rg" after it
// is still delivered.
TEST(LineCutter, CutsLinesAndDropsOverlongOnesThroughTheirNewline) {
  const std::string name(300, 'N');
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"dl\0"s, {"dl"}},
      {"CONNECTED\nreason: retrieve\n", {"CONNECTED", "reason: retrieve"}},
      {"\0"s, {}},
      {"\n\n", {}},
      {std::string(300, 'a'), {}},
      {std::string(255, 'a') + "\n", {}},
      {std::string(254, 'a') + "\n", {std::string(254, 'a')}},
      // The tail of a long line is no command, but the next line is.
      {std::string(255, 'a') + "hu\nhd\n", {"hd"}},
      // A caller's long display name still names the caller; nothing after it acts.
      {"ci(555," + name + ")\nrg", {("ci(555," + name).substr(0, line_max), "rg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_datagram(c.bytes), c.lines) << c.bytes.substr(0, 20);
}

// The first 200 characters are within the limit, and the line becomes too long only in the second
// feed. The cutter must remember that until the newline arrives in the third, or "hu" or a
// fragment of the line could come out as a command.
TEST(LineCutter, KeepsAnOverlongStateAcrossFeeds) {
  line_cutter cutter;
  EXPECT_TRUE(cutter.feed(std::string(200, 'a')).empty());
  EXPECT_TRUE(cutter.feed(std::string(200, 'a') + "hu").empty());
  EXPECT_EQ(cutter.feed("\nhd\n"), std::vector<std::string>{"hd"});
  EXPECT_FALSE(cutter.finish());
}

class Link : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    channel.hw = 0;
    ASSERT_NE(callback_create(channel, link_path(0)), nullptr);
    // The handler can be set only now, as callback_create has just made ui_link.
    channel.ui_link->handler = test_channel::take_line;
  }

  // sipua's side of the line.
  platform::unique_fd bind_peer() {
    platform::unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto address = platform::unix_address(platform::system_path(peer_path(0)));
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)),
              0);
    return fd;
  }

  // Sends a datagram to the port and lets the link read it.
  void receive(std::string_view bytes) {
    const platform::unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const auto address = platform::unix_address(platform::system_path(link_path(0)));
    ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)),
              ssize_t(bytes.size()));
    // The datagram is already queued when sendto returns, so this direct call reads it, and its
    // lines are in channel.lines when receive returns.
    zel_info_callback(channel.ui_link.get(), framework::mask_readable, channel.ui_link->fd.get());
  }

  test_channel channel;
};

TEST_F(Link, HandsDatagramsToTheLineHandler) {
  receive("dl\0"s);
  receive("CONNECTED\nreason: retrieve\n");
  // A text that starts with MSG is handed over in one piece, inner newlines included, while other
  // datagrams are cut at theirs. The closing NUL is not part of what the handler gets.
  const std::string relay = "MSG  555\n666\nhello\nthere";
  receive(relay + "\0"s);
  EXPECT_EQ(channel.lines,
            (std::vector<std::string>{"dl", "CONNECTED", "reason: retrieve", relay}));
}

// Three ways to be too long: a single line of 300 characters, a relay of 1104 bytes, and a
// datagram whose "hu" lies some 2000 bytes in. Only the "dl" at the start of the last one gets
// through.
TEST_F(Link, OverlongTextsChangeNothing) {
  receive(std::string(300, 'x'));
  receive("MSG " + std::string(1100, 'm'));           // a relay that does not fit is not cut short
  receive("dl\n" + std::string(2000, 'y') + "\nhu");  // the lines beyond the buffer are lost
  EXPECT_EQ(channel.lines, std::vector<std::string>{"dl"});
}

TEST_F(Link, WritesOneTextWithItsNewline) {
  const auto peer = bind_peer();
  EXPECT_EQ(unix_write(channel, "hd"), 3);
  char buffer[64];
  EXPECT_EQ(::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT), 3);
  EXPECT_EQ(std::string_view(buffer, 3), "hd\n");
  // The literal is '1', a NUL and '2', because an octal escape takes at most three digits. The
  // text is refused as a whole, so the following recv finds nothing.
  EXPECT_EQ(unix_write(channel, "1\0002"s), -1);  // sipua would read only its start
  EXPECT_EQ(::recv(peer.get(), buffer, sizeof buffer, MSG_DONTWAIT), -1);
}

TEST_F(Link, KeysAndPinsStayOutOfTheLog) {
  // A bound peer lets the write succeed, so the log shows an ordinary delivered key.
  const auto peer = bind_peer();
  ::testing::internal::CaptureStderr();
  unix_write(channel, "7");
  process_ipin_info("AT+CPIN=4321");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("text=<key>"), std::string::npos) << log;
  EXPECT_NE(log.find("AT+CPIN=****"), std::string::npos) << log;
  EXPECT_EQ(log.find("text=7"), std::string::npos) << log;
  EXPECT_EQ(log.find("4321"), std::string::npos) << log;
}

// A sleeping copy of /bin/sleep named voxd, in this test's root only.
class fake_voxd {
 public:
  // The file name and the GATEWAY_ROOT in its environment make the process look like the voxd of
  // this root. The 30 seconds bound its life should nothing end it.
  explicit fake_voxd(const std::filesystem::path& root) {
    const std::string program = (root / "voxd").string();
    std::filesystem::copy_file("/bin/sleep", program);
    const std::string env = "GATEWAY_ROOT=" + root.string();
    const std::string seconds = "30";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(seconds.c_str()),
                    nullptr};
    char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp), 0);
  }
  // Kills and reaps the process unless ended() has done the reaping. In that case pid_ is 0, and
  // the number, which the system may have given to another process, is not signalled.
  ~fake_voxd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The signal that ended it, or 0 while it runs.
  int ended(bool wait) {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the process runs, which counts as not ended.
    if (::waitpid(pid_, &status, wait ? 0 : WNOHANG) != pid_) return 0;
    pid_ = 0;
    // An exit without a signal gives -1, so it cannot be taken for a process that still runs.
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pid_ = 0;
};

// No peer is bound, so both writes fail and the login flag alone decides what happens to voxd. The
// first check polls, since the process should still run. The second waits, because a signal takes
// effect some time after it is sent; if none came, the sleep would run out and ended() would
// return -1 instead of hanging.
TEST_F(Link, UndeliveredTextEndsVoxdOnlyWhileLoggedIn) {
  fake_voxd voxd(root.path());
  channel.login = false;
  EXPECT_EQ(unix_write(channel, "hd"), -1);  // nobody listens
  EXPECT_EQ(voxd.ended(false), 0);
  channel.login = true;
  EXPECT_EQ(unix_write(channel, "hu"), -1);
  EXPECT_EQ(voxd.ended(true), SIGTERM);
}

TEST_F(Link, ChannelFifoCarriesLinesLikeTheLink) {
  const std::string path = platform::system_path(channel_fifo_path(0));
  // A non-blocking open for writing fails with ENXIO when a FIFO has no reader, so success shows
  // that callback_create holds the reading end.
  const platform::unique_fd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(writer);
  const auto read_fifo = [&] {
    channel_ipin_info_callback(channel.ui_link.get(), framework::mask_readable,
                               channel.ui_link->fifo.get());
  };
  // A line that straddles a full read is not cut in two.
  std::string burst;
  // After 341 lines of three bytes the "h" of "hu" is byte 1024 and its "u" is byte 1025, so a
  // read of 1024 bytes ends inside that line. The start must be kept for the second read. The
  // result is 341 + 2 = 343 lines.
  for (int i = 0; i < 341; ++i) burst += "hd\n";  // 1023 bytes
  burst += "hu\nMSG x\n";
  ASSERT_EQ(::write(writer.get(), burst.data(), burst.size()), ssize_t(burst.size()));
  read_fifo();
  read_fifo();
  ASSERT_EQ(channel.lines.size(), 343u);
  EXPECT_EQ(channel.lines[340], "hd");
  EXPECT_EQ(channel.lines[341], "hu");
  EXPECT_EQ(channel.lines[342], "MSG x");  // a FIFO has no relay texts: one line
}

TEST_F(Link, AFileInPlaceOfTheFifoIsRefused) {
  test_channel other;
  // Port 2 keeps clear of the link and FIFO that SetUp made for port 0.
  other.hw = 2;
  const std::string path = platform::system_path(channel_fifo_path(2));
  { std::ofstream(path) << "hd\n"; }
  // The link itself still comes up; only its FIFO descriptor stays empty.
  ASSERT_NE(callback_create(other, link_path(2)), nullptr);
  EXPECT_FALSE(other.ui_link->fifo);
}

// The upper-case words must match in case, while AT is taken in either case. UNPLUG may be
// followed by more text, but GSM_DEBUG must be the entire line, as one trailing space already
// makes it no command.
TEST(IpinCommands, FirstMatchingRule) {
  const struct {
    std::string_view line;
    ipin_command command;
  } cases[] = {
      {"NETDOWN", ipin_command::netdown}, {"UNPLUG eth0", ipin_command::unplug},
      {"PLUGGED", ipin_command::plug},    {"GSM_DEBUG", ipin_command::gsm_debug},
      {"GSM_DEBUG ", ipin_command::none}, {"AT+CSQ", ipin_command::at},
      {"at+csq", ipin_command::at},       {"plug", ipin_command::none},
      {"", ipin_command::none},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_ipin(c.line), c.command) << c.line;
}

// record_push is a plain function with no object to write to, so its record is global and a test
// clears it first.
std::vector<std::pair<std::string, int>> pushed;
void record_push(std::string_view command, int delay_ms) { pushed.emplace_back(command, delay_ms); }

class GlobalFifo : public testing::CoreTest {};

TEST_F(GlobalFifo, UnplugLogsTheLinesOut) {
  test_channel fxs;
  fxs.login = true;
  ASSERT_EQ(register_channel(0, fxs_type, fxs), 0);
  process_ipin_info("UNPLUG");
  EXPECT_FALSE(fxs.login);
  EXPECT_EQ(platform::getsyscfg("STATUS_FXS0"), "DOWN");
  EXPECT_EQ(platform::getsyscfg("WD_TIMER"), "100");
}

TEST_F(GlobalFifo, ModuleCommandsGoToTheModuleWhole) {
  pushed.clear();
  ipin_gsm.push_cmd = record_push;
  // The FIFO has to exist before ipin_callback_init, which returns -1 without it. The init also
  // supplies the reader that the non-blocking open for writing needs.
  ASSERT_EQ(::mkfifo(platform::system_path("/etc/ipin").c_str(), 0644), 0);
  ASSERT_EQ(ipin_callback_init(), 0);
  const platform::unique_fd writer(
      ::open(platform::system_path("/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  // The last line has 301 characters and is dropped whole, so the "AT" at its end is not pushed as
  // a command.
  const std::string text = "AT+CPIN=1234\nat+cops?\n" + std::string(300, 'A') + "T\n";
  ASSERT_EQ(::write(writer.get(), text.data(), text.size()), ssize_t(text.size()));
  // Any reader of the FIFO gets what was written.
  const platform::unique_fd reader(
      ::open(platform::system_path("/etc/ipin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ipin_info_callback(nullptr, framework::mask_readable, reader.get());
  // ipin_gsm outlives the test, so the hook is taken out again before the check.
  ipin_gsm.push_cmd = nullptr;
  EXPECT_EQ(pushed,
            (std::vector<std::pair<std::string, int>>{{"AT+CPIN=1234", 2000}, {"at+cops?", 2000}}));
}

// The fresh root has an etc directory but no ipin in it.
TEST_F(GlobalFifo, MissingFifoIsReported) { EXPECT_EQ(ipin_callback_init(), -1); }

}  // namespace
}  // namespace portd
