// The GSM port with its module on a recorded DSP: the lines written to the serial line are kept,
// the module's answers are fed to the parser by hand, sipua is a socket, and the clock moves
// only when a test moves it.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "portd/core/link.h"
#include "portd/gsm/fxo_channel.h"
#include "portd/gsm/fxo_states.h"
#include "portd/gsm/module.h"
#include "portd/gsm/replies.h"
#include "tests/unit/portd/dsp/dsp_fixture.h"

namespace portd::testing {

inline std::vector<std::string> written;
inline void record_write(std::string_view bytes) { written.emplace_back(bytes); }

class GsmTest : public DspTest {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    coordinator_init();
    written.clear();
    set_tty_writer(record_write);
    gsm_default_set = false;
    const auto address = platform::unix_address(platform::system_path(peer_path(fxo_hw)));
    ASSERT_TRUE(address);
    sipua.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    ASSERT_EQ(::bind(sipua.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)),
              0);
  }
  void TearDown() override {
    channel.reset();
    for (auto* t :
         {&gsm_state_timer, &bps_timer, &clir_timer, &df_settings_check_timer, &tty_timer})
      t->reset();
    set_tty_writer(nullptr);
    DspTest::TearDown();
  }

  // The port as start-up makes it (its module answers nothing yet).
  void make_port() {
    channel = std::make_unique<fxo_channel>();
    ASSERT_EQ(fxo_setup(*channel, 0, fxo_hw), 0);
    channel->login = true;
    sent();
    written.clear();
  }
  // The module powered up, its model known and the network registered.
  void registered_port() {
    make_port();
    reply("+CGMM: MTK2");
    reply("+CREG: 0,1");
    release_wait_msg(*channel->gsm);
    channel->gsm->queue.clear();
    // The periodic queries and the one-time settings stay out of the queue the tests watch.
    gsm_default_set = true;
    framework::stop_timer(*channel->gsm->info_timer);
    framework::stop_timer(*bps_timer);
    // The send timer counts from here.
    gsm_send_cmd(channel->gsm.get());
    sent();
    written.clear();
  }

  void reply(std::string_view line) { parse_tty_info(*channel, std::string(line) + "\r"); }

  // The texts sent to sipua since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> texts;
    char buffer[512];
    for (ssize_t n; (n = ::recv(sipua.get(), buffer, sizeof buffer, 0)) > 0;)
      texts.emplace_back(buffer, static_cast<std::size_t>(n) - 1);
    return texts;
  }
  // The command lines written since the last call, without their terminators.
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (std::string line : written) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == 0x1a))
        line.pop_back();
      out.push_back(line);
    }
    written.clear();
    return out;
  }
  static bool has(const std::vector<std::string>& list, std::string_view item) {
    for (const auto& x : list)
      if (x == item) return true;
    return false;
  }
  void text(std::string_view line) { gsm_process_zel_info(*channel, line); }
  bool in(portd_state_table table) const { return channel->state.data() == table.data(); }

  platform::unique_fd sipua;
  std::unique_ptr<fxo_channel> channel;
};

}  // namespace portd::testing
