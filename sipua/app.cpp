#include "sipua/app.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/paths.h"
#include "sipua/line/line.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/relay.h"
#include "sipua/runtime/log.h"
#include "sipua/transport.h"
#include "sipua/transport_crypt.h"

namespace sipua {

namespace {

// Start-up waits about two minutes for a reachable server, then gives up for good.
constexpr int max_address_failures = 61;
constexpr std::chrono::seconds address_retry_delay{2};
// The stack reports a year when it has nothing to do; the loop looks round at least this often.
constexpr int max_poll_wait_ms = 60000;
// A relay server that refuses us is asked again this many times in all, then the next one.
constexpr int relay_attempts_per_server = 5;

// Set by SIGTERM and SIGINT: the loop ends its turn and the program exits through its
// destructors, so every socket, transaction and timer is released in order.
volatile std::sig_atomic_t stop_requested = 0;
// Until the loop serves, nothing needs an orderly release, and start-up may wait for seconds
// at a time (name lookups, the retries for a server): a stop request then ends it at once.
volatile std::sig_atomic_t serving = 0;

extern "C" void request_stop(int) {
  if (serving == 0) ::_exit(EXIT_SUCCESS);
  stop_requested = 1;
}

void catch_stop_signals() {
  struct sigaction stop {};
  stop.sa_handler = request_stop;
  sigemptyset(&stop.sa_mask);
  // No SA_RESTART: the loop's poll must return to notice the request.
  for (const int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &stop, nullptr);
}

void log_summary(const app& a) {
  const phone& p = a.phone;
  SIPUA_DEBUG("server: %s, domain: %s, proxy: %s, stun: %s", p.server.c_str(), p.domain.c_str(),
              p.proxy.c_str(), p.stun_server.c_str());
  SIPUA_DEBUG("contact address: %s, local port: %d", p.contact_address.c_str(), p.local_port);
  const group* g = p.groups.first();
  if (g == nullptr) return;
  if (const line* l = g->lines.first())
    SIPUA_DEBUG("ui: %s, voxd: %s", l->ui_peer_path.c_str(), l->voxd_address.c_str());
  if (const alias* account = g->accounts.first())
    if (const contact* number = account->contacts.first())
      // The password stays out of the log.
      SIPUA_DEBUG("dial digits: %s, login: %s, name: %s", number->dial_digits.c_str(),
                  number->login.c_str(), number->display_name.c_str());
}

// The agent keeps the first relay server that binds for its whole life.
std::unique_ptr<relay_client> g_relay;

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The relay's side of our association is the address the world sees: it goes into Contact.
void relay_take_address(phone& p) {
  sockaddr_in side{};
  if (p.relay == nullptr || relay_getsockname(*p.relay, side, sizeof side) != 0) return;
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &side.sin_addr, dotted, sizeof dotted);
  p.local_port = ntohs(side.sin_port);
  p.contact_address = std::string(dotted) + ":" + std::to_string(p.local_port);
  p.local_address = side;
}

void relay_configure(relay_client& client, const sockaddr_in& server, const option_record& record) {
  relay_setopt(client, relay_opt_server, server);
  relay_setopt(client, relay_opt_user, view_of(record.relay_user));
  relay_setopt(client, relay_opt_password, view_of(record.relay_passwd));
  relay_setopt(client, relay_opt_encrypt, record.relay_encrypt ? 1 : 0);
  relay_setopt(client, relay_opt_udp_ext1, record.relay_udp_ext1 ? 1 : 0);
  relay_setopt(client, relay_opt_bind_ext1, record.relay_bind_ext1 ? 1 : 0);
}

}  // namespace

void loop() {
  while (stop_requested == 0) ::poll(nullptr, 0, -1);
  std::exit(EXIT_SUCCESS);
}

void osip_transaction_loop(osip_t& stack) {
  osip_ict_execute(&stack);
  osip_nict_execute(&stack);
  osip_ist_execute(&stack);
  osip_nist_execute(&stack);
}

int get_next_relay_server_addr(std::optional<std::string_view>& cursor, sockaddr_in& address) {
  if (!cursor) return 0;
  std::string_view entry = *cursor;
  if (const auto comma = entry.find(','); comma != std::string_view::npos) {
    cursor = entry.substr(comma + 1);
    entry = entry.substr(0, comma);
  } else {
    cursor.reset();
  }
  std::string host(entry.substr(0, entry.find(':')));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    SIPUA_DEBUG("cannot relove relay server name");
    return -1;
  }
  address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  // A port that is no port is named; the server is then tried on the default port.
  const int default_port = ntohs(address.sin_port);
  const int port =
      address_port(setting_address("--relay-server", entry, default_port), default_port);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return 1;
}

