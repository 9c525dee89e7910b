// Requests that arrive outside an INVITE: CANCEL, BYE, OPTIONS, INFO, REGISTER, NOTIFY, REFER
// and MESSAGE. Each is answered here and acts on its call through line events or port texts.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/store.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/call.h"
#include "sipua/callback.h"
#include "sipua/contact.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/line/report.h"
#include "sipua/osip-additions/stack.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/runtime/text.h"
#include "sipua/settings.h"
#include "sipua/sipmsg.h"
#include "sipua/transfer.h"
#include "sipua/transport.h"

namespace sipua {

namespace {

constexpr std::size_t max_port_text = 1023;
constexpr std::string_view telephone_event_type = "audio/telephone-event";
constexpr std::string_view local_date_format = "%a,  %d  %b  %Y  %H:%M:%S GMT";
constexpr std::string_view registrar_expires = "300";
// The keys of a telephone event (RFC 4733): 0-9, *, #, A-D.
constexpr std::string_view event_keys = "0123456789*#ABCD";

std::string_view text_of(const char* s) { return s == nullptr ? std::string_view{} : s; }

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

std::string_view request_user(const osip_message_t& m) {
  return m.req_uri != nullptr ? text_of(m.req_uri->username) : std::string_view{};
}

// The group and account whose number is this user.
group* group_of_user(phone& p, std::string_view user, alias** account = nullptr) {
  if (user.empty()) return nullptr;
  for (const auto& g : p.groups)
    if (alias* a = g->search_by_alias(user)) {
      if (account != nullptr) *account = a;
      return g.get();
    }
  return nullptr;
}

std::string body_of(const osip_message_t& m) {
  osip_body_t* body = nullptr;
  if (osip_message_get_body(&m, 0, &body) != 0 || body == nullptr || body->body == nullptr)
    return {};
  return std::string(body->body, body->length);
}

std::string content_type_of(const osip_message_t& m) {
  const osip_content_type_t* type = m.content_type;
  if (type == nullptr || type->type == nullptr || type->subtype == nullptr) return {};
  return std::string(type->type) + "/" + type->subtype;
}

int id_shown(const alias& account) { return account.id - 1; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The value after the separator, blanks skipped; empty when there is none.
std::string_view value_after(std::string_view line, char separator) {
  const auto at = line.find(separator);
  return at == std::string_view::npos ? std::string_view{} : skip_blanks(line.substr(at + 1));
}

void missed_call_record(phone& p, line& l, const call& c, const osip_message_t& cancel) {
  const std::string user = call_get_user_name(c);
  const std::string name = call_get_display_name(c);
  if (config().old_ui == ui_dialect::ccp) {
    l.ui_cmd(build_cdr("IN", user, name, 0, 0));
    return;
  }
  if (config().old_ui == ui_dialect::old) return;
  group* g = group_of_user(p, user);
  if (g == nullptr) g = p.groups.first();
  if (g == nullptr) return;
  const std::string_view called = request_user(cancel);
  const alias* account = g->accounts.search(
      [&](const alias& a) { return !called.empty() && a.find_contact(called) != nullptr; });
  if (account == nullptr) return;
  ui_text text("CDR I ");
  if (config().mul_svr) text.literal("#" + std::to_string(id_shown(*account)));
  text.field(user).literal(" \"").field(name).literal("\" 0 0");
  l.ui_cmd(text);
}

constexpr std::string_view relayed_body_type = "text/plain";

// Text as it is: plain text with no content coding (a compressed receipt is not text).
bool plain_text_body(const osip_message_t& m) {
  return iequals(content_type_of(m), relayed_body_type) &&
         osip_list_size(&m.content_encodings) == 0;
}

// portd sends what reaches the GSM line on as an SMS.
bool sms_relay_on() { return platform::getsyscfg("SMS_MODE").value_or("") == "RELAY"; }

// An INVITE server transaction that has not sent its final answer yet.
bool still_ringing(const call& c) {
  return c.invite_transaction != nullptr && c.invite_transaction->state == IST_PROCEEDING;
}

}  // namespace

void arm_unanswered_cleanup(app& a, osip_transaction_t* t) {
  if (t != nullptr)
    ktimer_set<&unanswered_timeout>(a.timers, osip_timer_value().non_invite_timeout, t);
}

int unanswered_timeout(osip_transaction_t* t) {
  if (app* a = app_of(t)) a->phone.queue_finished(t);
  return 0;
}

void nist_subscribe_received(int, osip_transaction_t* t, osip_message_t*) {
  if (app* a = app_of(t)) arm_unanswered_cleanup(*a, t);
}

int answer_request(osip_transaction_t* t, const osip_message_t& request, phone& p, int status,
                   bool random_tag, const std::function<void(osip_message_t&)>& extra) {
  message_ptr response;
  if (build_response_msg(response, request, p, status) != 0 || !response) return -1;
  if (random_tag)
    add_to_tag_once(*response,
                    t != nullptr ? osip_call_id_new_random() : stateless_tag(request, status));
  if (extra) extra(*response);
  if (t == nullptr) return send_stateless(p.owner(), *response);
  return hand_to_transaction(t, std::move(response));
}

void add_to_tag_once(osip_message_t& response, std::string_view tag) {
  osip_generic_param_t* existing = nullptr;
  if (response.to == nullptr || tag.empty()) return;
  // A request inside a dialog already carries our tag in its To; a second would break it.
  if (osip_to_get_tag(response.to, &existing) == 0 && existing != nullptr) return;
  osip_to_set_tag(response.to, osip_strdup(std::string(tag).c_str()));
}

int hand_to_transaction(osip_transaction_t* t, message_ptr response) {
  if (t == nullptr || !response) return -1;
  osip_event_t* event = osip_new_outgoing_sipmessage(response.get());
  if (event == nullptr) return -1;
  response.release();  // the event carries it into the transaction
  event->transactionid = t->transactionid;
  osip_transaction_add_event(t, event);
  return 0;
}

int get_header_byname(const osip_message_t& message, std::string_view name) {
  osip_header_t* header = nullptr;
  if (osip_message_header_get_byname(&message, std::string(name).c_str(), 0, &header) < 0 ||
      header == nullptr || header->hvalue == nullptr)
    return -1;
  const std::string_view value = header->hvalue;
  if (iequals_prefix(value, "refer")) return 1;
  if (iequals(value, "message-summary")) return 2;
  return -1;
}

std::string get_mid(const osip_message_t& message) {
  osip_header_t* header = nullptr;
  if (osip_message_header_get_byname(&message, "message-id", 0, &header) < 0 || header == nullptr ||
      header->hvalue == nullptr)
    return "0";
  return header->hvalue;
}

std::string get_username_from_msg(const osip_message_t& message) {
  return message.from != nullptr && message.from->url != nullptr
             ? std::string(text_of(message.from->url->username))
             : std::string();
}

contact* get_contact_from_received_msg(const osip_message_t& message, alias& account) {
  const std::string_view user = message.to != nullptr && message.to->url != nullptr
                                    ? text_of(message.to->url->username)
                                    : std::string_view{};
  return user.empty() ? nullptr : account.find_contact(user);
}

int parse_sip_body(std::string_view body, line& l) {
  struct keyword {
    std::string_view word;
    char separator;  // 0: the keyword alone
    std::string_view prefix, suffix;
  };
  static constexpr keyword keywords[] = {{"signal", '=', "DTMF ", ""},
                                         {"calling-number", ':', "SCRI ", " pending"},
                                         {"stop CallWaitingTone", 0, "SCRI", ""},
                                         {"PTT", '=', "PTT ", ""}};
  bool first = true;
  while (!body.empty()) {
    const auto cr = body.find('\r');
    // The first line counts without a carriage return; later ones only with one.
    if (cr == std::string_view::npos && !first) break;
    const std::string_view text = body.substr(0, cr);
    body = cr == std::string_view::npos ? std::string_view{} : body.substr(cr + 1);
    if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
    first = false;
    for (const auto& k : keywords) {
      if (!iequals_prefix(text, k.word)) continue;
      if (k.separator == 0) {
        l.ui_cmd(std::string(k.prefix));
        return 0;
      }
      const std::string_view value = value_after(text, k.separator);
      if (value.empty()) continue;
      l.ui_cmd(ui_text(k.prefix).field(value).literal(k.suffix));
      return 0;
    }
  }
  return -1;
}

void nist_cancel_received(int, osip_transaction_t* t, osip_message_t* request) {
  app* a = app_of(t);
  if (a == nullptr || request == nullptr) return;
  phone& p = a->phone;
  call* c = p.search_call_by_dialog_uas(*request);
  if (c == nullptr) {
    answer_request(t, *request, p, 481, false);
    return;
  }
  answer_request(t, *request, p, 200, false);
  // A CANCEL that crosses our 200 comes too late: the call stands and the peer sends BYE.
  if (!still_ringing(*c)) return;
  if (c->invite_transaction->orig_request != nullptr) {
    message_ptr terminated;
    if (build_response_msg(terminated, *c->invite_transaction->orig_request, p, 487) == 0 &&
        terminated) {
      if (c->dialog && c->dialog->local_tag != nullptr)
        add_to_tag_once(*terminated, c->dialog->local_tag);
      hand_to_transaction(c->invite_transaction, std::move(terminated));
    }
  }
  line& l = c->owner();
  if (l.active.get() == c) {
    l.raise(line_event::lne_call_end);
    if (l.active.get() == c) call_end(*c);
    return;
  }
  missed_call_record(p, l, *c, *request);
  call_end(*c);
  l.raise(line_event::lne_refresh);
}

void nist_bye_received(int, osip_transaction_t* t, osip_message_t* request) {
  app* a = app_of(t);
  if (a == nullptr || request == nullptr) return;
  phone& p = a->phone;
  if (transfer_bye_received(p, *request)) {
    answer_request(t, *request, p, 200, false);
    return;
  }
  call* c = p.search_call_by_dialog_uas(*request);
  if (c == nullptr) {
    answer_request(t, *request, p, config().pmode == 1 ? 200 : 481, false);
    return;
  }
  answer_request(t, *request, p, 200, false);
  line& l = c->owner();
  if (l.active.get() == c) {
    l.raise(line_event::lne_call_end);
    return;
  }
  c->close_media();
  if (l.state == line_state::holding && l.pending.search([c](const call& p) { return &p == c; })) {
    // We hold this call: the line reports its end and lets it go. It stays on the pending
    // list marked as ended, so the line ends this call and no other.
    c->mark_ended();
    l.raise(line_event::lne_refresh);
    // A line that had no use for it does not keep a call that has ended.
    while (call* left = l.pending.search([](const call& p) { return p.end_time != 0; }))
      call_end(*left);
    return;
  }
  call_end(*c);
  l.raise(line_event::lne_refresh);
}

void nist_options_received(int, osip_transaction_t* t, osip_message_t* request) {
  app* a = app_of(t);
  if (a == nullptr || request == nullptr) return;
  options_answer(t, a->phone, *request);
}

void options_answer(osip_transaction_t* t, phone& p, const osip_message_t& request) {
  const std::string_view user = request_user(request);
  if (user.empty()) {
    answer_request(t, request, p, 400, true);
    return;
  }
  group* g = group_of_user(p, user);
  if (g == nullptr || g->lines.empty()) {
    answer_request(t, request, p, 404, true);
    return;
  }
  answer_request(t, request, p, 200, true, [&](osip_message_t& m) {
    set_contact(m, *g);
    osip_message_set_allow(&m, std::string(allow_text).c_str());
    osip_message_set_content_length(&m, "0");
  });
}

void nist_info_received(int, osip_transaction_t* t, osip_message_t* request) {
  app* a = app_of(t);
  if (a == nullptr || request == nullptr) return;
  phone& p = a->phone;
  call* c = p.search_call_by_dialog_uas(*request);
  if (c == nullptr) {
    answer_request(t, *request, p, 481, false);
    return;
  }
  const std::string body = body_of(*request);
  if (iequals_prefix(content_type_of(*request), telephone_event_type)) {
    // The event's first byte is its key; without a body there is no digit to pass on.
    if (!body.empty()) {
      const auto key = static_cast<unsigned char>(body.front());
      if (key < event_keys.size()) c->owner().ui_cmd("DTMF " + std::string(1, event_keys[key]));
    }
  } else if (!body.empty()) {
    parse_sip_body(body, c->owner());
  }
  answer_request(t, *request, p, 200, false);
}

void nist_register_received(int, osip_transaction_t* t, osip_message_t* request) {
  app* a = app_of(t);
  if (a == nullptr || request == nullptr) return;
  if (!registrar_admits(*a, a->last_source)) {
    answer_request(t, *request, a->phone, 403, false);
    return;
  }
  answer_request(t, *request, a->phone, 200, false, [](osip_message_t& m) {
    osip_message_set_expires(&m, registrar_expires.data());
    osip_message_set_allow(&m, std::string(allow_text).c_str());
  });
  handle_register(*a, *request);
}

int process_notify_for_message_summary(const osip_message_t& notify, phone& p) {
  const std::string body = body_of(notify);
  if (body.empty()) return -1;
  int waiting = -1, count = -1;
  std::string_view rest = skip_blanks(body);
  while (!rest.empty()) {
    const auto newline = rest.find('\n');
    if (newline == std::string_view::npos) break;  // only whole lines count
    const std::string_view text = rest.substr(0, newline);
    rest = rest.substr(newline + 1);
    if (iequals_prefix(text, "Voice-Message") || iequals_prefix(text, "Voicemail")) {
      const auto colon = text.find(':');
      if (colon == std::string_view::npos) return -1;
      const auto slash = text.find('/', colon);
      if (slash == std::string_view::npos) return -1;
      const std::string digits(skip_blanks(text.substr(colon + 1, slash - colon - 1)));
      count = std::atoi(digits.c_str());
      break;
    }
    if (iequals_prefix(text, "Messages-Waiting")) {
      if (text.find(':') == std::string_view::npos) return -1;
      waiting = iequals_prefix(value_after(text, ':'), "yes") ? 1 : 0;
    }
  }
  alias* account = nullptr;
  group* g = group_of_user(p, request_user(notify), &account);
  if (g == nullptr) return -1;
  line* l = g->lines.first();
  if (l == nullptr || config().old_ui != ui_dialect::plain) return 0;
  std::string word;
  if (count > 0) {
    if (p.message_waiting == 0) return 0;
    word = "MWI" + std::to_string(count);
  } else if (count == 0 || waiting == 0) {
    word = "MWI";
  } else if (waiting == 1) {
    word = "MWI1";
  } else {
    return 0;
  }
  if (config().mul_svr) {
    if (account == nullptr) return 0;
    word = "LINE" + std::to_string(id_shown(*account)) + " " + word;
  }
  l->ui_cmd(word);
  return 0;
}

void nist_notify_received(int, osip_transaction_t* t, osip_message_t* request) {
  app* a = app_of(t);
  if (a == nullptr || request == nullptr) return;
  phone& p = a->phone;
  const int kind = get_header_byname(*request, "event");
  if (kind == 2) {
    answer_request(t, *request, p, 200, false, [](osip_message_t& m) {
      const std::time_t now = std::time(nullptr);
      std::tm local{};
      localtime_r(&now, &local);
      char date[64] = {};
      std::strftime(date, sizeof date, local_date_format.data(), &local);
      osip_message_set_header(&m, "Date", date);
    });
    process_notify_for_message_summary(*request, p);
    return;
  }
  if (kind == 1) {
    // Transfer progress belongs to the transfer sessions; the NOTIFY is acknowledged first,
    // since the outcome may end the dialog it came in.
    answer_request(t, *request, p, 200, true);
    transfer_notify_received(p, *request);
    return;
  }
  // Other events are left unanswered; the stack then frees the transaction after its time-out.
  arm_unanswered_cleanup(*a, t);
}

int message_process(app& a, const osip_message_t& message, osip_transaction_t* t) {
  phone& p = a.phone;
  alias* account = nullptr;
  group* g = group_of_user(p, request_user(message), &account);
  line* l = g == nullptr ? nullptr : g->lines.first();
  const std::string body = body_of(message);
  if (l == nullptr || body.empty()) return -1;
  // The port passes the text on, the GSM port as an SMS: any other body would go out as bytes.
  if (!plain_text_body(message)) {
    answer_request(t, message, p, 415, true, [](osip_message_t& m) {
      osip_message_set_accept(&m, std::string(relayed_body_type).c_str());
      osip_message_set_accept_encoding(&m, "identity");
      osip_message_set_content_length(&m, "0");
    });
    return 0;
  }
  if (is_gsm_port_line(*l) && sms_relay_on() && !paid_line_admits(a, account, a.last_source)) {
    answer_request(t, message, p, 403, true,
                   [](osip_message_t& m) { osip_message_set_content_length(&m, "0"); });
    return 0;
  }
  const std::string from = get_username_from_msg(message);
  ui_text text("MSG ");
  if (config().mul_svr || config().mul_num) {
    int index = 1;
    if (config().mul_svr && account != nullptr) index = id_shown(*account);
    if (config().mul_num && account != nullptr)
      if (const contact* number = get_contact_from_received_msg(message, *account))
        index = number->id + 1;
    text = ui_text("MSG#" + std::to_string(index) + " ");
  }
  text.field(from).literal(" ").field(get_mid(message)).literal(" ");
  text.field(body, ui_field::message_body);
  const std::string whole = text.str().substr(0, max_port_text);
  if (answer_request(t, message, p, 200, true,
                     [](osip_message_t& m) { osip_message_set_content_length(&m, "0"); }) != 0)
    return -1;
  l->ui_cmd(whole);
  return 0;
}

int refer_process(app& a, const osip_message_t& refer, osip_transaction_t* t) {
  phone& p = a.phone;
  call* c = p.search_call_by_dialog_uas(const_cast<osip_message_t&>(refer));
  if (c == nullptr || c->owner().active.get() != c) return -1;
  osip_header_t* refer_to = nullptr;
  if (osip_message_header_get_byname(&refer, "refer-to", 0, &refer_to) < 0 || refer_to == nullptr ||
      refer_to->hvalue == nullptr)
    return -1;
  if (p.transfer_invite(c->owner(), refer_to->hvalue) != 0) return -1;
  return answer_request(t, refer, p, 202, true,
                        [](osip_message_t& m) { osip_message_set_content_length(&m, "0"); });
}

void nist_unknown_request_received(int, osip_transaction_t* t, osip_message_t* request) {
  app* a = app_of(t);
  if (a == nullptr || request == nullptr || request->sip_method == nullptr) return;
  const std::string_view method = request->sip_method;
  int result = 0;
  if (method.starts_with("REFER"))
    result = refer_process(*a, *request, t);
  else if (method.starts_with("MESSAGE"))
    result = message_process(*a, *request, t);
  else {
    arm_unanswered_cleanup(*a, t);
    return;
  }
  if (result < 0)
    answer_request(t, *request, a->phone, 400, true,
                   [](osip_message_t& m) { osip_message_set_content_length(&m, "0"); });
}

}  // namespace sipua
