// A recorder in place of the DSP driver, a private root for settings and voice files, and a
// clock that the tests move by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "framework/timer.h"
#include "platform/dsp_requests.h"
#include "platform/store.h"
#include "portd/dsp/dsp_audio.h"
#include "tests/unit/platform/temp_root.h"

namespace portd::testing {

struct request {
  std::uint32_t code;
  std::vector<std::uint8_t> arg;  // empty for a null argument
  std::uint32_t word() const {
    std::uint32_t w = 0;
    if (!arg.empty()) std::memcpy(&w, arg.data(), std::min(arg.size(), sizeof(w)));
    return w;
  }
};

inline std::vector<request> requests;
inline bool fail_requests = false;

inline int record_ioctl(int, std::uint32_t code, void* arg) {
  const auto info = platform::find_request(code);
  request r{code, {}};
  if (arg != nullptr && info) {
    const auto* bytes = static_cast<const std::uint8_t*>(arg);
    r.arg.assign(bytes, bytes + info->size);
  }
  requests.push_back(r);
  if (fail_requests) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Words of the requests with this code, in order.
inline std::vector<std::uint32_t> words_of(std::uint32_t code) {
  std::vector<std::uint32_t> out;
  for (const auto& r : requests)
    if (r.code == code) out.push_back(r.word());
  return out;
}

inline std::chrono::steady_clock::time_point fake_steady{};
inline std::chrono::system_clock::time_point fake_wall{};
inline std::chrono::steady_clock::time_point read_steady() { return fake_steady; }
inline std::chrono::system_clock::time_point read_wall() { return fake_wall; }

class DspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    requests.clear();
    fail_requests = false;
    set_dsp_ioctl(record_ioctl);
    fake_steady = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
    fake_wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    framework::set_timer_clocks(read_steady, read_wall);
    slic = 1;
  }
  void TearDown() override {
    framework::set_timer_clocks(nullptr, nullptr);
    set_dsp_ioctl(nullptr);
  }
  // Moves the clock in small steps, firing what falls due.
  static void advance(std::chrono::milliseconds time) {
    for (auto step = std::chrono::milliseconds(0); step < time;
         step += std::chrono::milliseconds(10)) {
      fake_steady += std::chrono::milliseconds(10);
      fake_wall += std::chrono::milliseconds(10);
      framework::timer_check_timeout();
    }
  }
  static void set(const char* key, const char* value) { platform::setsyscfg(key, value); }
  void write_file(const std::string& fixed, const std::vector<std::uint8_t>& bytes) {
    const auto path = root.path().string() + fixed;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
  }

  platform::testing::temp_root root;
};

}  // namespace portd::testing
