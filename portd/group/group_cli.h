// Group call forwarding, the member's side: a GSM gateway finds its group server (configured or
// by broadcast), tells it every few seconds its SIM number and whether its line is busy, and
// while the line is busy has the GSM network forward the line's calls to the server's number.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/timer.h"
#include "portd/group/uimsg.h"

namespace portd {

inline constexpr std::uint16_t group_server_port = 45001;
inline constexpr std::uint16_t group_partner_port = 45008;
inline constexpr std::uint16_t group_client_port_base = 55000;  // + the line id
inline constexpr std::chrono::milliseconds discovery_interval{6000};
inline constexpr std::chrono::milliseconds keepalive_unanswered{2000};
inline constexpr std::chrono::milliseconds keepalive_answered{30000};
inline constexpr std::size_t group_number_max = 31;

// Modes of call_forward, as the forwarding command takes them.
inline constexpr int forward_register = 3;
inline constexpr int forward_erase = 4;

// What the group roles need of a GSM line. The GSM port implements it; tests use stand-ins.
class group_line {
 public:
  virtual ~group_line() = default;
  virtual int line_id() const = 0;
  // 0 free, 1 a call is up, 2 a GSM call is being forwarded to the fixed VoIP number.
  virtual int use_state() const = 0;
  // Whether the GSM module can take commands yet.
  virtual bool module_ready() const = 0;
  // The forwarding reason of the store ("GSM_FW_MODE").
  virtual int forward_reason() const = 0;
  // Registers (forward_register) or erases (forward_erase) forwarding to the number.
  virtual void set_call_forward(int reason, int mode, std::string_view number) = 0;
};

// A group number as it may go into a forwarding command: digits, with a leading '+'.
bool is_group_number(std::string_view number);

// Registers or erases forwarding of the line to the number, with the store's reason.
void call_forward(group_line& line, std::string_view number, int mode);

// A UDP socket with SO_REUSEADDR bound to the any-address and the port: the socket or -1.
int socket_init(std::uint16_t port);

struct group_cli {
  uimsg_conn conn;
  group_line* owner = nullptr;
  std::string number;
  std::optional<std::string> server_number;
  bool forwarded = false;
  std::optional<sockaddr_in> server;
  std::unique_ptr<framework::timer> discovery_timer;
  std::unique_ptr<framework::timer> keepalive_timer;
  framework::sock_watch watch;
  ~group_cli();
};

// The client of a GSM line whose "L%d_GROUP_MODE" is "CLI", or null.
std::unique_ptr<group_cli> cli_create(group_line& line);
// Sends a "KeepAlive" now (the GSM port calls it at every hook change): 0, or -1 when there is
// no client or the module is not ready.
int keepAlive(group_cli* client);
void cli_set_group_svr(group_cli& client, std::string_view address);
void cli_handle_msg(group_cli& client, const uimsg& message);

}  // namespace portd
