// The requests that accounts send on their own: registration, its refresh and withdrawal, the
// message-summary subscription, the OPTIONS keep-alive, and MESSAGE and NOTIFY for the port.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/digest.h"
#include "sipua/group.h"
#include "sipua/phone.h"
#include "sipua/settings.h"
#include "sipua/sipmsg.h"

namespace sipua {

using namespace std::chrono_literals;

namespace {

constexpr auto subscribe_first_delay = 2000ms;
constexpr auto subscribe_wait_registered = 5000ms;
constexpr auto options_first_delay = 1000ms;
constexpr auto options_interval = 90000ms;
constexpr auto options_wait_registered = 5000ms;

phone& phone_of(const alias& account) { return account.owner().owner(); }
ktimer& timers_of(const alias& account) { return phone_of(account).owner().timers; }

// The account timers are one-shot: the callback's own result never re-arms them.
template <auto Fn, typename T>
int one_shot(void* data) {
  Fn(static_cast<T*>(data));
  return 0;
}

template <auto Fn, typename T>
void restart(ktimer& timers, std::chrono::milliseconds delay, T& object) {
  timers.reset(&one_shot<Fn, T>, &object);
  timers.set(std::clamp(delay, std::chrono::milliseconds::zero(), longest_account_delay),
             &one_shot<Fn, T>, &object);
}

template <auto Fn, typename T>
void stop(ktimer& timers, T& object) {
  timers.reset(&one_shot<Fn, T>, &object);
}

void replace_header(osip_message_t& message, const char* name, const std::string& value) {
  osip_header_t* old = nullptr;
  for (int at = osip_message_header_get_byname(&message, name, 0, &old); at >= 0 && old;
       at = osip_message_header_get_byname(&message, name, 0, &old)) {
    osip_list_remove(&message.headers, at);
    osip_header_free(old);
    old = nullptr;
  }
  osip_message_set_header(&message, name, value.c_str());
}

// Star registration asks the registrar to drop every binding first, then registers ours.
void set_star_contact(osip_message_t& message, const alias& account, const contact& number,
                      bool own) {
  if (own) {
    const std::string text =
        "<sip:" + number.dial_digits + "@" + phone_of(account).contact_address + ">";
    osip_message_set_contact(&message, text.c_str());
    replace_header(message, "Expires", std::to_string(account.expires));
  } else {
    osip_message_set_contact(&message, "*");
    replace_header(message, "Expires", "0");
  }
}

// Adds the cached credentials, or answers the challenge afresh (which caches them).
int add_credentials(osip_message_t& message, alias& account, contact& number, bool proxy) {
  const authorization_ptr& cached = proxy ? number.proxy_authorization : number.authorization;
  if (cached) {
    osip_authorization_t* copy = nullptr;
    if (osip_authorization_clone(cached.get(), &copy) != 0) return -1;
    osip_list_add(proxy ? &message.proxy_authorizations : &message.authorizations, copy, -1);
    return 0;
  }
  osip_www_authenticate_t& challenge = proxy ? *number.proxy_challenge : *number.www_challenge;
  return proxy ? add_proxy_auth(message, account, nullptr, number, challenge)
               : add_www_auth(message, account, nullptr, number, challenge);
}

void forget_credentials(contact& number) {
  number.www_challenge.reset();
  number.authorization.reset();
  number.proxy_challenge.reset();
  number.proxy_authorization.reset();
}

}  // namespace

void restart_register_timer(alias& account, std::chrono::milliseconds delay) {
  restart<&alias_register_timer>(timers_of(account), delay, account);
}
void stop_register_timer(alias& account) {
  stop<&alias_register_timer>(timers_of(account), account);
}
void restart_contact_register_timer(contact& number, std::chrono::milliseconds delay) {
  restart<&contact_register_timer>(timers_of(number.account()), delay, number);
}
void restart_subscriber_timer(alias& account, std::chrono::milliseconds delay) {
  restart<&alias_subscriber_timer>(timers_of(account), delay, account);
}
void stop_subscriber_timer(alias& account) {
  stop<&alias_subscriber_timer>(timers_of(account), account);
}

int group::register_all(ktimer& timers) {
  if (config().p2p == 2) return 0;
  if (config().mul_svr) {
    for (const auto& a : accounts) a->register_start(timers);
    return 0;
  }
  // Only the first account registers; the others are the backups that a failure falls over to.
  alias* first = accounts.first();
  if (!first) return 0;
  first->current_expires = first->expires;
  if (first->expires != 0) {
    restart_register_timer(*first, 0ms);
  } else {
    first->state = alias_state::registered;
    ui_cmd_all("SVRD");
    change_state(line_event::lne_connect);
  }
  if (config().reg_mode) restart<&alias_options_timer>(timers, options_first_delay, *first);
  return 0;
}

int alias::register_start(ktimer&) {
  if (expires == 0) {
    // Registration is switched off for the account: it counts as registered at once.
    state = alias_state::registered;
    if (config().mul_svr) {
      owner().ui_cmd_all("SVRD" + std::to_string(id));
    } else if (config().mul_num) {
      for (const auto& c : contacts) owner().ui_cmd_all("SVRD" + std::to_string(c->id + 2));
    }
    if (config().mul_svr || config().mul_num) owner().change_state(line_event::lne_connect);
    return 0;
  }
  if (config().mul_svr && !registering) owner().ui_cmd_all("RSIP" + std::to_string(id));
  // A login that overtakes a deregistration still unanswered: the next 200 answers this
  // registration, and taken for the deregistration's it would leave the account unregistered
  // with no timer to register it again.
  if (state == alias_state::deregistering) {
    state = alias_state::unregistered;
    for (const auto& c : contacts) c->unregister_pending = false;
  }
  registering = true;
  current_expires = expires;
  restart_register_timer(*this, 0ms);
  return 0;
}

int alias::unregister(ktimer&) {
  state = alias_state::deregistering;
  current_expires = 0;
  for (const auto& c : contacts) c->unregister_pending = true;
  restart_register_timer(*this, 0ms);
  return 0;
}

bool alias::unregister_answered(contact& number) {
  number.unregister_pending = false;
  return !contacts.search([](const contact& c) { return c.unregister_pending; });
}

int alias_register_timer(alias* account) {
  if (!account) return -1;
  for (const auto& c : account->contacts) {
    if (config().mul_num && !c->started)
      account->owner().ui_cmd_all("RSIP" + std::to_string(c->id + 2));
    c->started = true;
    account->register_send(nullptr, *c);  // one number's failure does not stop the others
  }
  return 0;
}

int contact_register_timer(contact* number) {
  if (!number) return -1;
  number->started = true;
  return number->account().register_send(nullptr, *number);
}

int alias::register_send(const std::string* target, contact& number) {
  number.call_id_number();  // the builder reads it; made once and kept
  message_ptr message;
  // The saved From keeps the tag of the challenged request; it is used once.
  if (build_register_msg(message, *this, target, &number, std::move(number.saved_from)) != 0 ||
      !message)
    return -1;
  number.saved_from.reset();

  const bool star = config().reg_send_star;
  if (number.www_challenge || number.proxy_challenge) {
    if (add_credentials(*message, *this, number, !number.www_challenge) != 0) return -1;
    if (star) set_star_contact(*message, *this, number, true);
  } else if (star) {
    set_star_contact(*message, *this, number, false);
  }

  osip_transaction_t* t = phone_of(*this).start_nict(std::move(message));
  if (!t) return -1;
  // Without --auth-mode every request is challenged afresh.
  if (config().auth_mode == 0) forget_credentials(number);
  number.register_transaction = t;
  return 0;
}

int alias::subscriber(ktimer& timers) {
  restart<&alias_subscriber_timer>(timers, subscribe_first_delay, *this);
  return 0;
}

int alias_subscriber_timer(alias* account) {
  if (!account) return -1;
  if (account->state != alias_state::registered) {
    restart_subscriber_timer(*account, subscribe_wait_registered);
    return -1;
  }
  message_ptr message;
  if (build_subscribe_msg(message, *account) != 0 || !message) return -1;
  osip_transaction_t* t = phone_of(*account).start_nict(std::move(message));
  if (!t) return -1;
  account->subscribe_transaction = t;
  return 0;
}

int alias::options_send(contact& number) {
  message_ptr message;
  if (build_options_msg(message, *this, number) != 0 || !message) return -1;
  return phone_of(*this).start_nict(std::move(message)) ? 0 : -1;
}

int alias_options_timer(alias* account) {
  if (!account) return -1;
  ktimer& timers = timers_of(*account);
  stop<&alias_options_timer>(timers, *account);
  if (account->state == alias_state::registered) {
    for (const auto& c : account->contacts) account->options_send(*c);
    restart<&alias_options_timer>(timers, options_interval, *account);
    return 0;
  }
  restart<&alias_options_timer>(timers, options_wait_registered, *account);
  return -1;
}

namespace {

struct chosen_sender {
  alias* account = nullptr;
  contact* number = nullptr;
  std::string_view target;
};

// "#d" before the target picks a server (--mul-svr) or a number (--mul-num).
chosen_sender choose_sender(const line& l, std::string_view target) {
  const group& g = l.owner();
  chosen_sender out{nullptr, nullptr, target};
  const bool selected =
      target.size() >= 2 && target[0] == '#' && target[1] >= '0' && target[1] <= '9';
  if (selected && (config().mul_svr || config().mul_num)) {
    const int d = target[1] - '0';
    out.target = target.substr(2);
    if (config().mul_svr) {
      out.account = get_alias_by_id(g, d - 1);
    } else {
      out.account = g.accounts.first();
      if (out.account) out.number = out.account->get_contact_by_id(d - 1);
    }
    return out;
  }
  out.account = get_registered_alias(g);
  return out;
}

}  // namespace

int alias_message(line& l, std::string_view text) {
  const auto newline = text.find('\n');
  if (newline == std::string_view::npos) return -1;
  const chosen_sender from = choose_sender(l, text.substr(0, newline));
  if (!from.account) return -1;
  message_ptr message;
  if (build_message_msg(message, *from.account, from.number, from.target,
                        text.substr(newline + 1)) != 0 ||
      !message)
    return -1;
  if (from.number) alias_message_add_auth(*from.number, *message);
  return phone_of(*from.account).start_nict(std::move(message)) ? 0 : -1;
}

int alias_notify(line& l, std::string_view text) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) return -1;
  const chosen_sender from = choose_sender(l, text.substr(0, blank));
  if (!from.account) return -1;
  const std::string body =
      "Messages-Read: yes\r\nMessage-ID: " + std::string(text.substr(blank + 1));
  message_ptr message;
  if (build_notify_msg2(message, *from.account, from.number, from.target, "message-status",
                        "application/simple-message-status", body) != 0 ||
      !message)
    return -1;
  return phone_of(*from.account).start_nict(std::move(message)) ? 0 : -1;
}

void alias_message_add_auth(contact& number, osip_message_t& message) {
  if (config().auth_mode == 0) return;
  osip_authorization_t* copy = nullptr;
  if (number.authorization && osip_authorization_clone(number.authorization.get(), &copy) == 0)
    osip_list_add(&message.authorizations, copy, -1);
  copy = nullptr;
  if (number.proxy_authorization &&
      osip_authorization_clone(number.proxy_authorization.get(), &copy) == 0)
    osip_list_add(&message.proxy_authorizations, copy, -1);
}

}  // namespace sipua
