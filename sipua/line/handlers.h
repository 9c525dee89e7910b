// The handlers that the line tables name, after state, source and event. Each takes the line
// and returns 0 to take its row.
#pragma once

namespace sipua {

class line;

// Idle, not registered, logged out, hardware failure.
int on_idle_lue_hook_on(line& l);
int on_idle_lne_disconnect(line& l);
int on_idle_lne_connect(line& l);
int on_idle_lue_logout(line& l);
int on_idle_error_lue_hook_on(line& l);
int on_idle_error_lne_connect(line& l);
int on_idle_error_lne_auth(line& l);
int on_idle_error_lne_reauth(line& l);
int on_idle_error_lne_errid(line& l);
int on_logout_lue_login(line& l);
int on_registry_fail(line& l);
int on_hw_fail(line& l);

// Dialling while the registration comes and goes.
int on_dial_lue_hook_off(line& l);
int on_dial_lne_disconnect(line& l);
int on_dial_error_lue_hook_off(line& l);
int on_dial_error_lne_connect(line& l);
int on_remote_busy_lne_disconnect(line& l);
int on_call_end_lne_disconnect(line& l);

}  // namespace sipua
