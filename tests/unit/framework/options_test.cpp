/*
 * Drives the option parser through one fixed option table: words, a config file or the store go
 * in, and the app_getopt family reads the outcome back. Parsed options are state shared by the
 * whole process, so the fixture clears them before each of its tests, and loops over cases clear
 * them again. Messages on stderr are captured around the calls, because their exact text, and how
 * often they appear, is part of what is checked.
 */
#include "framework/options.h"

#include "framework/app.h"
#include "platform/store.h"
#include "tests/unit/platform/temp_root.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace framework {
namespace {

// The third field is the key under which the store holds the option. The last is the default that
// messages quote ("using 2"); ports has none, so its message can only say that the default is
// used. The entry with the empty name collects plain words and whatever follows "--", and
// app_getopt("") reads them.
constexpr app_option table[] = {
    {"channels", 'n', "OPTIONS_TEST_CHANNELS", opt_integer, "number of channels", "2"},
    {"verbose", 'v', "", opt_counter, ""},
    {"x-switch", 'x', "", opt_switch, ""},
    {"codecs", 'c', "", opt_string_list, ""},
    {"ports", 'p', "", opt_integer_list, ""},
    {"password", 'P', "", opt_string | opt_secret, ""},
    {"config", 'f', "", opt_config_file, ""},
    {"port", 0, "", opt_string, "a text read as a number", "1080"},
    {"", 0, "", opt_string, "words that are not options"},
};

// A command line as the parser sees it: writable words, as argv is.
struct command_line {
  // The pointers in argv point into words, so words must not grow or change once they are taken,
  // and a copy of this object would still point into the original. No null pointer ends the list;
  // argc alone bounds it.
  explicit command_line(std::vector<std::string> args) : words(std::move(args)) {
    // The parser takes word 0 as the program's name, so the first argument given is words[1].
    words.insert(words.begin(), "prog");
    for (auto& w : words) argv.push_back(w.data());
  }
  int parse() { return app_parse_command_line(int(argv.size()), argv.data(), table); }
  std::vector<std::string> words;
  std::vector<char*> argv;
};

class Options : public ::testing::Test {
 protected:
  void SetUp() override { app_clear_options(); }
};

// The result is 0 when all words were taken, -1 for a bad argument, and otherwise the index of the
// first unknown option: in "prog -n 3 --bogus -n 9" that is 3, and the later -n is not read. A
// long option refuses a next word that starts with a dash, while a short one takes "-5". Among
// joined letters only the last can take the next word, so "-xn 4" works and "-nx 4" fails.
TEST_F(Options, CommandLines) {
  const struct {
    std::vector<std::string> args;
    int result;
    std::string error;
    std::string option, value;  // what app_getopt then gives ("-" for none)
  } cases[] = {
      {{"-n", "4"}, 0, "", "channels", "4"},
      {{"--channels", "4"}, 0, "", "channels", "4"},
      {{"--channels=4"}, 0, "", "channels", "4"},
      {{"--channels"}, -1, "option \"--channels\" require an argument\n", "channels", "-"},
      {{"--channels", "-5"}, -1, "option \"--channels\" require an argument\n", "channels", "-"},
      {{"-n", "-5"}, 0, "", "channels", "-5"},
      {{"-nx", "4"}, -1, "option \"-n\" require an argument\n", "channels", "-"},
      {{"-xn", "4"}, 0, "", "x-switch", ""},
      {{"-n", "4z"}, -1, "-n \"4z\" is not a number: the program ends\n", "channels", "-"},
      {{"--channels=0x"},
       -1,
       "--channels \"0x\" is not a number: the program ends\n",
       "channels",
       "-"},
      {{"--x-switch=1"},
       0,
       "Warning: option \"--x-switch\" should not have an argument\n",
       "x-switch",
       ""},
      {{"-n", "3", "--bogus", "-n", "9"}, 3, "", "channels", "3"},
      {{"-q", "-n", "9"}, 1, "", "channels", "-"},
      {{"word"}, 0, "", "", "word"},
      {{"--", "-n"}, 0, "", "", "-n"},
      {{"-c", "a,,b", "--codecs=c"}, 0, "", "codecs", "a"},
      {{"-p", "1, 2,0x10"}, 0, "", "ports", "1"},
      {{"-p", "1,x"}, -1, "-p \"1,x\" is not a list of numbers: the program ends\n", "ports", "-"},
  };
  for (const auto& c : cases) {
    app_clear_options();
    command_line cl(c.args);
    // Google Test allows one stderr capture at a time, so each pass must end its own by fetching
    // the text before the next one starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cl.parse(), c.result) << cl.words[1];
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error) << cl.words[1];
    const auto got = app_getopt(c.option);
    // "-" stands for an unset option, which keeps it apart from a switch that was given, whose
    // value is the empty text.
    EXPECT_EQ(got ? std::string(*got) : "-", c.value) << cl.words[1];
  }
}

