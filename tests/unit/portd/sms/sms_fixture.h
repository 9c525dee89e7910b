// A GSM line that records what the SMS side asks of it, and a stand-in SMS server on loopback.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "portd/gsm/at_engine.h"
#include "portd/sms/gsm_port.h"
#include "portd/sms/pdu.h"
#include "tests/unit/portd/core/core_fixture.h"

namespace portd::testing {

struct busy_channel : portd_channel {
  bool in_use = false;
  bool busy() const override { return in_use; }
};

class fake_gsm_port : public sms_gsm_port {
 public:
  struct submitted {
    bytes pdu;
    std::function<void(int)> done;
  };
  portd_channel& channel() override { return line; }
  int send_pdu(std::span<const std::uint8_t> pdu, std::function<void(int)> done) override {
    pdus.push_back({bytes(pdu.begin(), pdu.end()), std::move(done)});
    return 0;
  }
  int send_ussd(std::string_view request) override {
    ussd.emplace_back(request);
    return 0;
  }
  int end_ussd() override {
    ++ussd_ends;
    return 0;
  }
  int set_call_wait(int mode) override {
    services.push_back("CW " + std::to_string(mode));
    return 0;
  }
  int set_call_forward(int reason, int mode, std::string_view number, int seconds) override {
    // Refused where the module's own command builder refuses.
    if (!at::call_forward(reason, mode, number, seconds)) return -1;
    services.push_back("CF " + std::to_string(reason) + " " + std::to_string(mode) + " " +
                       std::string(number) + " " + std::to_string(seconds));
    return 0;
  }
  void drop_call() override { ++drops; }
  void reboot_module() override {
    ++module_reboots;
    if (on_reboot) on_reboot();
  }
  void reboot_device() override {
    ++device_reboots;
    if (on_reboot) on_reboot();
  }
  int send_text(std::string_view text) override {
    texts.emplace_back(text);
    return 0;
  }
  void wait_answer() override { ++waits; }
  void speak_address(std::string_view interface, const char* language) override {
    spoken.push_back(std::string(interface) + " " + language);
  }

  // Completes the oldest PDU still with the module.
  void complete(int status) {
    ASSERT_LT(completed, pdus.size());
    auto done = pdus[completed++].done;
    done(status);
  }

  busy_channel line;
  std::vector<submitted> pdus;
  std::size_t completed = 0;
  std::vector<std::string> ussd, services, texts, spoken;
  int ussd_ends = 0, drops = 0, module_reboots = 0, device_reboots = 0, waits = 0;
  std::function<void()> on_reboot;  // runs as the module or the device goes down
};

// A UDP socket on a loopback address that plays the SMS server.
class udp_peer {
 public:
  explicit udp_peer(const char* ip = "127.0.0.1") {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::uint16_t port() const { return port_; }

  void send(std::uint16_t to_port, std::string_view text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(to_port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(fd_.get(), text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram, or nullopt when none is waiting.
  std::optional<std::string> next() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
  }
  std::vector<std::string> drain() {
    std::vector<std::string> all;
    while (auto d = next()) all.push_back(*d);
    return all;
  }

 private:
  platform::unique_fd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace portd::testing
