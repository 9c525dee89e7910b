// Answers to our requests other than INVITE, and the end of every transaction: registrations
// kept through challenges, refusals and servers that go silent, the message-waiting
// subscription with its retries, BYEs and MESSAGEs that a challenge must not lose, REFERs.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/system.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/callback.h"
#include "sipua/contact.h"
#include "sipua/digest.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/line/report.h"
#include "sipua/phone.h"
#include "sipua/runtime/log.h"
#include "sipua/settings.h"
#include "sipua/sip_status.h"
#include "sipua/sipmsg.h"
#include "sipua/transfer.h"

namespace sipua {

namespace {

using namespace std::chrono_literals;
namespace status = sip_status;

constexpr auto contact_retry_delay = 5000ms;
constexpr std::string_view ccp_login_state = "LOGIN";
constexpr auto challenge_retry_delay = 4000ms;
constexpr int challenges_before_long_retry = 4;
constexpr auto empty_login_retry_delay = 120000ms;
constexpr auto subscribe_failure_step = 10000ms;
constexpr int subscribe_failure_cap = 30;
// Once the failures reach the cap the subscription is retried hourly.
constexpr auto subscribe_capped_delay = std::chrono::milliseconds(3600s);
constexpr int roip_failure_limit = 29;
constexpr int refused_registrations_before_event = 2;
constexpr int max_auth_tries = 5;
constexpr int refresh_percent = 50;        // a grant is refreshed at its half
constexpr int short_refresh_percent = 30;  // or, with --exp-mode, a long one at 30%
constexpr int long_grant_seconds = 300;    // what --exp-mode counts as long
constexpr std::string_view default_port_text = "5060";
constexpr std::string_view date_format = "%a, %d %b %Y %H:%M:%S";

int refused_registrations = 0;  // 403 answers to REGISTER, over all accounts

int number_of(const char* text, int fallback = -1) {
  if (text == nullptr) return fallback;
  const std::string_view s(text);
  int value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  return error == std::errc{} && end != s.data() ? value : fallback;
}

// A share of an expiry in seconds as a delay: the expiry is a server's number, so the product is
// taken in 64 bits (the timers hold it to what they can wait).
std::chrono::milliseconds share_of(int expiry_seconds, int percent) {
  return std::chrono::milliseconds(std::chrono::seconds(expiry_seconds)) * percent / 100;
}

int status_of(const osip_message_t* m) { return m == nullptr ? 0 : m->status_code; }

bool is_backup_mode() { return (config().backup_svr || config().pmode == 2) && !config().mul_svr; }

// The account after this one in its group, in configuration order.
alias* next_account(alias& account) {
  bool seen = false;
  for (const auto& a : account.owner().accounts) {
    if (seen) return a.get();
    if (a.get() == &account) seen = true;
  }
  return nullptr;
}

int registered_count(const group& g) {
  int count = 0;
  for (const auto& a : g.accounts)
    if (a->state == alias_state::registered) ++count;
  return count;
}

void lost_registration(group& g) {
  const bool registry_fail = config().old_ui == ui_dialect::ccp && config().omode == 2;
  g.change_state(registry_fail ? line_event::lne_registry_fail : line_event::lne_disconnect);
}

line* first_line(group& g) { return g.lines.first(); }

void forget_register(contact& number) {
  number.register_transaction = nullptr;
  number.challenges = 0;
}

void forget_credentials(contact& number) {
  number.www_challenge.reset();
  number.proxy_challenge.reset();
  number.authorization.reset();
  number.proxy_authorization.reset();
}

// Tells the operator how an account's registration stands, on the always-on log and once per
// change: a server that keeps refusing is retried for ever, and would fill the log.
void tell_registration(alias& account, const contact* number, const std::string& outcome) {
  if (account.registration_told == outcome) return;
  account.registration_told = outcome;
  if (number == nullptr) number = account.contacts.first();
  notice("registration of %s at %s %s", number != nullptr ? number->dial_digits.c_str() : "",
         account.server.c_str(), outcome.c_str());
}

std::string refusal(const osip_message_t& response) {
  const char* reason = response.reason_phrase != nullptr ? response.reason_phrase : "";
  return "refused: " + std::to_string(response.status_code) + " " + reason;
}

contact* contact_holding(alias& account, osip_transaction_t* t) {
  return account.contacts.search([t](const contact& c) { return c.register_transaction == t; });
}

// A radio link whose registration keeps failing starts the program afresh.
void give_up_after_many_failures(group& g) {
  if (line* l = first_line(g); l != nullptr && ++l->registration_failures > roip_failure_limit)
    std::exit(exit_fatal);
}

// With backup servers the next one takes over from the one that failed; after the last, none.
void fail_over(alias& account) {
  alias* next = next_account(account);
  if (next == nullptr) {
    lost_registration(account.owner());
  } else if (next->state == alias_state::unregistered) {
    next->current_expires = next->expires;
    restart_register_timer(*next, 0ms);
  }
}

// Without backups the group tells its lines which account dropped out, and whether any is left.
void report_lost(alias& account, const contact* number) {
  group& g = account.owner();
  if (config().roip) give_up_after_many_failures(g);
  if (config().mul_svr || config().mul_num) {
    const int id = config().mul_num && number != nullptr ? number->id + 2 : account.id;
    g.ui_cmd_all("RSIP" + std::to_string(id));
    account.state = alias_state::unregistered;
  }
  if (registered_count(g) == 0) lost_registration(g);
}

// The server went silent, or refused our credentials: a withdrawal is as good as done, a
// registration is tried again later.
void registration_failed(alias& account, const contact* number) {
  if (account.state == alias_state::deregistering) {
    stop_register_timer(account);
    account.owner().ui_cmd_all("LOGOUT");
    return;
  }
  restart_register_timer(account, std::chrono::seconds(config().register_retry_interval));
  if (is_backup_mode())
    fail_over(account);
  else
    report_lost(account, number);
}

void ended_register(phone& p, osip_transaction_t* t) {
  alias* account = p.search_alias_by_transaction(t);
  if (account == nullptr) {
    p.queue_finished(t);
    return;
  }
  contact* number = contact_holding(*account, t);
  const bool unanswered = t->last_response == nullptr;
  if (unanswered && account->state != alias_state::deregistering)
    tell_registration(*account, number, "lost: no answer");
  if (unanswered || status::is_challenge(status_of(t->last_response)))
    registration_failed(*account, number);
  else if (number != nullptr)
    restart_contact_register_timer(*number, contact_retry_delay);
  if (number != nullptr)
    forget_register(*number);
  else
    clear_alias_reg_trans(*account);
  account->state = alias_state::unregistered;
  p.queue_finished(t);
}

void ended_invite(phone& p, osip_transaction_t* t) {
  transfer_invite_ended(p, *t);
  if (line* l = p.search_line_by_transaction(t); l != nullptr && l->active && !l->active->dialog) {
    l->raise(line_event::lne_timeout);
    if (alias* account = get_registered_alias(l->owner())) {
      account->state = alias_state::unregistered;
      restart_register_timer(*account, 0ms);
      if (alias* next = next_account(*account);
          next != nullptr && next->state == alias_state::unregistered)
        restart_register_timer(*next, 0ms);
      account->invite_transaction = nullptr;
    }
  }
  if (call* c = p.search_call_by_inv_trans(t))
    c->invite_transaction = nullptr;
  else if (call* r = p.search_call_by_reinv_trans(t))
    r->reinvite_transaction = nullptr;
  p.queue_finished(t);
}

void ended_subscribe(phone& p, osip_transaction_t* t) {
  alias* account = p.search_alias_by_sub_trans(t);
  if (account == nullptr) {
    p.queue_finished(t);
    return;
  }
  const int status = status_of(t->last_response);
  if (status == status::ok) {
    account->subscription_failures = 0;
    restart_subscriber_timer(*account, share_of(account->subscription_expires, refresh_percent));
  } else if (status == status::forbidden || status == status::method_not_allowed) {
    account->subscription_failures = 0;
    stop_subscriber_timer(*account);
  } else if (account->subscription_failures + 1 >= subscribe_failure_cap) {
    account->subscription_failures = subscribe_failure_cap;
    restart_subscriber_timer(*account, subscribe_capped_delay);
  } else {
    ++account->subscription_failures;
    restart_subscriber_timer(*account, account->subscription_failures * subscribe_failure_step);
  }
  account->subscribe_transaction = nullptr;
  p.queue_finished(t);
}

// The transaction's request was a withdrawal: every binding with expiry 0.
bool is_unregistration(const osip_transaction_t* t) {
  const osip_message_t* request = t == nullptr ? nullptr : t->orig_request;
  if (request == nullptr) return false;
  osip_contact_t* c = nullptr;
  if (osip_message_get_contact(request, 0, &c) >= 0 && c != nullptr) {
    osip_generic_param_t* expires = nullptr;
    if (osip_contact_param_get_byname(c, const_cast<char*>("expires"), &expires) == 0 &&
        expires != nullptr)
      return number_of(expires->gvalue) == 0;
  }
  osip_header_t* header = nullptr;
  if (osip_message_get_expires(request, 0, &header) >= 0 && header != nullptr)
    return number_of(header->hvalue) == 0;
  return false;
}

void set_clock_from(const osip_message_t& response) {
  osip_header_t* date = nullptr;
  if (osip_message_header_get_byname(&response, "date", 0, &date) < 0 || date == nullptr ||
      date->hvalue == nullptr)
    return;
  set_tz();
  std::tm parsed{};
  // A date that does not parse leaves the clock alone.
  if (strptime(date->hvalue, date_format.data(), &parsed) == nullptr) return;
  const std::time_t seconds = std::mktime(&parsed);
  if (seconds < 0) return;
  platform::set_system_time(std::chrono::seconds(seconds));
}

void report_registration(alias& account, contact* number) {
  group& g = account.owner();
  if (line* l = first_line(g)) l->registration_failures = 0;
  std::string text;
  if (account.state == alias_state::unregistered)
    text = "logout";
  else if (config().mul_num && number != nullptr)
    text = "SVRD" + std::to_string(number->id + 2);
  else
    text = "SVRD" + std::to_string(account.id);
  // The old dialect has no registration text; the CCP dialect has one report for both ways.
  if (config().old_ui == ui_dialect::ccp) text = build_register_state(ccp_login_state);
  if (config().old_ui != ui_dialect::old)
    for (const auto& l : g.lines) l->ui_cmd(text);
}

// Several numbers withdraw one by one; the account is out once the last has answered.
void withdrawal_answered(alias& account, contact& answered) {
  forget_register(answered);
  if (account.unregister_answered(answered)) {
    account.state = alias_state::unregistered;
    stop_register_timer(account);
  }
}

// A grant of 0 would refresh at once for ever, and one below the server's minimum is refused by
// it: the previous expiry stays.
void take_grant(phone& p, alias& account, osip_message_t& response) {
  const int granted = get_expires_in_response(p, response, account.expires);
  if (granted > 0 && granted >= account.min_expires) {
    account.expires = granted;
    account.current_expires = granted;
  }
  const bool short_refresh = config().exp_mode != 0 && account.expires >= long_grant_seconds;
  restart_register_timer(
      account, share_of(account.expires, short_refresh ? short_refresh_percent : refresh_percent));
}

// The backups after a server that took us are withdrawn from.
void withdraw_backups(phone& p, alias& account) {
  for (alias* later = next_account(account); later != nullptr; later = next_account(*later)) {
    stop_register_timer(*later);
    if (later->state != alias_state::unregistered && later->state != alias_state::deregistering)
      later->unregister(p.owner().timers);
  }
}

void registration_granted(phone& p, alias& account, osip_message_t& response, contact* holder,
                          contact* number) {
  account.state = alias_state::registered;
  take_grant(p, account, response);
  if (is_backup_mode()) withdraw_backups(p, account);
  if (holder != nullptr) forget_register(*holder);
  if (number != nullptr && number != holder) number->challenges = 0;
  account.owner().change_state(line_event::lne_connect);
  config().reg_send_star = false;
}

void register_2xx(phone& p, osip_transaction_t* t, osip_message_t& response) {
  if (config().update_system_time) set_clock_from(response);
  alias* account = p.search_alias_by_transaction(t);
  if (account == nullptr) return;
  contact* number = get_contact_from_msg(response, *account);
  contact* holder = contact_holding(*account, t);
  if (account->state == alias_state::deregistering || is_unregistration(t)) {
    withdrawal_answered(*account, holder != nullptr   ? *holder
                                  : number != nullptr ? *number
                                                      : *account->current);
  } else {
    registration_granted(p, *account, response, holder, number);
  }
  p.queue_finished(t);
  tell_registration(*account, number,
                    account->state == alias_state::registered ? "accepted" : "withdrawn");
  report_registration(*account, number);
}

// The server's tag of the subscription's dialog, which its refreshes and retries must carry.
void learn_remote_tag(alias& account, osip_message_t& response) {
  osip_generic_param_t* tag = nullptr;
  if (response.to != nullptr && osip_to_get_tag(response.to, &tag) == 0 && tag != nullptr &&
      tag->gvalue != nullptr)
    account.subscription_remote_tag = tag->gvalue;
}

void subscribe_2xx(phone& p, osip_transaction_t* t, osip_message_t& response) {
  const int granted = get_expires_in_response(p, response, 0);
  alias* account = p.search_alias_by_sub_trans(t);
  if (account == nullptr) return;
  learn_remote_tag(*account, response);
  if (granted > 0) account->subscription_expires = granted;
  account->subscription_failures = 0;
  account->subscribe_auth_tries = 0;
  restart_subscriber_timer(*account, share_of(account->subscription_expires, refresh_percent));
  p.queue_finished(t);
  account->subscribe_transaction = nullptr;
}

void store_challenge(contact& number, const osip_message_t& response) {
  forget_credentials(number);
  osip_www_authenticate_t* www = nullptr;
  osip_www_authenticate_t* proxy = nullptr;
  osip_message_get_www_authenticate(&response, 0, &www);
  osip_message_get_proxy_authenticate(&response, 0, &proxy);
  osip_www_authenticate_t* copy = nullptr;
  if (www != nullptr) {
    if (osip_www_authenticate_clone(www, &copy) == 0) {
      if (copy->realm == nullptr) copy->realm = osip_strdup("\"\"");
      number.www_challenge.reset(copy);
    }
  } else if (proxy != nullptr && osip_www_authenticate_clone(proxy, &copy) == 0) {
    number.proxy_challenge.reset(copy);
  }
}

// A challenge to our first try is the usual road; one to our credentials refuses them, and is
// answered again more and more slowly.
void register_challenged(phone& p, osip_transaction_t* t, alias& account,
                         osip_message_t& response) {
  contact* number = get_contact_from_msg(response, account);
  if (number == nullptr) return;
  const bool login_mode = config().pmode == 2 || config().login_logout;
  if (login_mode && number->login.empty()) {
    // Nothing to answer with until the user logs in.
    if (line* l = first_line(account.owner())) l->raise(line_event::lne_auth);
    restart_register_timer(account, empty_login_retry_delay);
    p.queue_finished(t);
    return;
  }
  store_challenge(*number, response);
  from_ptr saved;
  osip_from_t* from = nullptr;
  if (response.from != nullptr && osip_from_clone(response.from, &from) == 0) saved.reset(from);
  number->saved_from = std::move(saved);
  const auto delay =
      number->challenges == 0 ? 0ms
      : number->challenges > challenges_before_long_retry
          ? std::chrono::milliseconds(std::chrono::seconds(config().register_retry_interval))
          : challenge_retry_delay;
  restart_contact_register_timer(*number, delay);
  ++number->challenges;
  p.queue_finished(t);
  if (number->register_transaction == t) number->register_transaction = nullptr;
}

// In login mode repeated refusals tell the line whether the credentials or the number failed.
void register_forbidden(alias& account, const osip_message_t& response) {
  if (config().pmode != 2 && !config().login_logout) return;
  contact* number = get_contact_from_msg(response, account);
  if (number == nullptr) return;
  if (++refused_registrations <= refused_registrations_before_event) return;
  refused_registrations = 0;
  if (line* l = first_line(account.owner()))
    l->raise(number->challenges != 0 ? line_event::lne_reauth : line_event::lne_errid);
}

// The server names the shortest expiry it takes, and is asked again at once with it.
void register_too_brief(alias& account, osip_message_t& response) {
  osip_header_t* header = nullptr;
  if (osip_message_header_get_byname(&response, "min-expires", 0, &header) < 0 || header == nullptr)
    osip_message_header_get_byname(&response, "expires", 0, &header);
  const int value = header == nullptr ? -1 : number_of(header->hvalue);
  if (value < 0) return;
  account.expires = account.current_expires = account.min_expires = value;
  restart_register_timer(account, 0ms);
}

void register_conflict(alias& account) {
  if (config().ignore_reg_409)
    restart_register_timer(account, share_of(account.expires, refresh_percent));
  else
    account.owner().ui_cmd_all("LOGOUT");
}

void register_4xx(phone& p, osip_transaction_t* t, osip_message_t& response) {
  alias* account = p.search_alias_by_transaction(t);
  if (account == nullptr) return;
  const int status = response.status_code;
  const bool challenge = status::is_challenge(status);
  if (status != status::interval_too_brief)
    if (contact* number = get_contact_from_msg(response, *account);
        !challenge || (number != nullptr && number->challenges != 0))
      tell_registration(*account, number, refusal(response));
  if (challenge) {
    register_challenged(p, t, *account, response);
  } else if (status == status::forbidden) {
    register_forbidden(*account, response);
  } else if (status == status::interval_too_brief) {
    register_too_brief(*account, response);
  } else if (status == status::conflict) {
    register_conflict(*account);
  } else if (contact* number = get_contact_from_msg(response, *account)) {
    forget_credentials(*number);
  }
}

void subscribe_4xx(phone& p, osip_transaction_t* t, osip_message_t& response) {
  alias* account = p.search_alias_by_sub_trans(t);
  if (account == nullptr) return;
  learn_remote_tag(*account, response);
  const int status = response.status_code;
  if (!status::is_challenge(status) || t->orig_request == nullptr) return;
  if (account->subscribe_auth_tries >= max_auth_tries) return;  // left to the retry schedule
  ++account->subscribe_auth_tries;
  build_subscribe_msg_with_auth(*t->orig_request, response, *account);
}

void bye_4xx(phone& p, osip_transaction_t* t, osip_message_t& response) {
  alias* account = p.search_alias_by_bye_transaction(t);
  if (account == nullptr) return;
  const int status = response.status_code;
  if (!status::is_challenge(status) || t->orig_request == nullptr) return;
  if (account->bye_auth_tries >= max_auth_tries) {
    account->bye_transaction = nullptr;
    return;
  }
  ++account->bye_auth_tries;
  build_bye_msg_with_auth(*t->orig_request, response, response, *account);
}

// A relayed SMS must not be lost to a challenge: the MESSAGE goes once more with credentials,
// which the number keeps for its next ones. A MESSAGE that already carried them is refused.
void message_4xx(phone& p, osip_transaction_t* t, osip_message_t& response) {
  const osip_message_t* request = t->orig_request;
  if (!status::is_challenge(response.status_code) || request == nullptr) return;
  if (osip_list_size(&request->authorizations) > 0 ||
      osip_list_size(&request->proxy_authorizations) > 0)
    return;
  const char* user = request->from != nullptr && request->from->url != nullptr
                         ? request->from->url->username
                         : nullptr;
  if (user == nullptr) return;
  alias* account = nullptr;
  for (const auto& g : p.groups)
    if ((account = g->search_by_alias(user)) != nullptr) break;
  contact* number = account != nullptr ? account->find_contact(user) : nullptr;
  if (number != nullptr) build_message_msg_with_auth(*request, response, *account, *number);
}

void refer_failed(phone& p, const osip_transaction_t* t, osip_message_t& response) {
  const int status = response.status_code;
  if (status::is_challenge(status) &&
      transfer_refer_challenged(p, t != nullptr ? t->orig_request : nullptr, response))
    return;
  if (transfer_refer_answered(p, response)) return;
  if (call* c = p.search_call_by_dialog_uac(response); c != nullptr && c->owner().active.get() == c)
    c->owner().raise(line_event::lne_fail);
}

}  // namespace

void kill_transaction(int, osip_transaction_t* t) {
  app* a = app_of(t);
  if (a == nullptr) return;
  phone& p = a->phone;
  const osip_message_t* request = t->orig_request;
  const std::string_view method =
      request != nullptr && request->sip_method != nullptr ? request->sip_method : "";
  if (method == "REGISTER")
    ended_register(p, t);
  else if (method == "INVITE")
    ended_invite(p, t);
  else if (method == "SUBSCRIBE" && p.message_waiting != 0)
    ended_subscribe(p, t);
  else {
    // A REFER that timed out ends its transfer as a refused one would.
    if (method == "REFER") transfer_refer_lost(p, *t);
    p.queue_finished(t);
  }
}

int get_expires_in_response(phone& p, osip_message_t& response, int cap) {
  int result = -1;
  osip_header_t* header = nullptr;
  if (osip_message_header_get_byname(&response, "expires", 0, &header) >= 0 && header != nullptr) {
    result = number_of(header->hvalue);
  } else {
    const auto colon = p.contact_address.find(':');
    const std::string own_port = colon == std::string::npos ? std::string(default_port_text)
                                                            : p.contact_address.substr(colon + 1);
    for (int i = 0;; ++i) {
      osip_contact_t* c = nullptr;
      if (osip_message_get_contact(&response, i, &c) < 0 || c == nullptr) break;
      if (c->url == nullptr) continue;  // "*"
      const std::string_view port =
          c->url->port != nullptr ? std::string_view(c->url->port) : default_port_text;
      if (port != own_port) continue;
      osip_generic_param_t* expires = nullptr;
      if (osip_contact_param_get_byname(c, const_cast<char*>("expires"), &expires) == 0 &&
          expires != nullptr)
        result = number_of(expires->gvalue);
      break;
    }
  }
  if (config().exp_mode != 0 && result > cap) result = cap;
  return result;
}

void set_tz() {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("TZ", "GMT+0", 1);
  tzset();
}

void clear_alias_reg_trans(alias& account) {
  for (const auto& c : account.contacts) forget_register(*c);
}

contact* get_contact_from_msg(const osip_message_t& message, alias& account) {
  const char* user = message.from != nullptr && message.from->url != nullptr
                         ? message.from->url->username
                         : nullptr;
  if (user != nullptr)
    if (contact* number = account.find_contact(user)) return number;
  return config().cid_fw_mode != 0 ? account.current : nullptr;
}

void nict_status_2xx_received(int, osip_transaction_t* t, osip_message_t* response) {
  app* a = app_of(t);
  if (a == nullptr || response == nullptr || response->status_code == 0) return;
  phone& p = a->phone;
  const std::string_view method = method_of(*response);
  if (method == "REGISTER") {
    if (response->status_code == status::ok) register_2xx(p, t, *response);
  } else if (method == "REFER") {
    // Transfer sessions come with the calls; a REFER outside one completes on its line.
    if (transfer_refer_answered(p, *response)) return;
    if (call* c = p.search_call_by_dialog_uac(*response);
        c != nullptr && c->owner().active.get() == c)
      c->owner().raise(line_event::lne_success);
  } else if (method == "SUBSCRIBE") {
    if (response->status_code == status::ok && p.message_waiting != 0)
      subscribe_2xx(p, t, *response);
  } else if (method == "BYE") {
    if (alias* account = p.search_alias_by_bye_transaction(t)) {
      account->bye_transaction = nullptr;
      account->bye_auth_tries = 0;
    }
  }
}

void nict_status_4xx_received(int, osip_transaction_t* t, osip_message_t* response) {
  app* a = app_of(t);
  if (a == nullptr || response == nullptr || response->status_code == 0) return;
  phone& p = a->phone;
  const std::string_view method = method_of(*response);
  if (method == "REGISTER") {
    register_4xx(p, t, *response);
  } else if (method == "REFER") {
    refer_failed(p, t, *response);
  } else if (method == "SUBSCRIBE") {
    if (p.message_waiting != 0) subscribe_4xx(p, t, *response);
  } else if (method == "BYE") {
    bye_4xx(p, t, *response);
  } else if (method == "MESSAGE") {
    message_4xx(p, t, *response);
  } else if (method == "INFO") {
    if (config().roip && response->status_code == status::call_does_not_exist)
      if (call* c = p.search_call_by_dialog_uac(*response))
        c->owner().raise(line_event::lne_call_end);
  }
}

void nict_status_err_received(int, osip_transaction_t* t, osip_message_t* response) {
  app* a = app_of(t);
  if (a == nullptr || response == nullptr || response->status_code == 0) return;
  const std::string_view method = method_of(*response);
  if (method == "REFER") {
    refer_failed(a->phone, t, *response);
  } else if (method == "REGISTER") {
    if (alias* account = a->phone.search_alias_by_transaction(t))
      tell_registration(*account, get_contact_from_msg(*response, *account), refusal(*response));
  }
}

}  // namespace sipua