// Repeated list options add up: "a,,b" gives three items, the middle one empty, and "c," adds only
// "c", since a comma at the end opens no further item.
TEST_F(Options, ListsCountersAndNumbers) {
  command_line cl(
      {"-c", "a,,b", "--codecs=c,", "-p", "1, 2,0x10", "-vv", "--verbose", "-n", "010"});
  ASSERT_EQ(cl.parse(), 0);
  const auto items = app_getopt_items("codecs");
  EXPECT_EQ(std::vector<std::string>(items.begin(), items.end()),
            (std::vector<std::string>{"a", "", "b", "c"}));
  // Indexes start at 0, so with four items index 4 is the first that gives nothing.
  EXPECT_EQ(app_getopt("codecs", getopt_index, 2), "b");
  EXPECT_EQ(app_getopt("codecs", getopt_index, 4), std::nullopt);
  // The untyped pointer must be cast to fit the option's type: a text list is an array closed by a
  // null pointer, an integer list an int array that starts with its count, here 3, 1, 2, 16.
  auto texts = static_cast<const char* const*>(app_getoptv("codecs"));
  EXPECT_STREQ(texts[3], "c");
  EXPECT_EQ(texts[4], nullptr);
  const auto ports = app_getopt_ints("ports");
  EXPECT_EQ(std::vector<int>(ports.begin(), ports.end()), (std::vector<int>{1, 2, 16}));
  EXPECT_EQ(static_cast<const int*>(app_getoptv("ports"))[0], 3);
  // Two from "-vv" and one from "--verbose" make 3. A counter has only this number and no text.
  EXPECT_EQ(app_getopt_int("verbose"), 3);
  EXPECT_EQ(app_getopt("verbose"), std::nullopt);
  // A leading 0 means octal, so "010" is 8.
  EXPECT_EQ(app_getopt_int("channels"), 8);
  EXPECT_EQ(app_getopt("channels", getopt_index, 1), std::nullopt);
}

// The parser overwrites a secret in argv with as many x as it had characters, and after "=" only
// the value. The option still reads "zz" afterwards, so the stored value cannot be the blanked
// word. The last of the three passwords wins.
TEST_F(Options, SecretIsBlankedInArgv) {
  command_line cl({"--password", "hunter2", "-P", "abc", "--password=zz"});
  ASSERT_EQ(cl.parse(), 0);
  EXPECT_EQ(app_getopt("password"), "zz");
  EXPECT_STREQ(cl.argv[2], "xxxxxxx");
  EXPECT_STREQ(cl.argv[4], "xxx");
  EXPECT_STREQ(cl.argv[5], "--password=xx");
}

TEST_F(Options, IsSet) {
  const struct {
    const char* text;
    int set;
  } cases[] = {{"TRUE", 1}, {"1", 1}, {"0x10", 1}, {"", 0}, {"0", 0}, {"yes", 0}};
  for (const auto& c : cases) {
    app_clear_options();
    command_line cl({std::string("--config=") + c.text});
    ASSERT_EQ(cl.parse(), 0);
    EXPECT_EQ(app_opt_isset("config"), c.set) << c.text;
  }
  app_clear_options();
  command_line sw({"-x"});
  sw.parse();
  // A switch that was given holds the empty text, which does not count as set here; app_getopt
  // tells whether it was given.
  EXPECT_EQ(app_opt_isset("x-switch"), 0);
  EXPECT_EQ(app_opt_isset("channels"), 0);
}

