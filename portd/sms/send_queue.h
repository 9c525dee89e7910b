// The SMS that the server asks the device to send: offered ("MSG"), unlocked with the client
// password ("PASSWORD"), sent to one number after another ("SEND", each with a telephone id of
// the server's choosing) and dropped ("DONE"). A message is coded and split once; one PDU at a
// time is with the module, and every result goes back to the server.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/timer.h"

namespace portd {

struct sms_cli;

inline constexpr std::chrono::milliseconds send_life{90000};
inline constexpr std::size_t telephone_ids = 10;
inline constexpr std::size_t ucs2_body_max = 3500;

namespace send_state {
inline constexpr int offered = 0;   // password not yet given
inline constexpr int unlocked = 1;  // waiting for "SEND"
inline constexpr int queued = 2;    // behind another SMS
inline constexpr int sending = 3;   // with the module
inline constexpr int sent = 4;
inline constexpr int failed = 5;
}  // namespace send_state

// A message coded for sending: 7-bit septet values or UCS2 bytes, and its parts (0: one SMS).
struct coded_message {
  std::vector<std::uint8_t> body;
  std::size_t length = 0;  // septets, or UCS2 bytes
  int coding = 0;          // coding_7bit or coding_ucs2
  int parts = 0;
};
// nullopt for a text that is not UTF-8.
std::optional<coded_message> code_message(std::string_view text, int client_coding);
// The PDU of one part (from 1), or of the single SMS when parts is 0; nullopt for a bad number.
std::optional<std::vector<std::uint8_t>> build_part(const coded_message& message,
                                                    std::string_view number, int part);

// The body of the module maker's text-mode send: Ctrl-Z and ESC, which would end or cancel the
// text, become FF FF FA and FF FF FB; at most text_mode_max bytes.
inline constexpr std::size_t text_mode_max = 1024;
std::vector<std::uint8_t> text_mode_body(std::string_view text);

struct sms_send {
  std::unique_ptr<framework::timer> life;
  int id = 0;
  coded_message message;
  int part = 0;  // the part last handed to the module, 0 when none is under way
  sockaddr_in server{};
  int state = send_state::offered;
  std::string number;
  // The telephone ids used for this message; an unused entry matches nothing.
  std::array<std::optional<int>, telephone_ids> telephone{};
  std::size_t current = 0;
  sms_cli* client = nullptr;
};

class sms_send_queue {
 public:
  explicit sms_send_queue(sms_cli& client) : client_(client) {}

  // Each returns the reply ("" for none) to the datagram's source.
  std::string msg(std::string_view datagram);
  std::string password(std::string_view datagram);
  std::string send(std::string_view datagram, const sockaddr_in& from);
  std::string done(std::string_view datagram);

  // The module's result for the PDU of (send id, telephone id): 1 when another PDU went to the
  // module, else 0.
  int do_send_finish(int send_id, int telephone_id, int status);

  std::size_t size() const { return records_.size(); }
  bool sending() const { return sending_; }
  const sms_send* find(int id) const;

 private:
  sms_send* find_record(int id);
  void remove_send(sms_send& record);
  static void send_expiry(void* record);
  void restart_life(sms_send& record);
  // Builds and hands over the record's next part; false when it could not go out.
  bool start_part(sms_send& record);
  int do_pdu_send(sms_send& record, const std::vector<std::uint8_t>& pdu);

  sms_cli& client_;
  std::list<sms_send> records_;  // oldest first
  bool sending_ = false;
};

}  // namespace portd
