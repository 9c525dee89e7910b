// The telephone port on a recorded DSP, with its real link to a socket that plays sipua, and a
// clock that the tests move by hand.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "portd/core/link.h"
#include "portd/fxs/fxs_channel.h"
#include "portd/fxs/fxs_states.h"
#include "portd/fxs/fxs_texts.h"
#include "tests/unit/portd/dsp/dsp_fixture.h"

namespace portd::testing {

class FxsTest : public DspTest {
 protected:
  void SetUp() override {
    DspTest::SetUp();
    coordinator_init();
    const auto address = platform::unix_address(platform::system_path(peer_path(fxs_hw)));
    ASSERT_TRUE(address);
    sipua.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    ASSERT_EQ(::bind(sipua.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)),
              0);
    channel = std::make_unique<fxs_channel>();
    channel->hw = fxs_hw;
    channel->dsp_audio.register_audio(fxs_hw);
    register_channel(0, fxs_type, *channel);
    set_fxs_params(*channel);
    ASSERT_NE(fxs_callback_create(*channel, link_path(fxs_hw)), nullptr);
    channel->hook_down_handler = fxs_channel_hook_down;
    channel->login = true;
    fxs_load_idle_state(*channel);
    requests.clear();
  }
  void TearDown() override {
    channel.reset();
    DspTest::TearDown();
  }

  // The texts the port sent since the last call.
  std::vector<std::string> sent() {
    std::vector<std::string> texts;
    char buffer[256];
    for (ssize_t n; (n = ::recv(sipua.get(), buffer, sizeof buffer, 0)) > 0;)
      texts.emplace_back(buffer, static_cast<std::size_t>(n) - 1);  // less the newline
    return texts;
  }

  // The handset as the DSP reports it, held long enough to count.
  void lift() {
    channel_processHook(*channel, platform::dsp_event::off_hook);
    advance(hook_debounce);
  }
  void hang_up() {
    channel_processHook(*channel, platform::dsp_event::on_hook);
    advance(hook_debounce);
  }
  void keys(std::string_view typed) {
    for (const char key : typed)
      channel_processKey(*channel, key == '*' ? 10 : key == '#' ? 11 : key - '0');
  }
  void text(std::string_view line) { fxs_process_zel_info(*channel, line); }

  bool in(portd_state_table table) const { return channel->state.data() == table.data(); }

  platform::unique_fd sipua;
  std::unique_ptr<fxs_channel> channel;
};

}  // namespace portd::testing