TEST_F(Options, ConfigFileFillsOnlyWhatIsUnset) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("options_test." + std::to_string(::getpid()) + ".conf");
  std::ofstream(path) << "   channels = 4  \n# verbose\nchanels=3\nx-switch\ncodecs = a,b\n"
                      << std::string(1100, 'c') << "\npassword=" << std::string(2000, 'p') << "\n";
  command_line cl({"--codecs", "z", "--config", path.string()});
  // Parsing comes first, because the reader finds this file through the stored config option, and
  // because options already set must win over the file.
  ASSERT_EQ(cl.parse(), 0);
  testing::internal::CaptureStderr();
  app_read_config_files(table, "options_test_no_such_program");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "invalid line 3\ninvalid line 6\n");
  EXPECT_EQ(app_getopt("channels"), "4");
  EXPECT_EQ(app_getopt("x-switch"), "");
  EXPECT_EQ(app_getopt_items("codecs").size(), 1u);  // the command line won
  EXPECT_EQ(app_getopt("verbose"), std::nullopt);
  // A line is cut to 1023 characters, and "password=" takes 9 of them, which leaves 1014.
  EXPECT_EQ(app_getopt("password")->size(), 1023u - 9);
  std::filesystem::remove(path);
}

// In a file or the store a number that is none is named, and the option stays unset, so that the
// program's default holds. A text option read as a number is named once, when first read.
TEST_F(Options, NumbersThatAreNoneAreNamedOutsideTheCommandLine) {
  platform::testing::temp_root root;
  const auto path = root.path() / "numbers.conf";
  std::ofstream(path) << "channels = four\nports = 1,,2\nport = 10x80\n";
  // The space after the 8 is enough to make it no number.
  ASSERT_EQ(platform::setsyscfg("OPTIONS_TEST_CHANNELS", "8 "), 0);
  testing::internal::CaptureStderr();
  app_read_config_file(table, path.string());
  app_read_config_store(table);
  // The option is of text type, so reading the file accepts "10x80"; the check comes with this
  // call. The second call must stay silent.
  EXPECT_EQ(app_getopt_int("port"), std::nullopt);
  EXPECT_EQ(app_getopt_int("port"), std::nullopt);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            path.string() + ":1: channels \"four\" is not a number: using 2\n" + path.string() +
                ":2: ports \"1,,2\" is not a list of numbers: the default is used\n"
                "OPTIONS_TEST_CHANNELS \"8 \" is not a number: using 2\n"
                "port \"10x80\" is not a number: using 1080\n");
  EXPECT_EQ(app_getopt("channels"), std::nullopt);
  EXPECT_EQ(app_getopt("ports"), std::nullopt);

  app_clear_options();
  command_line good({"--port", "0x438"});
  ASSERT_EQ(good.parse(), 0);
  // 0x438 is 1080. It equals the table's default, but an unset option gives nothing here, so the
  // number must come from the text.
  EXPECT_EQ(app_getopt_int("port"), 1080);
}

// A server address of an option takes its port after the colon; one that is no port is named,
// once, and the default port is used.
TEST_F(Options, ThePortOfAnAddressOption) {
  // An address without a colon takes the default port silently. 99999 is above the range and the
  // text after the last colon is empty, so both are named, the repeated address only once.
  testing::internal::CaptureStderr();
  EXPECT_EQ(app_address_port("stun-server", "10.0.0.1", 3478), 3478);
  EXPECT_EQ(app_address_port("stun-server", "10.0.0.1:3479", 3478), 3479);
  EXPECT_EQ(app_address_port("relay-server", "10.0.0.1:99999", 1080), 1080);
  EXPECT_EQ(app_address_port("relay-server", "10.0.0.1:99999", 1080), 1080);
  EXPECT_EQ(app_address_port("relay-server", "10.0.0.1:", 1080), 1080);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "relay-server \"10.0.0.1:99999\" is not a host and a port (1 to 65535): using port "
            "1080\n"
            "relay-server \"10.0.0.1:\" is not a host and a port (1 to 65535): using port 1080\n");
}

// The statement runs in a child process, as app_init ends the program. An exit status keeps only
// its low eight bits, so -1 would also arrive as 255.
TEST(OptionsDeath, BadCommandLineEndsTheProgram) {
  EXPECT_EXIT(
      {
        command_line cl({"--channels"});
        app_init(int(cl.argv.size()), cl.argv.data(), table, "options_test");
      },
      testing::ExitedWithCode(255), "require an argument");
}

}  // namespace
}  // namespace framework
