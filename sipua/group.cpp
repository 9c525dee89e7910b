/*
 * Finds accounts, lines and calls by walking a group's two lists, and passes group-wide events and
 * start-up steps on to the members. A search gives null when nothing matches, and the raw pointer
 * it returns owns nothing: a call found here still belongs to its line. Matching a Replaces text
 * is the one search that needs parsing, which the helpers at the top do on views into the caller's
 * text, without copying.
 */
#include "sipua/group.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "sipua/call.h"
#include "sipua/phone.h"
#include "sipua/settings.h"

namespace sipua {

namespace {

// The value of one ";name=value" parameter of a Replaces text, or none.
std::optional<std::string_view> replaces_param(std::string_view params, std::string_view name) {
  // Each turn cuts one item off the front. In "to-tag=a;from-tag=b" a search for "from-tag" passes
  // over "to-tag=a" and returns "b". An item without '=' is skipped, names must match exactly, and
  // the first of two equal names wins.
  while (!params.empty()) {
    const auto next = params.find(';');
    std::string_view item = params.substr(0, next);
    params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
    const auto eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == name) return item.substr(eq + 1);
  }
  return std::nullopt;
}

// A string_view must not be built from a null pointer, so an unset tag is compared as empty text.
std::string_view text_of(const char* s) { return s ? std::string_view(s) : std::string_view{}; }

// A Replaces text names one dialog: its whole Call-ID and both tags as the replacing party
// sees them (our local tag is its to-tag). Without a tag it names no dialog: a Call-ID alone
// is easily guessed, and the call that it matched would be ended.
bool replaces_dialog(const call& c, std::string_view replaces) {
  if (!c.dialog || !c.dialog->call_id) return false;
  const auto semicolon = replaces.find(';');
  if (semicolon == std::string_view::npos) return false;
  if (replaces.substr(0, semicolon) != c.dialog->call_id) return false;
  const std::string_view params = replaces.substr(semicolon + 1);
  const auto to_tag = replaces_param(params, "to-tag");
  const auto from_tag = replaces_param(params, "from-tag");
  return to_tag && from_tag && *to_tag == text_of(c.dialog->local_tag) &&
         *from_tag == text_of(c.dialog->remote_tag);
}

}  // namespace

alias* group::search_by_alias(std::string_view dial_digits) const {
  return accounts.search([&](const alias& a) { return a.find_contact(dial_digits) != nullptr; });
}

alias* group::gw_prefix_match(std::string_view called, bool idle_test) const {
  return accounts.search(
      [&](const alias& a) { return a.gw_prefix_match(called, idle_test) != nullptr; });
}

alias* group::get_alias_by_id(int wanted) const {
  return accounts.search([&](const alias& a) { return a.id == wanted; });
}

call* group::search_call_by_replaces(std::string_view replaces) const {
  for (const auto& l : lines) {
    if (l->active && replaces_dialog(*l->active, replaces)) return l->active.get();
    // Held and waiting calls can be replaced too, so the line's pending list is searched once its
    // active call does not match.
    if (call* c = l->pending.search([&](const call& p) { return replaces_dialog(p, replaces); }))
      return c;
  }
  return nullptr;
}

line* group::search_idle() const {
  return lines.search([](const line& l) { return l.idle(); });
}

int group::connect_ui(ksock_registry& sockets) {
  for (const auto& l : lines) l->connect_ui(sockets);
  return 0;
}

int group::connect_voxd(ktimer& timers) {
  for (const auto& l : lines) l->connect_voxd(timers);
  return 0;
}

void group::change_state(int event) {
  for (const auto& l : lines) l->raise(event);
}

void group::ui_cmd_all(std::string_view text) {
  for (const auto& l : lines) l->ui_cmd(text);
}

int group::subscriber(ktimer& timers) {
  for (const auto& a : accounts) a->subscriber(timers);
  return 0;
}

alias* get_registered_alias(const group& g) {
  if (alias* a =
          g.accounts.search([](const alias& a) { return a.state == alias_state::registered; }))
    return a;
  return config().p2p == 2 ? g.accounts.first() : nullptr;
}

alias* get_alias_by_id(const group& g, int n) {
  // Without roip, "#1" selects the account whose id is 3; with it, the account whose id is 1.
  return g.get_alias_by_id(config().roip ? n : n + 2);
}

}  // namespace sipua
