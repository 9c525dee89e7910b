// The application: the phone, the timer list, the socket registry, the resolver and the shared
// message buffer; start-up and the main loop.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <netinet/in.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sipua/phone.h"
#include "sipua/resolv.h"
#include "sipua/runtime/ksock.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/settings.h"

namespace sipua {

inline constexpr std::size_t shared_buffer_size = 65535;
inline constexpr int exit_fatal = 255;

class app {
 public:
  app() : phone(*this), resolver(*this) {}
  int init(const option_record& record);  // app_init
  // app_run: serves until SIGTERM or SIGINT asks it to stop.
  void run();

  sipua::phone phone;
  ktimer timers;
  ksock_registry sockets;
  sipua::resolver resolver;
  std::string last_source;  // "a.b.c.d:port" of the last SIP datagram
  // Scratch for builders and receivers; nothing keeps data in it across a call. A receiver
  // leaves one byte for a terminating zero. The program's one app is static, so the buffer
  // starts as zeros without a write, which would make all 64 KiB resident; a datagram touches
  // only the pages that it fills.
  std::array<char, shared_buffer_size> buffer;
};

// The program's entry point: settings, command line, start-up, loop.
[[noreturn]] int sipua_main(int argc, char** argv);
// Blocks for ever without serving.
[[noreturn]] void loop();
void osip_transaction_loop(osip_t& stack);
void p2p_send_dumy_login_state(app& a);
// Takes the next "host[:port]" of a comma-separated relay list (the cursor moves past it and is
// emptied after the last) into the address: 1, 0 when the list is used up, -1 when the host does
// not resolve. A port in the entry replaces the one preset in the address.
int get_next_relay_server_addr(std::optional<std::string_view>& cursor, sockaddr_in& address);

struct relay_client;
enum class relay_setup_result { bound, no_socket, none_bound };
// Binds through the first listed relay server that accepts us, into bound. A relay socket that
// cannot be made stops the set-up (no_socket). Tests shorten each exchange's time-out.
relay_setup_result relay_setup(const option_record& record, std::unique_ptr<relay_client>& bound,
                               std::optional<int> exchange_timeout_s = std::nullopt);

}  // namespace sipua
