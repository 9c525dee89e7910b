// The default mode's handlers of a line without a call: registration won and lost, logging out
// and in, and lifting or putting down the handset around them.
#include <ctime>
#include <string>
#include <utility>

#include "sipua/alias.h"
#include "sipua/app.h"
#include "sipua/callback.h"
#include "sipua/group.h"
#include "sipua/line/handlers.h"
#include "sipua/line/line.h"
#include "sipua/line/report.h"
#include "sipua/line/steps.h"
#include "sipua/phone.h"
#include "sipua/runtime/ktimer.h"
#include "sipua/settings.h"

namespace sipua {

using steps::dialect;

int on_idle_lue_hook_on(line& l) {
  if (dialect() == ui_dialect::plain) {
    l.ui_cmd("dial");
    l.ui_cmd("dl");
  } else if (dialect() == ui_dialect::old) {
    l.ui_cmd("dl");
  }
  return 0;
}

int on_idle_lne_disconnect(line& l) {
  if (dialect() == ui_dialect::plain) l.ui_cmd("RSIP");
  if (dialect() == ui_dialect::old) l.ui_cmd("FAIL");
  return 0;
}

int on_idle_lne_connect(line& l) { return on_idle_error_lne_connect(l); }

int on_idle_lue_logout(line& l) {
  ktimer& timers = l.application().timers;
  for (const auto& account : l.owner().accounts) account->unregister(timers);
  return 0;
}

int on_idle_error_lue_hook_on(line& l) {
  // Peer to peer, calls need no server.
  if (config().p2p != 0) return on_idle_lue_hook_on(l);
  switch (dialect()) {
    case ui_dialect::plain:
      l.ui_cmd("idle");
      l.ui_cmd("bz");
      break;
    case ui_dialect::ccp:
      l.detail += "reason: NOT LOGIN\n";
      break;
    case ui_dialect::old:
      l.ui_cmd("hu");
      break;
  }
  return 0;
}

int on_idle_error_lne_connect(line& l) {
  if (dialect() == ui_dialect::plain) {
    const alias* registered = l.owner().accounts.search(
        [](const alias& a) { return a.state == alias_state::registered; });
    l.ui_cmd(registered ? "SVRD" + std::to_string(registered->id) : std::string("SVRD"));
  } else if (dialect() == ui_dialect::old) {
    l.ui_cmd("LOGIN");
  }
  return 0;
}

int on_idle_error_lne_auth(line& l) {
  if (dialect() == ui_dialect::plain) l.ui_cmd("AUTH");
  return 0;
}

int on_idle_error_lne_reauth(line& l) {
  if (dialect() == ui_dialect::plain) l.ui_cmd("REAUTH");
  return 0;
}

int on_idle_error_lne_errid(line& l) {
  if (dialect() == ui_dialect::plain) l.ui_cmd("ERRID");
  return 0;
}

int on_logout_lue_login(line& l) {
  ktimer& timers = l.application().timers;
  for (const auto& account : l.owner().accounts) account->register_start(timers);
  l.ui_cmd("login");
  return 0;
}

int on_registry_fail(line&) { return 0; }

int on_hw_fail(line&) { return 0; }

int on_dial_lue_hook_off(line& l) {
  if (dialect() == ui_dialect::plain) {
    l.ui_cmd("ss");
    l.ui_cmd("idle");
  }
  if (dialect() != ui_dialect::old) l.show_pending_calls();
  l.rpid.clear();
  steps::recall_held_calls(l);
  return 0;
}

int on_dial_lne_disconnect(line& l) {
  switch (dialect()) {
    case ui_dialect::plain:
      l.ui_cmd("RSIP");
      l.ui_cmd("idle");
      l.ui_cmd("bz");
      break;
    case ui_dialect::ccp:
      l.detail += "reason: NOT LOGIN\n";
      break;
    case ui_dialect::old:
      l.ui_cmd("FAIL");
      break;
  }
  return 0;
}

int on_dial_error_lue_hook_off(line& l) { return on_dial_lue_hook_off(l); }

int on_dial_error_lne_connect(line& l) {
  if (dialect() == ui_dialect::plain) {
    l.ui_cmd("SVRD");
    l.ui_cmd("dial");
    l.ui_cmd("dl");
  } else if (dialect() == ui_dialect::old) {
    l.ui_cmd("LOGIN");
  }
  return 0;
}

int on_remote_busy_lne_disconnect(line&) { return 0; }

int on_call_end_lne_disconnect(line&) { return 0; }

}  // namespace sipua
