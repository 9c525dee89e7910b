// A call-transfer session: the state machine that follows one transfer of a line's call.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <memory>

#include "sipua/call.h"

namespace sipua {

class line;

struct ct_session {
  int state = 0;
  osip_transaction_t* transaction = nullptr;  // owned by the stack
  int role = 0;                               // 1: the peer asked us to transfer
  // The call with the party that asked for the transfer (the line owns it), and the call to the
  // target, which this session owns until it ends or becomes the line's call.
  call* first = nullptr;
  std::unique_ptr<call> second;
};

}  // namespace sipua
