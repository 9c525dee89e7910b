#include "portd/group/group_svr.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "framework/log.h"
#include "framework/net.h"
#include "portd/core/config.h"

namespace portd {

using framework::log_checkpoint;
using framework::log_message;

namespace {

struct member_report {
  std::string number;
  int state = 0;
};

// "num" and "state" of a message; nullopt when one is missing or the number is none that a
// forwarding command may carry.
std::optional<member_report> read_report(const uimsg& message) {
  const std::string* number = uimsg_find(message, "num");
  const std::string* state = uimsg_find(message, "state");
  if (!number || !state || !is_group_number(*number)) return std::nullopt;
  return member_report{*number, std::atoi(state->c_str())};
}

bool send_to(int fd, const sockaddr_in& to, std::string_view message) {
  return ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(message.size());
}

void send_forward_msg(group_partner* partner, std::string_view number, int mode,
                      std::string_view type) {
  if (!partner) return;
  const std::string text = "num: " + std::string(number) +
                           "\nstate: " + (mode == forward_register ? "reg" : "unreg") + "\n";
  if (!partner->address || !send_to(partner->conn.fd, *partner->address, pack_event(type, text)))
    DEBUG_LOG(log_message, "Send forward msg error.");
}

std::string_view forward_type(const group_member& member) {
  return member.of_partner ? "PartnerForward" : "OwnerForward";
}

// Takes this server's forwarding back from the member.
void take_back(group_member& member) {
  group_svr& server = *member.server;
  member.cf = false;
  call_forward(*server.line, member.number, forward_erase);
  send_forward_msg(server.partner.get(), member.number, forward_erase, forward_type(member));
}

void member_expired(void* object) {
  auto& member = *static_cast<group_member*>(object);
  group_svr& server = *member.server;
  DEBUG_LOG(log_checkpoint, "%s", member.number.c_str());
  if (member.cf) {
    call_forward(*server.line, member.number, forward_erase);
    send_forward_msg(server.partner.get(), member.number, forward_erase, forward_type(member));
  }
  member_list& list = member.of_partner ? server.partner->members : server.members;
  list.remove_if([&](const auto& m) { return m.get() == &member; });  // frees it and its timer
  forward_idle_cli(server);
}

void client_create(group_svr& server, member_list& list, bool of_partner,
                   const member_report& report) {
  auto member = std::make_unique<group_member>();
  member->server = &server;
  member->of_partner = of_partner;
  member->number = report.number;
  member->state = report.state;
  member->expiry = framework::create_timer(member_expiry, member.get(), member_expired);
  framework::start_timer(*member->expiry, -1);
  list.push_back(std::move(member));
}

void handle_keep_alive(group_svr& server, const uimsg& message) {
  const auto report = read_report(message);
  if (!report) return;
  DEBUG_LOG(log_message, "num=%s state=%d", report->number.c_str(), report->state);
  if (group_member* member = search_exist_num(server.members, report->number)) {
    cli_keepalive(*member, report->state);
    DEBUG_LOG(log_message, "state=%d cf=%d", member->state, member->cf);
    if (member->state > 0) {
      member->partner_cf = false;
      if (member->cf) {
        DEBUG_LOG(log_checkpoint, "%s", member->number.c_str());
        take_back(*member);
      }
    }
  } else {
    client_create(server, server.members, false, *report);
  }
  forward_idle_cli(server);
}

void svr_callback(void* object, int mask, int fd) {
  if (!(mask & framework::mask_readable)) return;
  auto& server = *static_cast<group_svr*>(object);
  if (!uimsg_receive(server.conn, fd, server.peer)) return;
  const std::string datagram(reinterpret_cast<const char*>(server.conn.buffer.data()),
                             server.conn.left);
  uimsg message;
  if (receive_and_parse_uimsg(server.conn, message) != 1) return;
  svr_handle_msg(server, message, datagram);
}

void partner_keep_alive(group_partner& partner, const uimsg& message) {
  group_svr& server = *partner.server;
  const auto report = read_report(message);
  if (!report) return;
  DEBUG_LOG(log_message, "num=%s state=%d", report->number.c_str(), report->state);
  if (group_member* member = search_exist_num(partner.members, report->number)) {
    cli_keepalive(*member, report->state);
    if (member->state >= 1 && member->cf) {
      DEBUG_LOG(log_checkpoint, "%s", member->number.c_str());
      take_back(*member);
    }
  } else {
    client_create(server, partner.members, true, *report);
  }
  forward_idle_cli(server);
}

void mark_forward(group_svr& server, member_list& list, const uimsg& message, bool owner_side) {
  const std::string* number = uimsg_find(message, "num");
  const std::string* state = uimsg_find(message, "state");
  if (!number || !state) return;
  if (group_member* member = search_exist_num(list, *number)) {
    const bool reg = state->starts_with("reg");
    (owner_side ? member->owner_cf : member->partner_cf) = reg;
  }
  forward_idle_cli(server);
}

void partner_callback(void* object, int mask, int fd) {
  if (!(mask & framework::mask_readable)) return;
  auto& partner = *static_cast<group_partner*>(object);
  sockaddr_in from{};
  if (!uimsg_receive(partner.conn, fd, from)) return;
  // Only the configured partner server is listened to.
  if (!partner.configured || !partner.address ||
      from.sin_addr.s_addr != partner.address->sin_addr.s_addr ||
      from.sin_port != partner.address->sin_port)
    return;
  uimsg message;
  if (receive_and_parse_uimsg(partner.conn, message) != 1) return;
  partner_handle_msg(partner, message);
}

bool free_member(const group_member& m) { return m.state == 0; }

void move_to_tail(member_list& list, group_member* member) {
  if (list.size() < 2) return;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->get() == member) {
      list.splice(list.end(), list, it);
      return;
    }
}

}  // namespace

