#include "sipua/uitrans.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/group.h"
#include "sipua/line/line.h"
#include "sipua/phone.h"
#include "sipua/runtime/log.h"
#include "sipua/settings.h"
#include "sipua/sipmsg.h"
#include "sipua/voxdcli.h"

namespace sipua {
namespace {

constexpr std::string_view console_colour = "\x1b[1;36m";
constexpr std::string_view console_plain = "\x1b[m";
constexpr std::size_t max_pending_index = 4;
// A selector shorter than this cannot name a Call-ID.
constexpr std::size_t min_selector = 4;
// How long a port that takes no more texts is left before the next one is tried.
constexpr std::chrono::milliseconds port_busy_retry{20};

// The text from position n on; empty for a shorter text.
std::string_view from(std::string_view text, std::size_t n) {
  return n < text.size() ? text.substr(n) : std::string_view{};
}

// A decimal number at the start of the text, 0 without one.
int leading_number(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  return error == std::errc{} ? value : 0;
}

// The port ends each text with a newline, which arrives as a blank; a text from elsewhere may
// come without one, and then keeps its last character.
std::string_view without_end_blank(std::string_view text) {
  if (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

app& app_of(line& l) { return l.owner().owner().owner(); }

// The port ends each text with a newline. In a relayed message the newlines before it part the
// number, the sender and the text, and that last one is no part of the text; in any other text
// every newline becomes a blank.
void from_port(std::string& text) {
  if (!text.starts_with("MSG")) {
    std::replace(text.begin(), text.end(), '\n', ' ');
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
}

// "hf1" to "hf4", ":retrieve1" to ":retrieve4": the digit at position at picks a pending call
// by its number's index; with --console-phone the rest names the call by its Call-ID.
void select_pending(line& l, std::string_view text, std::size_t at) {
  l.selected_pending = 0;
  l.selected_call_id.clear();
  if (at >= text.size()) return;
  const char digit = text[at];
  if (digit < '1' || digit > static_cast<char>('0' + max_pending_index)) return;
  l.selected_pending = digit - '0';
  // The Call-ID stands after the digit and one blank.
  const std::string_view rest = without_end_blank(from(text, at + 2));
  if (config().cs_phone && rest.size() >= min_selector) l.selected_call_id = rest;
}

int set_dtmf_start(line& l, std::string_view text) {
  if (!l.active) return -1;
  if (!l.media_client) return 0;
  const std::string_view value = from(text, 4).starts_with("mute") ? "1" : "0";
  l.media_client->set_session_attr(l.active->media_session, "dtmfstart", value);
  return 0;
}

}  // namespace

std::string ui_clean(std::string_view field, ui_field kind) {
  std::string clean;
  clean.reserve(field.size());
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    // Control characters would end the text, start another or reach the modem as a command.
    if (byte < 0x20 || byte == 0x7f) {
      if (!(kind == ui_field::message_body && c == '\n')) continue;
    }
    // A caller-ID number is one field of "ci(number,name)".
    if (kind == ui_field::cid_number && (c == ',' || c == ')')) continue;
    clean += c;
  }
  return clean;
}

int ui_trans_send(ksock& entry) {
  if (entry.send_queue.empty()) return 0;
  send_buf text = std::move(entry.send_queue.front());
  entry.send_queue.pop_front();
  std::optional<sockaddr_un> path;
  const sockaddr* to = nullptr;
  socklen_t to_size = 0;
  if (text.destination) {
    to = reinterpret_cast<const sockaddr*>(&*text.destination);
    to_size = sizeof(*text.destination);
  } else if ((path = platform::unix_address(text.unix_destination))) {
    to = reinterpret_cast<const sockaddr*>(&*path);
    to_size = sizeof(*path);
  }
  for (;;) {
    const ssize_t sent =
        ::sendto(entry.descriptor, text.data.data(), text.data.size(), 0, to, to_size);
    if (sent >= 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The port has not read its last texts yet: this one waits its turn, and the loop goes on.
      entry.send_queue.push_front(std::move(text));
      entry.hold_writes(port_busy_retry);
      return 0;
    }
    SIPUA_DEBUG("send error:%s", std::strerror(errno));
    return -1;
  }
}

int ui_console_write(std::string_view text) {
  std::string shown;
  shown.reserve(console_colour.size() + text.size() + 1 + console_plain.size());
  shown.append(console_colour).append(text).append("\n").append(console_plain);
  std::string_view rest = shown;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return -1;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int ui_trans_recv(ksock& entry) {
  line& l = *static_cast<line*>(entry.data);
  auto& buffer = app_of(l).buffer;
  if (l.console()) {
    // Standard input may hold several lines, or part of one; texts are its whole lines.
    const ssize_t got = ::read(entry.descriptor, buffer.data(), buffer.size() - 1);
    if (got < 0) return errno == EINTR ? 0 : -1;
    if (got == 0) {
      // End of input: stop polling it, or the loop would wake for it for ever.
      entry.descriptor = -1;
      if (!l.console_input.empty()) ui_process_text(l, std::exchange(l.console_input, {}));
      return 0;
    }
    l.console_input.append(buffer.data(), static_cast<std::size_t>(got));
    for (std::size_t end; (end = l.console_input.find('\n')) != std::string::npos;) {
      std::string text = l.console_input.substr(0, std::min(end + 1, buffer.size() - 1));
      l.console_input.erase(0, end + 1);
      from_port(text);
      ui_process_text(l, text);
    }
    // A line that never ends cannot grow without bound.
    if (l.console_input.size() >= buffer.size() - 1) l.console_input.clear();
    return 0;
  }
  const ssize_t got = ::recv(entry.descriptor, buffer.data(), buffer.size() - 1, 0);
  if (got < 0) return errno == EINTR ? 0 : -1;
  // The text is copied out of the shared buffer: the handlers it reaches build SIP there.
  std::string text(buffer.data(), static_cast<std::size_t>(got));
  from_port(text);
  return ui_process_text(l, text);
}

int ui_trans_error(ksock& entry) {
  // A pipe on standard input that was closed polls as hung up, not as readable: reading it is
  // what finds the end of input and stops the polling, or the loop would wake for it for ever.
  if (entry.descriptor >= 0 && static_cast<line*>(entry.data)->console())
    return ui_trans_recv(entry);
  return 0;
}

void process_dispatch(line& l, std::string_view text) {
  if (!config().dispatch) return;
  static constexpr int events[] = {
      line_event::lue_dispatching_keep_hold, line_event::lue_dispatching_keep_reject,
      line_event::lue_dispatching_keep_wait, line_event::lue_dispatching_drop_answer,
      line_event::lue_dispatching_hold_answer};
  const int choice = leading_number(text);
  if (choice >= 1 && choice <= static_cast<int>(std::size(events))) l.raise(events[choice - 1]);
}

namespace {

// One text from the port: the whole text and the length of the leading text it matched.
struct port_text {
  std::string_view whole;
  std::size_t lead;

  // The port separates a leading text from what it carries by one blank.
  std::string_view argument() const { return from(whole, lead + 1); }
  // The character right after the leading text, 0 if there is none.
  char next() const { return lead < whole.size() ? whole[lead] : '\0'; }
};

using port_text_action = int (*)(line&, const port_text&);

template <int event>
int raise_event(line& l, const port_text&) {
  l.raise(event);
  return 0;
}

// Texts meant for other local controllers, which this line takes without acting.
int ignore(line&, const port_text&) { return 0; }

int handset_lifted(line& l, const port_text& text) {
  if (config().cs_phone) {
    l.selected_call_id.clear();
    const std::string_view selector = without_end_blank(text.argument());
    if (selector.size() >= min_selector) l.selected_call_id = selector;
  }
  l.raise(line_event::lue_hook_on);
  return 0;
}

// "hu 486" hangs up and refuses a ringing call with that status; a bare "hu" with none.
int handset_down(line& l, const port_text& text) {
  l.reject_status = text.next() == ' ' ? leading_number(text.argument()) : 0;
  l.raise(line_event::lue_hook_off);
  return 0;
}

template <int event>
int pick_pending_and_raise(line& l, const port_text& text) {
  select_pending(l, text.whole, text.lead);
  l.raise(event);
  return 0;
}

int fax_tone(line& l, const port_text&) {
  if (l.t38_allowed) l.raise(line_event::lue_t38);
  return 0;
}

int dispatch(line& l, const port_text& text) {
  process_dispatch(l, text.argument());
  return 0;
}

// The relayed texts keep their newlines: they part the fields of an SMS.
int relay_message(line& l, const port_text& text) {
  return alias_message(l, std::string(text.argument()));
}

int relay_notify(line& l, const port_text& text) {
  return alias_notify(l, std::string(text.argument()));
}

// Without a call there is nobody to tell, and the text is dropped.
int relay_info(line& l, const port_text& text) {
  phonectl_with_info(l, text.argument());
  return 0;
}

int set_remote_party(line& l, const port_text& text) {
  l.rpid = without_end_blank(text.argument());
  return 0;
}

// "HWF": the GSM network is lost; "HWS" or any other: registered.
int network_state(line& l, const port_text& text) {
  l.raise(text.next() == 'F' ? line_event::lue_hw_fail : line_event::lue_hw_ok);
  return 0;
}

int set_debug(line&, const port_text& text) {
  config().debug = leading_number(text.argument()) != 0;
  return 0;
}

int dtmf_start(line& l, const port_text& text) { return set_dtmf_start(l, text.whole); }

// An empty number would leave the INVITE without a From user: keep the account's.
int set_calling_number(line&, const port_text& text) {
  const std::string_view number = without_end_blank(text.argument());
  if (number.empty()) {
    one_shot_calling_number().reset();
  } else {
    one_shot_calling_number() = std::string(number);
  }
  return 0;
}

// Every other text is what the user dialled, trailing blank and all.
int dialled(line& l, std::string_view text) {
  l.input = text;
  l.raise(line_event::lue_input);
  return 0;
}

struct port_text_row {
  std::string_view lead;
  port_text_action act;
};

// Tried in this order, the first leading text that matches decides: ":btransfer" must not be
// taken for ":transfer", nor "SIP_DEBUG" for dialled input.
constexpr port_text_row port_texts[] = {
    {"hd", handset_lifted},
    {"hu", handset_down},
    {"hf", pick_pending_and_raise<line_event::lue_hook_flash>},
    {"ssack", ignore},
    {":hold", raise_event<line_event::lue_hold>},
    {":transfer", raise_event<line_event::lue_transfer>},
    {":conf", raise_event<line_event::lue_conf>},
    {":logout", raise_event<line_event::lue_logout>},
    {":login", raise_event<line_event::lue_login>},
    {":btransfer", raise_event<line_event::lue_blind_transfer>},
    {":retrieve", pick_pending_and_raise<line_event::lue_retrieve>},
    {"ced", fax_tone},
    {"DISPATCH", dispatch},
    {"MSG", relay_message},
    {"NTF", relay_notify},
    {"INFO", relay_info},
    {"DND", raise_event<line_event::lue_dnd>},
    {"RPID", set_remote_party},
    {"HW", network_state},
    {"mdebug", ignore},
    {"SIP_DEBUG", set_debug},
    {"dtmf", dtmf_start},
    {"PNUM", set_calling_number},
};

}  // namespace

int ui_process_text(line& l, std::string_view text) {
  for (const auto& [lead, act] : port_texts) {
    if (text.starts_with(lead)) return act(l, port_text{text, lead.size()});
  }
  return text.empty() ? 0 : dialled(l, text);
}

}  // namespace sipua
