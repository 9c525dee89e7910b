// Group call forwarding, the server's side: the server keeps its members with their numbers and
// line states, and keeps its own GSM line forwarded to one free member. Two servers can be
// partners, relaying their members to each other so that each can choose among both groups
// without both choosing the same member. portd runs only the member role; these roles are
// started by whoever needs a server.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/timer.h"
#include "portd/group/group_cli.h"
#include "portd/group/uimsg.h"

namespace portd {

inline constexpr std::chrono::milliseconds member_expiry{65000};

struct group_svr;

struct group_member {
  group_svr* server = nullptr;
  bool of_partner = false;  // a member of the partner server's group
  std::unique_ptr<framework::timer> expiry;
  std::string number;
  int state = 0;
  bool cf = false;          // this server's line is forwarded to it
  bool partner_cf = false;  // the partner server's line is forwarded to it (own members)
  bool owner_cf = false;    // its own server's line is forwarded to it (partner members)
};
using member_list = std::list<std::unique_ptr<group_member>>;

struct group_partner {
  uimsg_conn conn;
  framework::sock_watch watch;
  group_svr* server = nullptr;
  member_list members;
  std::optional<sockaddr_in> address;
  bool configured = false;
  ~group_partner();
};

struct group_svr {
  uimsg_conn conn;
  framework::sock_watch watch;
  member_list members;
  group_line* line = nullptr;
  std::optional<std::string> own_number;
  sockaddr_in peer{};
  std::unique_ptr<group_partner> partner;
  ~group_svr();
};

// The server of a line whose "L%d_GROUP_MODE" is "SVR", with its partner when
// "L%d_PARTNER_SVR" names one; null otherwise.
std::unique_ptr<group_svr> svr_create(group_line& line);
std::unique_ptr<group_partner> partner_create(group_svr& server);
// Forgets which member carries the forwarding (the network's forwarding is not touched).
void reset_cli_cf(group_svr* server);

void svr_handle_msg(group_svr& server, const uimsg& message, std::string_view datagram);
void partner_handle_msg(group_partner& partner, const uimsg& message);
// The member that should carry this server's forwarding, null to leave it where it is. Makes
// room for it: the partner member that has the forwarding gives it up, and a member chosen in
// turn moves to the tail of its list.
group_member* get_idle_cli(group_svr& server);
// Forwards this server's line to that member and tells the partner.
void forward_idle_cli(group_svr& server);
group_member* search_exist_num(member_list& list, std::string_view number);
void cli_keepalive(group_member& member, int state);

}  // namespace portd