group_partner::~group_partner() {
  watch.reset();
  if (conn.fd >= 0) ::close(conn.fd);
}

group_svr::~group_svr() {
  watch.reset();
  if (conn.fd >= 0) ::close(conn.fd);
}

group_member* search_exist_num(member_list& list, std::string_view number) {
  for (auto& m : list)
    if (m->number == number) return m.get();
  return nullptr;
}

void cli_keepalive(group_member& member, int state) {
  member.state = state;
  framework::start_timer(*member.expiry, -1);
}

void reset_cli_cf(group_svr* server) {
  if (!server) return;
  for (auto& m : server->members) m->cf = false;
}

group_member* get_idle_cli(group_svr& server) {
  member_list& own = server.members;
  static member_list none;
  member_list& theirs = server.partner ? server.partner->members : none;
  for (auto& m : own)
    if (free_member(*m) && m->cf) return nullptr;  // the forwarding is where it should be
  group_member* p = nullptr;
  for (auto& m : theirs)
    if (free_member(*m) && m->cf) p = m.get();
  group_member* o = nullptr;
  for (auto& m : own) {
    if (free_member(*m) && !m->partner_cf && !m->cf) {
      if (p) take_back(*p);
      group_member* chosen = m.get();
      move_to_tail(own, chosen);
      return chosen;
    }
    if (free_member(*m) && m->partner_cf && !m->cf) o = m.get();
  }
  group_member* q = nullptr;
  if (server.partner && !p) {
    for (auto& m : theirs) {
      DEBUG_LOG(log_message, "num=%s state=%d owner_cf=%d, cf=%d", m->number.c_str(), m->state,
                m->owner_cf, m->cf);
      if (free_member(*m) && !m->owner_cf && !m->cf) {
        group_member* chosen = m.get();
        move_to_tail(theirs, chosen);
        return chosen;
      }
      if (free_member(*m) && m->owner_cf && !m->cf) q = m.get();
    }
  }
  if (!o) return q;
  if (!p) return o;
  take_back(*p);
  return o;
}

void forward_idle_cli(group_svr& server) {
  group_member* member = get_idle_cli(server);
  if (!member || member->cf) return;
  DEBUG_LOG(log_checkpoint, "%s", member->number.c_str());
  if (!server.line->module_ready()) return;
  member->cf = true;
  call_forward(*server.line, member->number, forward_register);
  send_forward_msg(server.partner.get(), member->number, forward_register, forward_type(*member));
}

void svr_handle_msg(group_svr& server, const uimsg& message, std::string_view datagram) {
  if (uimsg_is(message, "Discovery")) {
    if (!send_to(server.conn.fd, server.peer, pack_event("Discovery", "action:Ack")))
      DEBUG_LOG(log_message, "Send discovery error.");
    handle_keep_alive(server, message);
  } else if (uimsg_is(message, "KeepAlive")) {
    if (server.own_number &&
        !send_to(server.conn.fd, server.peer,
                 pack_event("KeepAlive", "action: Ack\nsvrnum: " + *server.own_number)))
      DEBUG_LOG(log_message, "Send keepalive ack error.");
    handle_keep_alive(server, message);
    group_partner* partner = server.partner.get();
    if (partner && partner->configured &&
        (!partner->address || !send_to(partner->conn.fd, *partner->address, datagram)))
      DEBUG_LOG(log_message, "Send start call: %m");
  }
}

void partner_handle_msg(group_partner& partner, const uimsg& message) {
  group_svr& server = *partner.server;
  if (uimsg_is(message, "KeepAlive"))
    partner_keep_alive(partner, message);
  else if (uimsg_is(message, "PartnerForward"))
    mark_forward(server, server.members, message, false);
  else if (uimsg_is(message, "OwnerForward"))
    mark_forward(server, partner.members, message, true);
}

std::unique_ptr<group_partner> partner_create(group_svr& server) {
  auto partner = std::make_unique<group_partner>();
  partner->server = &server;
  partner->conn.fd = socket_init(group_partner_port);
  if (partner->conn.fd < 0) {
    DEBUG_LOG(log_message, "listen sock failed!: %m");
    return nullptr;
  }
  partner->watch = framework::sock_watch(partner->conn.fd, POLLIN, partner.get(), partner_callback);
  const auto address = get_syscfg("L%d_PARTNER_SVR", server.line->line_id() + 1);
  if (address && !address->empty()) {
    partner->configured = true;
    if (auto parsed = framework::sock_aton(*address)) {
      parsed->sin_port = htons(group_partner_port);
      partner->address = *parsed;
    }
  }
  return partner;
}

std::unique_ptr<group_svr> svr_create(group_line& line) {
  const int n = line.line_id() + 1;
  if (!setting_is(get_syscfg("L%d_GROUP_MODE", n), "SVR")) return nullptr;
  auto server = std::make_unique<group_svr>();
  server->line = &line;
  server->conn.fd = socket_init(group_server_port);
  if (server->conn.fd < 0) {
    DEBUG_LOG(log_message, "listen sock failed!: %m");
    return nullptr;
  }
  server->watch = framework::sock_watch(server->conn.fd, POLLIN, server.get(), svr_callback);
  if (auto number = get_syscfg("L%d_GSM_NUMBER", n); number && !number->empty())
    server->own_number = std::move(*number);
  server->partner = partner_create(*server);
  DEBUG_LOG(log_message, "group server created!");
  return server;
}

}  // namespace portd
