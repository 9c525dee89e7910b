// The state report that follows every taken transition: a CCP/1.0 "STATE" message in the new
// dialect, nothing in the others.
#include <array>
#include <utility>

#include "sipua/line/line.h"
#include "sipua/settings.h"

namespace sipua {
namespace {

constexpr std::size_t ccp_message_size = 512;  // with its terminating zero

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

void line_send_state(line& l) {
  if (config().old_ui != ui_dialect::ccp) return;
  const std::string message = build_state_message(line_state_name(l.state), l.detail);
  l.detail.clear();
  l.ui_cmd(message);
}

}  // namespace sipua
