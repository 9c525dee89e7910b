// One line of a one-group phone whose port link goes to a socket that the test reads, so a
// test sees exactly the datagrams the port controller would get.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>
#include <vector>

#include "../../platform/temp_root.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "sipua/app.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/settings.h"

namespace sipua::testing {

class line_test : public ::testing::Test {
 protected:
  line_test() {
    saved_ = config();
    config().debug = false;
    auto& g = application_->phone.groups.push_back(std::make_unique<group>(application_->phone));
    the_line = &g.lines.push_back(std::make_unique<line>(g));
    the_line->ui_peer_path = (root_.path() / "tmp/.zelui0").string();
    the_line->ui_local_path = (root_.path() / "tmp/.zelui_cli0").string();
    port_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0));
    const auto address = platform::unix_address(the_line->ui_peer_path);
    EXPECT_EQ(::bind(port_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)),
              0);
  }
  ~line_test() override {
    select_line_tables(0);
    config() = saved_;
  }

  void connect() { ASSERT_EQ(the_line->connect_ui(application_->sockets), 0); }

  // Everything sent so far, one text per datagram, as sent (zero byte included).
  std::vector<std::string> received() {
    // The port link sends one queued text per loop turn.
    for (int turn = 0; turn < 64; ++turn) application_->sockets.run(0);
    std::vector<std::string> texts;
    char buffer[1024];
    for (ssize_t got; (got = ::recv(port_.get(), buffer, sizeof(buffer), 0)) >= 0;)
      texts.emplace_back(buffer, static_cast<std::size_t>(got));
    return texts;
  }
  // The texts without their terminating zero.
  std::vector<std::string> texts() {
    std::vector<std::string> plain;
    for (std::string t : received()) {
      if (!t.empty() && t.back() == '\0') t.pop_back();
      plain.push_back(t);
    }
    return plain;
  }

  platform::testing::temp_root root_;
  settings saved_;
  std::unique_ptr<app> application_ = std::make_unique<app>();
  line* the_line = nullptr;
  platform::unique_fd port_;
};

}  // namespace sipua::testing
