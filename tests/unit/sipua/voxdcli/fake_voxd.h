// A media gateway on a Unix stream socket for the agent's tests: it describes one DSP device
// with four codings, opens channels on 127.0.0.1:40000 + id, and fails a request when the
// test tells it to.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/byte_io.h"
#include "common/records.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "sipua/voxdcli.h"

namespace sipua::testing {

class fake_voxd {
 public:
  static constexpr std::uint16_t first_port = 40000;

  explicit fake_voxd(std::string path) : path_(std::move(path)) {
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    const auto address = platform::unix_address(path_);
    EXPECT_EQ(
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)), 0);
    ::listen(listener_.get(), 32);
    thread_ = std::thread([this] { serve(); });
  }
  ~fake_voxd() {
    stop_ = true;
    thread_.join();
  }
  fake_voxd(const fake_voxd&) = delete;
  fake_voxd& operator=(const fake_voxd&) = delete;

  const std::string& path() const { return path_; }

  std::atomic<bool> refuse_open{false};    // every channel open answered by a bare error
  std::atomic<bool> fail_next{false};      // the next request answered by a described error
  std::atomic<bool> oversize_next{false};  // the next answer padded past its record
  std::atomic<int> last_enable{-1};        // the mode of the last channel enable, -1 before one
  // The next answer comes this late, as from a gateway that hangs for a while.
  std::atomic<std::chrono::milliseconds> late_next{std::chrono::milliseconds{0}};

 private:
  static constexpr std::uint8_t get_info = 1, open_channel = 3, set_channel = 5, enable_channel = 7;
  static constexpr std::size_t enable_mode_at = 5;  // after the code and the channel id

  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> request) {
    std::vector<std::uint8_t> reply;
    common::byte_writer out(reply);
    const std::uint8_t code = request.empty() ? 0 : request[0];
    if (code == enable_channel && request.size() > enable_mode_at)
      last_enable = request[enable_mode_at];
    if (fail_next.exchange(false)) {
      out.u8(0);
      out.u8(0);
      out.text("invalid channel id", 18);
      return reply;
    }
    if (code == open_channel && refuse_open) {
      out.u8(0);
      return reply;
    }
    out.u8(static_cast<std::uint8_t>(code + 1));
    if (code == get_info) {
      common::media_gateway_info info{"gw", {{"audio", "dsp0", {}}}};
      for (const char* name : {"ulaw", "alaw", "g729a", "g729ab"}) {
        common::media_fmt format;
        format.name = name;
        format.payload_type = 0;
        info.devices[0].formats.push_back(format);
      }
      std::vector<std::uint8_t> record(1024);
      record.resize(static_cast<std::size_t>(common::encode_media_gateway_info(info, record)));
      out.bytes(record);
    } else if (code == open_channel || code == set_channel) {
      common::channel_info channel;
      common::decode_channel_info(request.subspan(code == open_channel ? 1 : 5), channel);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_port = htons(static_cast<std::uint16_t>(first_port + channel.id));
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      channel.local_rtp = local;
      std::vector<std::uint8_t> record(200);
      record.resize(static_cast<std::size_t>(common::encode_channel_info(channel, record)));
      if (code == set_channel) out.le32(channel.id);
      out.bytes(record);
    }
    if (oversize_next.exchange(false)) out.zeros(1000);
    return reply;
  }

  void serve() {
    std::vector<platform::unique_fd> clients;
    while (!stop_) {
      std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN)
        clients.emplace_back(::accept(listener_.get(), nullptr, nullptr));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        std::vector<std::uint8_t> request(65535);
        const int got = voxdcli_recv_packet(fds[i].fd, request);
        if (got < 0) {
          clients[i - 1].reset();
          continue;
        }
        request.resize(static_cast<std::size_t>(got));
        std::this_thread::sleep_for(late_next.exchange(std::chrono::milliseconds{0}));
        voxdcli_send_packet(fds[i].fd, answer(request));
      }
      std::erase_if(clients, [](const platform::unique_fd& c) { return !c; });
    }
  }

  std::string path_;
  platform::unique_fd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sipua::testing
