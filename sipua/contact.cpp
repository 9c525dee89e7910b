#include "sipua/contact.h"

#include "sipua/alias.h"
#include "sipua/group.h"
#include "sipua/osip-additions/rfc3264.h"

namespace sipua {

const std::string& contact::call_id_number() {
  // Made on first use, by whichever request needs it first, and kept: every REGISTER of the
  // number then carries the same Call-ID, as a registrar expects of one binding.
  if (call_id_number_.empty()) call_id_number_ = osip_call_id_new_random();
  return call_id_number_;
}

bool contact::idle() const { return account().owner().search_idle() || account().call_waiting; }

}  // namespace sipua
