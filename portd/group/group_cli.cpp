#include "portd/group/group_cli.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <span>

#include "framework/addresses.h"
#include "framework/interfaces.h"
#include "framework/log.h"
#include "platform/unique_fd.h"
#include "portd/core/config.h"

namespace portd {

using framework::log_message;

namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

std::string status_text(const group_cli& client, std::string_view end) {
  return "num: " + client.number + "\nstate: " + std::to_string(client.owner->use_state()) +
         std::string(end);
}

void send_discovery(void* object) {
  auto& client = *static_cast<group_cli*>(object);
  const std::string message = pack_event("Discovery", status_text(client, ""));
  DEBUG_LOG(log_message, "\n%s", message.c_str());
  if (framework::broadcast(client.conn.fd, bytes(message), 0, group_server_port) < 0)
    DEBUG_LOG(log_message, "Send discovery error.");
  framework::start_timer(*client.discovery_timer, -1);
}

void keepalive_timer(void* object) { keepAlive(static_cast<group_cli*>(object)); }

void forward_back_to_svr(group_cli& client) {
  if (!client.server_number) return;
  const int state = client.owner->use_state();
  if (!client.forwarded && state > 0) {
    client.forwarded = true;
    call_forward(*client.owner, *client.server_number, forward_register);
  } else if (client.forwarded && state <= 0) {
    client.forwarded = false;
    call_forward(*client.owner, *client.server_number, forward_erase);
  }
}

void handle_keepalive_ack(group_cli& client, const uimsg& message) {
  const std::string* number = uimsg_find(message, "svrnum");
  if (!number) {
    client.server_number.reset();
    return;
  }
  // The number goes into a command to the GSM module: anything but a number is refused, and
  // the one known so far stays.
  if (!is_group_number(*number)) {
    DEBUG_LOG(log_message, "invalid server number ignored");
    return;
  }
  client.server_number = *number;
}

void cli_callback(void* object, int mask, int fd) {
  if (!(mask & framework::mask_readable)) return;
  auto& client = *static_cast<group_cli*>(object);
  sockaddr_in from{};
  if (!uimsg_receive(client.conn, fd, from)) return;
  uimsg message;
  if (receive_and_parse_uimsg(client.conn, message) != 1) return;
  // Before the server is known only an answer to the discovery is taken, and it names the
  // server; after that only the server is listened to.
  if (!client.server) {
    if (!uimsg_is(message, "Discovery")) return;
    client.server = from;
  } else if (!same_address(from, *client.server)) {
    return;
  }
  cli_handle_msg(client, message);
}

}  // namespace

bool is_group_number(std::string_view number) {
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.size() > group_number_max) return false;
  for (const char c : number)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void call_forward(group_line& line, std::string_view number, int mode) {
  const int reason = line.forward_reason();
  DEBUG_LOG(log_message, "channel %d %.*s %s", line.line_id() + 1, static_cast<int>(number.size()),
            number.data(), mode == forward_register ? "REG" : "UNREG");
  line.set_call_forward(reason, mode, number);
}

int socket_init(std::uint16_t port) {
  platform::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    DEBUG_LOG(framework::log_syserror, "socket");
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    DEBUG_LOG(framework::log_syserror, "bind");
    return -1;
  }
  return fd.release();
}

group_cli::~group_cli() {
  watch.reset();
  if (conn.fd >= 0) ::close(conn.fd);
}

std::unique_ptr<group_cli> cli_create(group_line& line) {
  const int n = line.line_id() + 1;
  if (!setting_is(get_syscfg("L%d_GROUP_MODE", n), "CLI")) return nullptr;
  auto client = std::make_unique<group_cli>();
  const auto number = get_syscfg("L%d_GSM_NUMBER", n);
  if (!number || number->empty()) return nullptr;
  client->number = *number;
  client->conn.fd =
      socket_init(static_cast<std::uint16_t>(group_client_port_base + line.line_id()));
  if (client->conn.fd < 0) {
    DEBUG_LOG(log_message, "listen sock failed!: %m");
    return nullptr;
  }
  client->watch = framework::sock_watch(client->conn.fd, POLLIN, client.get(), cli_callback);
  client->owner = &line;
  client->keepalive_timer =
      framework::create_timer(keepalive_answered, client.get(), keepalive_timer);
  client->discovery_timer =
      framework::create_timer(discovery_interval, client.get(), send_discovery);
  const auto server = get_syscfg("L%d_GROUP_SVR", n);
  if (server && !server->empty())
    cli_set_group_svr(*client, *server);
  else
    send_discovery(client.get());
  return client;
}

void cli_set_group_svr(group_cli& client, std::string_view text) {
  auto address = framework::sock_aton(text);
  if (!address) return;
  address->sin_port = htons(group_server_port);
  client.server = *address;
  keepAlive(&client);
}

int keepAlive(group_cli* client) {
  if (!client || !client->owner->module_ready()) return -1;
  const std::string message = pack_event("KeepAlive", status_text(*client, "\n"));
  forward_back_to_svr(*client);
  const bool sent =
      client->server && ::sendto(client->conn.fd, message.data(), message.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&*client->server),
                                 sizeof(sockaddr_in)) == static_cast<ssize_t>(message.size());
  if (!sent) DEBUG_LOG(log_message, "Send start call: %m");
  framework::set_timer_interval(*client->keepalive_timer, keepalive_unanswered);
  framework::start_timer(*client->keepalive_timer, -1);
  return 0;
}

void cli_handle_msg(group_cli& client, const uimsg& message) {
  if (uimsg_is(message, "Discovery")) {
    framework::stop_timer(*client.discovery_timer);
    keepAlive(&client);
  } else if (uimsg_is(message, "KeepAlive")) {
    handle_keepalive_ack(client, message);
    framework::set_timer_interval(*client.keepalive_timer, keepalive_answered);
    framework::start_timer(*client.keepalive_timer, -1);
  }
}

}  // namespace portd
