// The state report that follows every taken transition: a CCP/1.0 "STATE" message in the new
// dialect, nothing in the others.
#include <array>
#include <optional>
#include <utility>

#include "sipua/line/report.h"

#include "sipua/alias.h"
#include "sipua/call.h"
#include "sipua/contact.h"
#include "sipua/line/line.h"
#include "sipua/settings.h"

namespace sipua {
namespace {

constexpr std::size_t ccp_message_size = 512;  // with its terminating zero
constexpr std::size_t ccp_info_body_size = 256;
constexpr std::size_t name_size = 255;  // the getters' texts, without their zero

std::string cut(std::string text, std::size_t size) {
  if (text.size() > size) text.resize(size);
  return text;
}

const osip_uri_t* remote_url(const call& c) {
  if (!c.dialog || !c.dialog->remote_uri) return nullptr;
  return c.dialog->remote_uri->url;
}

// A display name between double quotes is the text inside them (to the end without a closing
// one); an unquoted one is taken whole.
std::string unquote(std::string_view display) {
  const std::size_t open = display.find('"');
  if (open == std::string_view::npos) return std::string(display);
  const std::string_view inside = display.substr(open + 1);
  return std::string(inside.substr(0, inside.find('"')));
}

constexpr std::pair<int, std::string_view> line_state_cmd_array[] = {
    {line_state::start_in_progress, "START-IN-PROGRESS"},
    {line_state::registry_fail, "REGISTRY-FAIL"},
    {line_state::idle, "IDLE"},
    {line_state::idle_error, "IDLE-ERROR"},
    {line_state::dial, "DIAL"},
    {line_state::dial_error, "DIAL-ERROR"},
    {line_state::dialing, "DIALING"},
    {line_state::remote_busy, "REMOTE-BUSY"},
    {line_state::remote_ringing, "REMOTE-RINGING"},
    {line_state::remote_in_prog, "REMOTE-IN-PROG"},
    {line_state::connected, "CONNECTED"},
    {line_state::call_end, "CALL-END"},
    {line_state::ringing, "RINGING"},
    {line_state::retrieving, "RETRIEVING"},
    {line_state::holding, "HOLDING"},
    {line_state::held, "HELD"},
    {line_state::ct_dial, "CT-DIAL"},
    {line_state::ct_waiting, "CT-WAITING"},
    {line_state::conf_waiting, "CONF-WAITING"},
    {line_state::ct_failed, "CT-FAILED"},
    {line_state::local_conf, "LOCAL-CONF"},
    {line_state::logout, "LOGOUT"},
};

}  // namespace

std::string_view line_state_name(int state) {
  for (const auto& [number, name] : line_state_cmd_array)
    if (number == state) return name;
  return "UNKNOWN";
}

std::string build_ccp_message(std::string_view kind, std::string_view body) {
  std::string message;
  message.append(kind).append(" CCP/1.0\n").append(body).append("\n");
  if (message.size() >= ccp_message_size) message.resize(ccp_message_size - 1);
  return message;
}

std::string build_state_message(std::string_view state_name, std::string_view detail) {
  std::string body;
  body.append("phone-state: ").append(state_name).append("\n").append(detail).append("\n");
  if (body.size() >= ccp_message_size) body.resize(ccp_message_size - 1);
  return build_ccp_message("STATE", body);
}

std::string call_get_display_name(const call& c) {
  if (!c.dialog || !c.dialog->remote_uri || !c.dialog->remote_uri->displayname) return {};
  return cut(unquote(c.dialog->remote_uri->displayname), name_size);
}

std::string call_get_user_name(const call& c) {
  const osip_uri_t* url = remote_url(c);
  if (!url || !url->username) return {};
  return url->username;
}

std::string line_get_display_name(const line& l) {
  if (!l.active || !l.active->dialog) return {};
  if (!l.active->pai_display.empty()) return cut(l.active->pai_display, name_size);
  return call_get_display_name(*l.active);
}

std::string line_get_user_name(const line& l) {
  if (!l.active || !l.active->dialog) return l.number;
  const call& c = *l.active;
  if (!c.pai_user.empty()) return c.pai_user;
  if (!c.rpid_number.empty()) return c.rpid_number;
  return call_get_user_name(c);
}

int get_line_id(const line& l) {
  if (config().mul_svr) return l.account ? l.account->id - 1 : -1;
  if (config().mul_num) return l.active && l.active->number ? l.active->number->id + 1 : -1;
  return -1;
}

void report_used_alias_state(line& l, std::string_view word, std::string_view text) {
  std::optional<int> id;
  if (config().mul_svr && l.active && l.active->account) {
    id = l.active->account->id - 1;
  } else if (config().mul_num && l.active && l.active->number) {
    id = l.active->number->id + 1;
  }
  if (!id) return;
  ui_text report("LINE" + std::to_string(*id) + " ");
  report.literal(word).literal(" ").field(text);
  if (config().cs_phone && l.active && l.active->dialog && l.active->dialog->call_id)
    report.literal(",").field(l.active->dialog->call_id);
  l.ui_cmd(report);
}

std::string build_cdr_1(const line& l, std::string_view direction, std::string_view number,
                        std::string_view name, long start, long duration) {
  ui_text record("CDR ");
  record.literal(direction).literal(" ");
  if ((config().mul_svr || config().mul_num) && get_line_id(l) >= 0)
    record.literal("#" + std::to_string(get_line_id(l)));
  record.field(number).literal(" \"").field(name).literal("\" ");
  record.literal(std::to_string(start)).literal(" ").literal(std::to_string(duration));
  return record.str();
}

std::string build_cdr(std::string_view direction, std::string_view number, std::string_view name,
                      long start, long duration) {
  std::string body = "info-type: CDR\ndirection: " + std::string(direction) +
                     "\nnumber: " + ui_clean(number) + "\nname: " + ui_clean(name) +
                     "\nstart: " + std::to_string(start) +
                     "\nduration: " + std::to_string(duration) + "\n";
  return build_ccp_message("INFO", cut(std::move(body), ccp_info_body_size - 1));
}

std::string build_register_state(std::string_view state) {
  std::string body = "info-type: REGISTER\nstate: " + std::string(state) + "\n";
  return build_ccp_message("INFO", cut(std::move(body), ccp_info_body_size - 1));
}

void line_send_state(line& l) {
  if (config().old_ui != ui_dialect::ccp) return;
  const std::string message = build_state_message(line_state_name(l.state), l.detail);
  l.detail.clear();
  l.ui_cmd(message);
}

}  // namespace sipua
