#include "sipua/call.h"

#include "sipua/contact.h"
#include "sipua/line/line.h"

namespace sipua {

call::call(line& owner) : owner_(&owner) {}

call::~call() {
  if (number && number->active_calls > 0) --number->active_calls;
}

bool call::matches_dialog_as_uas(osip_message_t& request) const {
  return dialog && osip_dialog_match_as_uas(dialog.get(), &request) == 0;
}

bool call::matches_dialog_as_uac(osip_message_t& response) const {
  return dialog && osip_dialog_match_as_uac(dialog.get(), &response) == 0;
}

void call_end(call& c) {
  // The line is the one owner: dropping its handle frees the call, wherever it is kept.
  line& l = c.owner();
  if (l.active.get() == &c) {
    l.active.reset();
    return;
  }
  l.pending.remove_get(static_cast<const call*>(&c));
}

}  // namespace sipua