relay_setup_result relay_setup(const option_record& record, std::unique_ptr<relay_client>& bound,
                               std::optional<int> exchange_timeout_s) {
  SIPUA_DEBUG("use relay server");
  std::optional<std::string_view> cursor = *record.relay_servers;
  const int default_port = record.relay_port != 0 ? record.relay_port : common::relay_default_port;
  for (;;) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(default_port));
    const int found = get_next_relay_server_addr(cursor, server);
    if (found == 0) break;
    if (found < 0) continue;
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &server.sin_addr, dotted, sizeof dotted);
    SIPUA_DEBUG("trying relay server: %s:%d", dotted, ntohs(server.sin_port));
    for (int attempt = 0; attempt < relay_attempts_per_server; ++attempt) {
      auto client = relay_socket(AF_INET, SOCK_DGRAM, 0);
      if (!client) {
        SIPUA_DEBUG("cannot create relay socket");
        return relay_setup_result::no_socket;
      }
      if (exchange_timeout_s) relay_setopt(*client, relay_opt_timeout, *exchange_timeout_s);
      relay_configure(*client, server, record);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      if (relay_bind(*client, any, sizeof any) == 0) {
        bound = std::move(client);
        return relay_setup_result::bound;
      }
      const int error = relay_get_last_error(*client);
      SIPUA_DEBUG("relay bind error: %s", std::strerror(error));
      // A server that does not answer in time would only make start-up wait again.
      if (error == ETIMEDOUT) break;
    }
  }
  return relay_setup_result::none_bound;
}

void p2p_send_dumy_login_state(app& a) {
  const settings& cfg = config();
  if (cfg.p2p != 2 || cfg.gateway != 0) return;
  if (group* g = a.phone.groups.first())
    if (line* l = g->lines.first()) l->ui_cmd("SVRD2");
}

int app::init(const option_record& record) {
  if (phone.init() != 0) {
    SIPUA_DEBUG("phone init error!");
    return -1;
  }
  if (resolver.start(platform::system_path("/etc/resolv.conf"),
                     platform::system_path("/etc/hosts")) != 0) {
    SIPUA_DEBUG("resolver start error!");
    return -1;
  }
  if (record.relay_servers) {
    switch (relay_setup(record, g_relay)) {
      case relay_setup_result::bound:
        phone.relay = g_relay.get();
        break;
      case relay_setup_result::no_socket:
        return -1;
      case relay_setup_result::none_bound:
        SIPUA_DEBUG("cannot bind relay socket!");
        std::exit(exit_fatal);
    }
  }

  const int configured = config().syscfg != syscfg_type::none ? phone.set_config_from_syscfg(record)
                                                              : phone.set_config(record);
  if (configured != 0) {
    SIPUA_DEBUG("app init error!");
    return -1;
  }

  std::string told;  // the operator hears of each new reason once, not at every try
  for (int failures = 0;;) {
    const int found = phone.set_addr(resolver);
    if (found == 0) break;
    SIPUA_DEBUG("set addr error!");
    if (found == -2) return -1;  // no server anywhere: nothing to wait for
    const std::string reason = phone.addr_target + ": " + phone.addr_problem;
    if (reason != told) notice("cannot reach SIP server %s; trying again", reason.c_str());
    told = reason;
    if (++failures >= max_address_failures) std::exit(exit_fatal);
    std::this_thread::sleep_for(address_retry_delay);
  }
  relay_take_address(phone);
  log_summary(*this);
  log_paid_line_access(*this);

  phone.create_socket(sockets);  // failures are logged there; the loop serves all the same
  phone.set_timer(timers);
  p2p_send_dumy_login_state(*this);
  if (resolver.socket() >= 0)
    sockets.register_socket(resolver.socket(), resolv_send, resolv_recv, resolv_error, &resolver);
  transport_spam_compile();
  return 0;
}

void app::run() {
  osip_t& stack = *phone.stack;
  while (stop_requested == 0) {
    osip_transaction_loop(stack);
    int timeout = osip_next_timeout(stack, max_poll_wait_ms);
    const int own = timers.get_timeout();
    if (own >= 0 && own < timeout) timeout = own;
    resolver.run();
    const bool freeing = !phone.finished.empty();
    phone.trans_remove();
    // A burst leaves the heap full of holes that malloc would keep for ever: once the last
    // finished transaction is gone, the free pages go back to the system.
    if (freeing && phone.finished.empty()) malloc_trim(0);
    sockets.run(timeout);
    osip_timers_ict_execute(&stack);
    osip_timers_ist_execute(&stack);
    osip_timers_nict_execute(&stack);
    osip_timers_nist_execute(&stack);
    timers.run();
  }
}

int sipua_main(int argc, char** argv) {
  // A media gateway that dies under an open control connection must not take the agent along.
  std::signal(SIGPIPE, SIG_IGN);
  catch_stop_signals();
  settings& cfg = config();
  set_osip_default_value(cfg);
  option_record record;
  const int parsed = parse_command_line(argc, argv, cfg, record);
  if (parsed == parse_help) std::exit(EXIT_SUCCESS);
  print_osip_timer_value();
  if (parsed != 0) loop();
  if (transport_crypt_init() != 0) std::exit(EXIT_FAILURE);
  select_line_tables(cfg.omode);
  static app instance;
  if (instance.init(record) != 0) {
    SIPUA_DEBUG("App init error!");
    loop();
  }
  serving = 1;
  instance.run();
  SIPUA_DEBUG("stopped by signal");
  std::exit(EXIT_SUCCESS);
}

}  // namespace sipua
