// A fresh GATEWAY_ROOT for one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/paths.h"

namespace platform::testing {

class temp_root {
 public:
  temp_root() {
    // mkdtemp fills in the six X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "gwroot.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(path_ / "etc");
    std::filesystem::create_directories(path_ / "tmp");
    ::setenv("GATEWAY_ROOT", path_.c_str(), 1);
    // The reload follows setenv, or it would still see the old value.
    reload_gateway_root();
  }
  ~temp_root() {
    ::unsetenv("GATEWAY_ROOT");
    reload_gateway_root();
    // With an error_code remove_all reports failure instead of throwing, which would end the
    // program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  temp_root(const temp_root&) = delete;
  temp_root& operator=(const temp_root&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace platform::testing
