// A call-transfer session: the state machine that follows one transfer of a line's call.
#pragma once

#include "sipua/osip-additions/osip.h"

namespace sipua {

class line;

struct ct_session {
  int state = 0;
  osip_transaction_t* transaction = nullptr;  // owned by the stack
};

}  // namespace sipua
