// A group: lines that share accounts. Registration events go to every line of a group.
#pragma once

#include <string_view>

#include "sipua/alias.h"
#include "sipua/line/line.h"
#include "sipua/runtime/klist.h"

namespace sipua {

class phone;
class call;
class ksock_registry;

class group {
 public:
  explicit group(phone& owner) : owner_(&owner) {}
  phone& owner() const { return *owner_; }

  alias* search_by_alias(std::string_view dial_digits) const;  // group_search_by_alias
  alias* gw_prefix_match(std::string_view called, bool idle_test) const;
  alias* get_alias_by_id(int id) const;
  call* search_call_by_replaces(std::string_view replaces) const;
  line* search_idle() const;
  int connect_ui(ksock_registry& sockets);
  int connect_voxd(ktimer& timers);
  void change_state(int event);            // to every line
  void ui_cmd_all(std::string_view text);  // one port text to every line, in list order
  int register_all(ktimer& timers);        // group_register
  int subscriber(ktimer& timers);

  klist<line> lines;
  klist<alias> accounts;

 private:
  phone* owner_;
};

// The group's first registered account; in peer-to-peer mode 2 its first account; else null.
alias* get_registered_alias(const group& g);
// The account chosen by a leading "#n": id n + 2, or n with --roip.
alias* get_alias_by_id(const group& g, int n);

}  // namespace sipua
