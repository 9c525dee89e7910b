#include "portd/group/group_svr.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

bool is_free(const group_member& m) { return m.state == 0; }

member_list& list_of(const group_member& member) {
  return member.of_partner ? member.server->partner->members : member.server->members;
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
  if (member.cf) take_back(member);
  list_of(member).remove_if([&](const auto& m) { return m.get() == &member; });  // and its timer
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

void sendDiscoveryAck(const group_svr& server) {
  if (!send_to(server.conn.fd, server.peer, pack_event("Discovery", "action:Ack")))
    DEBUG_LOG(log_message, "Send discovery error.");
}

// Members learn the server's number from it; a server without one does not answer.
void sendKeepaliveAck(const group_svr& server) {
  if (!server.own_number) return;
  if (!send_to(server.conn.fd, server.peer,
               pack_event("KeepAlive", "action: Ack\nsvrnum: " + *server.own_number)))
    DEBUG_LOG(log_message, "Send keepalive ack error.");
}

// Relays a member's datagram unchanged to the partner server: 0, or -1 when there is none.
int PartnerkeepAlive(const group_partner* partner, std::string_view datagram) {
  if (!partner || !partner->configured) return -1;
  if (!partner->address || !send_to(partner->conn.fd, *partner->address, datagram))
    DEBUG_LOG(log_message, "Send start call: %m");
  return 0;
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

void move_to_tail(member_list& list, const group_member* member) {
  if (list.size() < 2) return;
  for (auto it = list.begin(); it != list.end(); ++it)
    if (it->get() == member) {
      list.splice(list.end(), list, it);
      return;
    }
}

// What the choice asks of a member. Free: its line is not in use. Served elsewhere: the
// other server forwards to it (partner cf on an own member, owner cf on a partner member).
bool served_elsewhere(const group_member& m) { return m.of_partner ? m.owner_cf : m.partner_cf; }
bool free_with_ours(const group_member& m) { return is_free(m) && m.cf; }
bool free_unserved(const group_member& m) { return is_free(m) && !m.cf && !served_elsewhere(m); }
bool free_served_elsewhere(const group_member& m) {
  return is_free(m) && !m.cf && served_elsewhere(m);
}

group_member* first_of(const member_list& list, bool (*matches)(const group_member&)) {
  const auto it = std::ranges::find_if(list, [&](const auto& m) { return matches(*m); });
  return it == list.end() ? nullptr : it->get();
}

group_member* last_of(const member_list& list, bool (*matches)(const group_member&)) {
  const auto it =
      std::ranges::find_if(list.rbegin(), list.rend(), [&](const auto& m) { return matches(*m); });
  return it == list.rend() ? nullptr : it->get();
}

// Which member should carry this server's forwarding, and what that takes.
struct idle_choice {
  group_member* member = nullptr;    // null: the forwarding stays where it is
  bool in_turn = false;              // taken in turn: it moves to the tail of its list
  group_member* released = nullptr;  // the partner member that gives the forwarding up for it
};

// The search alone. Free members take turns; an own member comes before a partner member, and
// one that the other server already forwards to only when no other is free.
idle_choice choose_idle_member(const group_svr& server) {
  const member_list& own = server.members;
  const member_list* theirs = server.partner ? &server.partner->members : nullptr;
  if (first_of(own, free_with_ours)) return {};  // the forwarding is where it should be
  group_member* holder = theirs ? last_of(*theirs, free_with_ours) : nullptr;
  if (group_member* next = first_of(own, free_unserved)) return {next, true, holder};
  group_member* shared_own = last_of(own, free_served_elsewhere);
  // A partner member that has the forwarding gives it up to a free own member only.
  if (theirs && !holder) {
    for (const auto& m : *theirs) {
      DEBUG_LOG(log_message, "num=%s state=%d owner_cf=%d, cf=%d", m->number.c_str(), m->state,
                m->owner_cf, m->cf);
      if (free_unserved(*m)) return {m.get(), true, nullptr};
    }
    if (!shared_own) return {last_of(*theirs, free_served_elsewhere), false, nullptr};
  }
  return {shared_own, false, shared_own ? holder : nullptr};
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
  const idle_choice choice = choose_idle_member(server);
  if (choice.released) take_back(*choice.released);
  if (choice.in_turn) move_to_tail(list_of(*choice.member), choice.member);
  return choice.member;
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
    sendDiscoveryAck(server);
    handle_keep_alive(server, message);
  } else if (uimsg_is(message, "KeepAlive")) {
    sendKeepaliveAck(server);
    handle_keep_alive(server, message);
    PartnerkeepAlive(server.partner.get(), datagram);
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
