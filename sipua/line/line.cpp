#include "sipua/line/line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "platform/paths.h"

#include "sipua/app.h"
#include "sipua/group.h"
#include "sipua/phone.h"
#include "sipua/settings.h"
#include "sipua/transfer.h"
#include "sipua/voxdcli.h"

namespace sipua {
namespace {

// A Replaces value: "call-id;to-tag=...;from-tag=..." (parameters in any order).
struct replaces_value {
  std::string_view call_id, to_tag, from_tag;
};

replaces_value parse_replaces(std::string_view text) {
  replaces_value value;
  std::size_t end = text.find(';');
  value.call_id = text.substr(0, end);
  while (end != std::string_view::npos) {
    const std::size_t start = end + 1;
    end = text.find(';', start);
    const std::string_view parameter = text.substr(start, end - start);
    if (parameter.starts_with("to-tag=")) value.to_tag = parameter.substr(7);
    if (parameter.starts_with("from-tag=")) value.from_tag = parameter.substr(9);
  }
  return value;
}

bool equals(const char* field, std::string_view text) { return field != nullptr && text == field; }

}  // namespace

line::line(group& owner) : state(line_start_state()), owner_(&owner) {}

// Out of line: the pending calls and transfer sessions are complete types only here. The line's
// two links are its own; the console's standard input is not.
line::~line() {
  if (!console() && ui_socket >= 0) ::close(ui_socket);
  if (voxd_socket >= 0) ::close(voxd_socket);
}

app& line::application() const { return owner_->owner().owner(); }

bool line::idle() const { return line_search_idle(*this); }

call* line::find_pending_by_replaces(std::string_view replaces) const {
  return pending.search([replaces](const call& c) { return line_search_replaces(c, replaces); });
}

int line::raise(int event) {
  const int before = state;
  const std::uint64_t transition = ++transitions_;
  const int taken = state_proc_event(line_state_handle(), event, state, *this);
  // A handler may also write the state itself; either way the state left takes its timers.
  if (state != before) disarm_state_timers_before(transition);
  return taken;
}

void line::arm_state_timer(ktimer_fn callback, std::chrono::milliseconds delay) {
  ktimer& timers = application().timers;
  timers.reset(callback, this);
  timers.set(delay, callback, this);
  for (state_timer& kept : state_timers_) {
    if (kept.callback != callback) continue;
    kept.armed_in = transitions_;
    return;
  }
  state_timers_.push_back({callback, transitions_});
}

void line::disarm_state_timers_before(std::uint64_t transition) {
  ktimer& timers = application().timers;
  std::erase_if(state_timers_, [&](const state_timer& t) {
    if (t.armed_in >= transition) return false;
    timers.reset(t.callback, this);
    return true;
  });
}

int line_change_state(line& l, int event) {
  l.raise(event);
  return 0;
}

bool line_search_idle(const line& l) {
  return l.state == line_state::idle || l.state == line_state::idle_in_held ||
         (config().user_type == 2 && l.state == line_state::dial);
}

bool line_search_default_and_idle(const line& l, int number) {
  return l.number_1based == number &&
         (l.state == line_state::idle || l.state == line_state::idle_in_held);
}

bool match_idle_line_by_id(const line& l, int number) {
  return line_search_default_and_idle(l, number);
}

void line_search_idle2(line& l, line*& best) {
  // Among free lines the least used takes the call; on a tie the later one.
  if (line_search_idle(l) && (!best || l.call_counter <= best->call_counter)) best = &l;
}

bool line_search_error_idle(const line& l) {
  return l.state == line_state::idle || l.state == line_state::idle_error;
}

void line_search_min_pending(line& l, line*& best) {
  if (!best || l.pending.count() < best->pending.count()) best = &l;
}

bool line_search_dialog_uac(const line& l, osip_message_t& response) {
  return l.active && l.active->matches_dialog_as_uac(response);
}

bool line_search_trans_cmp(const line& l, const osip_transaction_t* transaction) {
  return l.active && l.active->invite_transaction == transaction;
}

// The whole Call-ID and both tags must agree: a prefix or a Call-ID alone would let a third
// party take over another dialog. Our local tag is the Replaces to-tag.
bool line_search_replaces(const call& c, std::string_view text) {
  if (!c.dialog) return false;
  const replaces_value value = parse_replaces(text);
  const osip_dialog_t& dialog = *c.dialog;
  return equals(dialog.call_id, value.call_id) && equals(dialog.local_tag, value.to_tag) &&
         equals(dialog.remote_tag, value.from_tag);
}

bool is_gsm_port_line(const line& l) {
  static constexpr std::string_view gsm_port_link = "/tmp/.zelui1";
  if (l.console()) return false;
  const std::string gsm = platform::system_path(gsm_port_link);
  if (l.ui_peer_path == gsm) return true;
  // The same socket under another name (a link, another root spelling) is that line too.
  struct stat peer = {};
  struct stat gsm_link = {};
  return ::stat(l.ui_peer_path.c_str(), &peer) == 0 && ::stat(gsm.c_str(), &gsm_link) == 0 &&
         peer.st_dev == gsm_link.st_dev && peer.st_ino == gsm_link.st_ino;
}

}  // namespace sipua
