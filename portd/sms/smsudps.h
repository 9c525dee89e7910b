// The client of the remote SMS server: text datagrams over UDP that register the device, report
// received SMS, line states and call records until the server acknowledges them, and carry the
// server's commands (send an SMS, USSD, call waiting and forwarding, the line's number and SIM
// talk time, drop the call, restart the module or the device). Only datagrams from the server's
// address are served.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/timer.h"
#include "platform/unique_fd.h"
#include "portd/sms/gsm_port.h"
#include "portd/sms/send_queue.h"

namespace portd {

inline constexpr std::uint16_t sms_cli_port = 9991;
inline constexpr int send_limit = 50;
inline constexpr std::chrono::milliseconds register_interval{30000};
inline constexpr std::chrono::milliseconds report_interval{5000};
inline constexpr std::chrono::milliseconds ussd_timeout{300000};
inline constexpr int report_sends = 2;
inline constexpr int default_retries = 3;
inline constexpr std::chrono::seconds default_retry_interval{3};
inline constexpr std::size_t receive_max = 3499;
inline constexpr std::size_t receive_report_max = 1023;
inline constexpr std::size_t report_max = 255;
inline constexpr std::size_t ussd_answer_max = 1499;
inline constexpr std::size_t field_max = 64;

struct sms_cli;

// A device report awaiting the server's acknowledgement.
struct sms_report {
  int id = 0;
  std::string text;
  int sends_left = 0;
  std::unique_ptr<framework::timer> resend;
  sms_cli* client = nullptr;
};

// The state that "USSD", "USSDEXIT", "CW" and "CF" share.
struct ussd_session {
  int forward_query_mark = 0;
  int last_id = 0;  // ids must grow
  bool busy = false;
  std::unique_ptr<framework::timer> timer;
  std::string answer;
  bool report_pending = false;  // a "CW" or "CF" waits for the module's result
  sockaddr_in requester{};
};

struct sms_cli {
  // Binds the UDP socket at local_port and resolves the server; nullptr when either fails.
  static std::unique_ptr<sms_cli> create(sms_gsm_port& port, std::uint16_t local_port,
                                         std::string_view server, std::uint16_t server_port,
                                         std::string id, std::string password, int coding);
  ~sms_cli();
  sms_cli(const sms_cli&) = delete;
  sms_cli& operator=(const sms_cli&) = delete;

  // Reports, each sent at once and again until acknowledged.
  void new_recv(std::string_view sender, std::string_view text);
  void emit_gsm_state(std::string_view state);
  void emit_gsm_record(int direction, std::string_view number);
  void emit_gsm_remain_time(int minutes);
  // The module's answer to a USSD request: "+CUSD:", "OK" or the failure text.
  void report_ussd(std::string_view line);
  int ussd_exit();
  // Results of call waiting and forwarding go to whoever asked, while one is awaited.
  void report_call_service(std::string_view text);

  // Reads and serves one datagram (the socket's read callback).
  void receive();
  void sms_cli_register();
  // The server's acknowledgement ends a report.
  void remove_recv(int report_id);
  // Sends a text to an address from the client's socket; a failure is logged as "<failure>:"
  // and the system's reason.
  void send_to(const sockaddr_in& to, std::string_view text,
               std::string_view failure = "sendto") const;
  bool password_ok(std::string_view word) const { return word == password; }
  // A text as it may be logged: the password fields of reports masked, and, for a received
  // command, its password word.
  std::string masked(std::string_view text, bool command = true) const;

  sms_gsm_port* port = nullptr;
  platform::unique_fd fd;
  std::string password;
  std::string id;
  std::unique_ptr<framework::timer> register_timer;
  int request_counter = 1;
  int coding = 4;
  sockaddr_in server{};
  int report_counter = 0;  // every report takes the next lower value as its id
  int max_retries = default_retries;
  std::chrono::seconds retry_interval = default_retry_interval;
  ussd_session ussd;
  std::list<sms_report> reports;  // newest first
  sms_send_queue sends;
  framework::sock_watch watch;

 private:
  sms_cli() : sends(*this) {}
  // The registration, now and every 30 s, the USSD timer and the socket's reading.
  void start();
  void remote_sendto(std::string text, int sends_left, std::chrono::milliseconds interval);
  static void recv_send(void* report);
  static void ussdtimeout(void* client);
  void dispatch(std::string_view text, const sockaddr_in& from);
};

// Starts the client when "SMS_SENDER" is "1" and the server, port, id and password are set;
// nullptr otherwise.
std::unique_ptr<sms_cli> sms_init(sms_gsm_port& port, std::uint16_t local_port = sms_cli_port);

// "SMS_MSG_IGNATURE": 1 when the text may be reported, else 0.
int check_ignature(std::string_view text);

// The address read-out codes "*00", "*01" and "*02": 2 when the number was one, else 0.
int handle_star_cmd(sms_gsm_port& port, std::string_view number);

}  // namespace portd
