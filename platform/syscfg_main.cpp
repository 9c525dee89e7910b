// syscfg: the operator's tool for the configuration store.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/store.h"
#include "platform/store_format.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr std::string_view usage =
    "usage: syscfg get KEY | set KEY VALUE | unset KEY | list | save\n";
constexpr std::string_view mask = "********";

void put(std::string_view text, std::FILE* to) { std::fwrite(text.data(), 1, text.size(), to); }

// A store whose folders were never made fails with ENOENT alone; the operator is told which
// folder to make.
int fail(std::string_view what, platform::store_write needs) {
  const int error = errno;
  const auto missing = error == ENOENT ? platform::missing_store_folder(needs) : std::nullopt;
  const std::string why = missing ? "the folder " + *missing + " is missing" : std::strerror(error);
  put("syscfg: " + std::string(what) + ": " + why + "\n", stderr);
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
    if (platform::is_secret_key(key)) std::memset(argv[3], ' ', std::strlen(argv[3]));
    if (platform::setsyscfg(key, value) < 0) return fail("set " + key, platform::store_write::live);
    return exit_ok;
  }
  if (command == "unset" && operands == 1) {
    if (platform::unsetsyscfg(argv[2]) < 0)
      return fail(std::string("unset ") + argv[2], platform::store_write::live);
    return exit_ok;
  }
  if (command == "list" && operands == 0) {
    // Written as the store's file writes them, so a value with a line end stays on its line.
    platform::settings shown;
    for (const auto& [key, value] : platform::syscfg_list())
      shown.emplace(key, platform::is_secret_key(key) ? mask : value);
    put(platform::format_settings(shown), stdout);
    return exit_ok;
  }
  if (command == "save" && operands == 0) {
    if (platform::syscfg_save() < 0) return fail("save", platform::store_write::saved);
    return exit_ok;
  }
  return bad_usage();
}
