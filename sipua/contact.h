// One number of an account: its credentials, request counters, challenges and registration.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <optional>
#include <string>

#include "sipua/osip-additions/osip_ptr.h"

namespace sipua {

class alias;

class contact {
 public:
  explicit contact(alias& owner) : owner_(&owner) {}
  alias& account() const { return *owner_; }
  // The Call-ID number of this number's registrations, made on first use.
  const std::string& call_id_number();
  bool idle() const;  // contact_idle

  int id = 0;
  std::string dial_digits, login, password, display_name;
  std::optional<std::string> gw_prefix;
  int cseq = 1;         // requests outside calls; incremented before use, so the first is 2
  int invite_cseq = 1;  // requests inside calls
  int challenges = 0;
  int active_calls = 0;
  bool started = false;
  bool unregister_pending = false;  // its deregistering REGISTER is not answered yet
  from_ptr saved_from;
  challenge_ptr www_challenge, proxy_challenge;
  authorization_ptr authorization, proxy_authorization;
  osip_transaction_t* register_transaction = nullptr;  // owned by the stack

 private:
  alias* owner_;
  std::string call_id_number_;
};

}  // namespace sipua
