// What the phone's two configurations, from the command line and from the store, build alike:
// its lines, the numbers of an account, and the one number of the peer-to-peer account.
#pragma once

#include <optional>
#include <string>

#include "sipua/phone.h"

namespace sipua {

// Where a line's media gateway and port controller are.
struct line_paths {
  std::string voxd, ui_peer, ui_local;
};

// A line of the group, numbered index + 1, at the head of the group's lines or at their end;
// T.38 is allowed on the first two lines only.
line& add_line(phone& p, group& g, int index, line_paths paths, bool at_head);

// One number of an account as a configuration gives it.
struct number_texts {
  std::string dial_digits, display_name, login, password;
  std::optional<std::string> gw_prefix;
};

// Appends number k (0 to 3) to the account as a contact with id k; the first number appended
// becomes the account's current contact.
void add_number(alias& account, int k, number_texts texts);

// The device's own address, the number and the server of the peer-to-peer account.
std::string own_address();
// The peer-to-peer account's number: the device's address, shown as "P2P", without credentials.
number_texts p2p_number();

}  // namespace sipua
