// An account: its servers, its numbers (contacts), its registration and subscription state,
// and the transactions that the phone's lookups find it by.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sipua/contact.h"
#include "sipua/osip-additions/rfc3264.h"
#include "sipua/runtime/klist.h"

namespace sipua {

class group;
class ktimer;
class line;

// A trunk entry: a whole dotted host with an optional port, or a network prefix of three
// numbers ("10.0.0."). An entry whose name did not resolve keeps its text and matches nothing.
struct trunk_gw {
  std::string text;
  bool is_prefix = false;
  bool resolved = true;
  // source is the datagram's sender, "a.b.c.d:port".
  bool matches(std::string_view source) const;
};

enum class alias_state { unregistered = 0, registered = 1, deregistering = 3 };

class alias {
 public:
  explicit alias(group& owner);
  group& owner() const { return *owner_; }

  contact* find_contact(std::string_view dial_digits) const;  // alias_search_by_dial_digits
  contact* get_contact_by_id(int id) const;
  contact* gw_prefix_match(std::string_view called, bool idle_test) const;
  bool forwards(std::string_view dial_digits) const;  // alias_forward_cmp
  bool admits(std::string_view source) const;         // trunk check; an empty list admits all
  void media_init();                                  // alias_media_init

  // Account requests (registration issue).
  int register_start(ktimer& timers);  // alias_register
  int unregister(ktimer& timers);      // alias_unregister
  int register_send(const std::string* target, contact& number);
  // An unregistration answered for one number: true once every number of the account has been
  // answered, so that the account may leave state 3.
  bool unregister_answered(contact& number);
  int subscriber(ktimer& timers);
  int options_send(contact& number);

  klist<contact> contacts;
  contact* current = nullptr;
  std::string server, proxy, domain, forward_number, outbound_proxy;
  std::vector<trunk_gw> trunk_gws;
  int forward_type = 0;
  int id = 0;
  bool registering = false;
  alias_state state = alias_state::unregistered;
  int expires = 300, current_expires = 300, min_expires = 0;
  int subscription_expires = 3600, subscription_failures = 0;
  int call_waiting = 1;
  int early_media = 0;
  std::string subscription_remote_tag, subscription_local_tag;
  std::unique_ptr<osip_rfc3264> codecs;  // with --alias-codec only
  osip_transaction_t* subscribe_transaction = nullptr;
  osip_transaction_t* bye_transaction = nullptr;
  // Challenged BYE and SUBSCRIBE are sent again a few times only, so a server that keeps
  // challenging cannot make us repeat them for ever.
  int bye_auth_tries = 0, subscribe_auth_tries = 0;
  osip_transaction_t* invite_transaction = nullptr;
  // The registration outcome last told to the operator, so that each change is told once.
  std::string registration_told;

 private:
  group* owner_;
};

// The account and contact timers are one-shot; each restart stops the pending one first, so no
// object has two. The response handlers use these too. A delay is held between 0 and the
// longest wait of the loop's poll (about 24 days): a server may grant years, and an earlier
// refresh costs one request.
inline constexpr std::chrono::milliseconds longest_account_delay{std::numeric_limits<int>::max()};
void restart_register_timer(alias& account, std::chrono::milliseconds delay);
void stop_register_timer(alias& account);
void restart_contact_register_timer(contact& number, std::chrono::milliseconds delay);
void restart_subscriber_timer(alias& account, std::chrono::milliseconds delay);
void stop_subscriber_timer(alias& account);

// Timer callbacks (each given its object).
int alias_register_timer(alias* account);
int contact_register_timer(contact* number);
int alias_subscriber_timer(alias* account);
int alias_options_timer(alias* account);
// Port texts "MSG" and "NTF".
int alias_message(line& l, std::string_view text);
int alias_notify(line& l, std::string_view text);
void alias_message_add_auth(contact& number, osip_message_t& message);

}  // namespace sipua
