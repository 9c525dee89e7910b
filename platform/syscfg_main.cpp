// syscfg: the operator's tool for the configuration store.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/store.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr std::string_view usage =
    "usage: syscfg get KEY | set KEY VALUE | unset KEY | list | save\n";
constexpr std::string_view mask = "********";

// Parts of a key name that mark its value as a secret.
constexpr std::array secret_words = {"PASSWORD", "PASSWD", "PWD", "SECRET", "PIN", "KEY", "TOKEN"};

bool is_secret(std::string_view key) {
  std::string upper(key);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const std::string_view word : secret_words) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

void put(std::string_view text, std::FILE* to) { std::fwrite(text.data(), 1, text.size(), to); }

int fail(std::string_view what) {
  const std::string line = "syscfg: " + std::string(what) + ": " + std::strerror(errno) + "\n";
  put(line, stderr);
  return exit_failed;
}

int bad_usage() {
  put(usage, stderr);
  return exit_usage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return bad_usage();
  const std::string_view command = argv[1];
  const int operands = argc - 2;

  if (command == "get" && operands == 1) {
    const auto value = platform::getsyscfg(argv[2]);
    if (!value) return exit_failed;
    put(*value + "\n", stdout);
    return exit_ok;
  }
  if (command == "set" && operands == 2) {
    const std::string key = argv[2];
    const std::string value = argv[3];
    // Others may read our command line; a secret is gone from it once copied.
    if (is_secret(key)) std::memset(argv[3], ' ', std::strlen(argv[3]));
    if (platform::setsyscfg(key, value) < 0) return fail("set " + key);
    return exit_ok;
  }
  if (command == "unset" && operands == 1) {
    if (platform::unsetsyscfg(argv[2]) < 0) return fail(std::string("unset ") + argv[2]);
    return exit_ok;
  }
  if (command == "list" && operands == 0) {
    for (const auto& [key, value] : platform::syscfg_list()) {
      put(key + "=" + std::string(is_secret(key) ? mask : value) + "\n", stdout);
    }
    return exit_ok;
  }
  if (command == "save" && operands == 0) {
    if (platform::syscfg_save() < 0) return fail("save");
    return exit_ok;
  }
  return bad_usage();
}
