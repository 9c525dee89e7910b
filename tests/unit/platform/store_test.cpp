/*
 * Exercises the settings store, its text format and its behaviour under several processes, with a
 * fresh root for each fixture test. Setting a key changes a live copy, which starts from the saved
 * file or else from the defaults; etc/syscfg follows on a save or a reset. Tests that need other
 * processes fork children, which inherit the same root and so work on the same files.
 */
#include "platform/store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/store_format.h"
#include "tests/unit/platform/temp_root.h"

namespace platform {
namespace {

class Store : public ::testing::Test {
 protected:
  std::string file(std::string_view relative) const { return (root_.path() / relative).string(); }
  void write(std::string_view relative, std::string_view text) const {
    std::ofstream(file(relative)) << text;
  }
  // The marker keeps a missing file apart from an empty one when a comparison fails.
  std::string contents(std::string_view relative) const {
    return read_file(file(relative)).value_or("<absent>");
  }

  testing::temp_root root_;
};

// A newline ends a line and does not open another, so "a\n" is one line. A carriage return stays
// part of the text.
TEST(TextLines, SplitsAtNewlinesAndKeepsALastLineWithoutOne) {
  using lines = std::vector<std::string_view>;
  const std::pair<std::string_view, lines> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\n", {"a\r", "b"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(text_lines(text), expected) << text;
}

TEST_F(Store, AbsentKeyDiffersFromEmptyValue) {
  EXPECT_EQ(getsyscfg("SIP_PROXY"), std::nullopt);
  ASSERT_EQ(setsyscfg("SIP_PROXY", ""), 0);
  EXPECT_EQ(getsyscfg("SIP_PROXY"), "");
  ASSERT_EQ(unsetsyscfg("SIP_PROXY"), 0);
  EXPECT_EQ(getsyscfg("SIP_PROXY"), std::nullopt);
}

TEST_F(Store, ValueCannotForgeAnotherLine) {
  // The value mixes a real newline and carriage return with a backslash followed by the letter n.
  // Backslashes are doubled on writing, so that this pair comes back as two characters and not as
  // a newline.
  const std::string hostile = "x\nADMIN_PASSWORD=forged\r\\n\\";
  ASSERT_EQ(setsyscfg("NOTE", hostile), 0);
  EXPECT_EQ(getsyscfg("ADMIN_PASSWORD"), std::nullopt);
  EXPECT_EQ(getsyscfg("NOTE"), hostile);
  ASSERT_EQ(syscfg_save(), 0);
  EXPECT_EQ(contents("etc/syscfg"), "NOTE=x\\nADMIN_PASSWORD=forged\\r\\\\n\\\\\n");
  EXPECT_EQ(parse_settings(contents("etc/syscfg")).size(), 1u);
}

// A backslash before a letter that is no known escape stays as it is, as in "\d". The first equals
// sign splits the line, so Z holds "a=b". Lines with no equals sign or no key are dropped, which
// leaves three settings.
TEST_F(Store, HandWrittenBackslashesKeepTheirMeaning) {
  write("etc/syscfg", "PATH=C:\\dir\\x\nEMPTY=\nno equals sign\n=nokey\nZ=a=b");
  EXPECT_EQ(getsyscfg("PATH"), "C:\\dir\\x");
  EXPECT_EQ(getsyscfg("EMPTY"), "");
  EXPECT_EQ(getsyscfg("Z"), "a=b");
  EXPECT_EQ(syscfg_list().size(), 3u);
}

TEST_F(Store, RefusesKeysThatCouldMeanSomethingElse) {
  for (const std::string_view key : {"", "A=B", "A B", "A\nB", "A\tB", "\x7f"}) {
    // Cleared for each key, or an EINVAL left by an earlier one would satisfy the check below.
    errno = 0;
    EXPECT_EQ(setsyscfg(key, "v"), -1) << key;
    EXPECT_EQ(errno, EINVAL) << key;
    EXPECT_EQ(getsyscfg(key), std::nullopt) << key;
  }
  EXPECT_TRUE(syscfg_list().empty());
}

// Holding the letters of a telling word is not enough: SHIPPING and SPINNER contain PIN, and names
// with KEY alone are ordinary settings. Lower case counts as well.
TEST(StoreKeys, SecretsAreTheValuesThatGrantOrDecipher) {
  const struct {
    std::string_view key;
    bool secret;
  } cases[] = {
      {"SIP_CONTACT1_PASSWD", true},
      {"ADMIN_PASSWORD", true},
      {"SIM_PIN", true},
      {"XOR_CRYPT_KEY", true},
      {"N2C_MAP_MULTIPLIER", true},
      {"AVS_KEY_TABLE_FILE", true},
      {"sms_cli_passwd", true},
      {"POUND_KEY_AS_DIGIT", false},
      {"STAR_CMD_HOLD_KEY", false},
      {"SHIPPING", false},
      {"SPINNER", false},
      {"LANG", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_secret_key(c.key), c.secret) << c.key;
}

TEST_F(Store, LiveStartsFromSavedElseDefaults) {
  write("etc/syscfg.default", "A=default\n");
  EXPECT_EQ(getsyscfg("A"), "default");
  write("etc/syscfg", "A=saved\n");
  EXPECT_EQ(getsyscfg("A"), "saved");
  // Up to here reads went to the files, which is why A changed as soon as a saved file appeared.
  // This set creates the live copy, and A must be carried into it.
  ASSERT_EQ(setsyscfg("B", "live"), 0);
  EXPECT_EQ(getsyscfg("A"), "saved");
  EXPECT_EQ(contents("etc/syscfg"), "A=saved\n");  // set does not save
}

// Keys that start with @ are status: they can be read from the live copy but are left out of the
// saved file.
TEST_F(Store, SaveKeepsSettingsPrivateAndStatusKeysOut) {
  ASSERT_EQ(setsyscfg("SIP_PASSWORD", "hunter2"), 0);
  ASSERT_EQ(setsyscfg("@eth0_ip", "10.0.0.2"), 0);
  ASSERT_EQ(syscfg_save(), 0);
  EXPECT_EQ(contents("etc/syscfg"), "SIP_PASSWORD=hunter2\n");
  struct stat saved {};
  ASSERT_EQ(::stat(file("etc/syscfg").c_str(), &saved), 0);
  EXPECT_EQ(saved.st_mode & 0777, 0600u);
  EXPECT_EQ(getsyscfg("@eth0_ip"), "10.0.0.2");
}

// Reset drops EXTRA, brings LANG back to its default and rewrites the saved file as well, while
// the status key stays live.
TEST_F(Store, ResetRestoresDefaultsAndKeepsStatus) {
  write("etc/syscfg.default", "LANG=en\n");
  ASSERT_EQ(setsyscfg("LANG", "fr"), 0);
  ASSERT_EQ(setsyscfg("EXTRA", "1"), 0);
  ASSERT_EQ(setsyscfg("@ppp0_ip", "192.0.2.1"), 0);
  ASSERT_EQ(syscfg_save(), 0);
  ASSERT_EQ(syscfg_reset(), 0);
  const std::vector<std::pair<std::string, std::string>> expected = {{"@ppp0_ip", "192.0.2.1"},
                                                                     {"LANG", "en"}};
  EXPECT_EQ(syscfg_list(), expected);
  EXPECT_EQ(contents("etc/syscfg"), "LANG=en\n");
}

// Runs body in a child process and returns its exit status.
template <typename body_fn>
pid_t start_child(body_fn body) {
  const pid_t child = ::fork();
  // _exit skips destructors, exit handlers and the flushing of buffers copied from the parent, so
  // the child leaves the parent's fixture alone.
  if (child == 0) ::_exit(body());
  return child;
}

// Waits for the child to end; one ended by a signal gives -1, which no exit status can equal.
int exit_status(pid_t child) {
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Both children change the same live settings, so a set based on an outdated copy would drop the
// other's keys. All 2 * 60 = 120 must remain, and a lock within one process would not be enough.
TEST_F(Store, ConcurrentWritersLoseNothing) {
  constexpr int keys_per_writer = 60;
  const auto writer = [](char name) {
    return [name] {
      for (int i = 0; i < keys_per_writer; ++i) {
        if (setsyscfg(std::string(1, name) + std::to_string(i), std::to_string(i)) < 0) return 1;
      }
      return 0;
    };
  };
  const pid_t a = start_child(writer('A'));
  const pid_t b = start_child(writer('B'));
  EXPECT_EQ(exit_status(a), 0);
  EXPECT_EQ(exit_status(b), 0);
  EXPECT_EQ(syscfg_list().size(), 2u * keys_per_writer);
  EXPECT_EQ(getsyscfg("A59"), "59");
  EXPECT_EQ(getsyscfg("B0"), "0");
}

TEST_F(Store, KillDuringSaveLeavesAWholeFile) {
  constexpr int bulk_keys = 3000;
  settings bulk;
  // The many long values make each save write well over 100 KB, which gives the kill more chance
  // to land in the middle of one.
  for (int i = 0; i < bulk_keys; ++i) bulk["KEY" + std::to_string(i)] = std::string(40, 'v');
  bulk["GEN"] = "0";
  // Writes the live copy in one go instead of through 3000 single sets.
  ASSERT_EQ(
      replace_file(file("tmp/syscfg.live"), format_settings(bulk), 0600, durability::volatile_ok),
      0);
  ASSERT_EQ(syscfg_save(), 0);

  const auto expect_whole = [&](int attempt) {
    const std::string text = contents("etc/syscfg");
    const settings saved = parse_settings(text);
    EXPECT_EQ(saved.size(), bulk_keys + 1u) << "attempt " << attempt;
    // The count alone would miss a last value cut short, which still parses as a setting;
    // formatting the result again must give the same bytes.
    EXPECT_EQ(format_settings(saved), text) << "attempt " << attempt;
    return saved.size() == bulk_keys + 1u;
  };
  // The moment of the kill moves from 500 to 17,300 microseconds over the 25 attempts.
  for (int attempt = 0; attempt < 25; ++attempt) {
    const pid_t saver = start_child([] {
      for (int gen = 1;; ++gen) {
        if (setsyscfg("GEN", std::to_string(gen)) < 0 || syscfg_save() < 0) return 1;
      }
    });
    // A reader meanwhile never sees half a file either; reading also varies the kill's moment.
    const auto kill_at =
        std::chrono::steady_clock::now() + std::chrono::microseconds(500 + 700 * attempt);
    bool whole = true;
    while (whole && std::chrono::steady_clock::now() < kill_at) whole = expect_whole(attempt);
    ::kill(saver, SIGKILL);
    int status = 0;
    ::waitpid(saver, &status, 0);
    // The saver returns only when a call fails, so any end other than by the signal means that the
    // attempt tested nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver failed before it was killed";
    ASSERT_TRUE(whole && expect_whole(attempt));
  }
}

}  // namespace
}  // namespace platform
