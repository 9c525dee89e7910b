// SIP messages from literal texts, for the tests that feed a line or a transfer session what
// the network would send, and the transactions of the phone's stack that carry them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sipua/app.h"
#include "sipua/osip-additions/osip_ptr.h"
#include "sipua/osip-additions/stack.h"

namespace sipua::testing {

// The message a text parses to; a text that does not parse fails the test.
inline message_ptr parse(std::string_view text) {
  osip_message_t* m = nullptr;
  EXPECT_EQ(osip_message_parse2(m, text), 0) << text;
  return message_ptr(m);
}

// A transaction of the phone's stack for one message, owned by the application as the
// transport makes them, so that the stack's callbacks find their way from it.
class stack_transaction {
 public:
  stack_transaction(app& a, osip_fsm_type_t type, std::string_view text)
      : message_(parse(text)), stack_(stack_of(a)) {
    EXPECT_EQ(osip_transaction_init(&t_, type, stack_, message_.get()), 0);
    osip_transaction_set_your_instance(t_, &a);
  }
  ~stack_transaction() {
    osip_remove_transaction(stack_, t_);
    osip_transaction_free(t_);
  }
  stack_transaction(const stack_transaction&) = delete;
  stack_transaction& operator=(const stack_transaction&) = delete;

  osip_transaction_t* get() const { return t_; }
  osip_message_t* message() const { return message_.get(); }

 private:
  static osip_t* stack_of(app& a) {
    if (!a.phone.stack) {
      EXPECT_EQ(a.phone.init(), 0);
    }
    return a.phone.stack.get();
  }
  message_ptr message_;
  osip_t* stack_;
  osip_transaction_t* t_ = nullptr;
};

// A request or answer in the dialog of a call with 555 (Call-ID CALL_ID, their tag f1, ours t1).
inline std::string in_dialog_with_555(std::string_view first_line, std::string_view call_id,
                                      std::string_view method) {
  return std::string(first_line) +
         "\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK9\r\n"
         "From: <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>;tag=t1\r\n"
         "Call-ID: " +
         std::string(call_id) + "\r\nCSeq: 2 " + std::string(method) +
         "\r\nContent-Length: 0\r\n\r\n";
}

// The dialog of a call from 555 that we answered: Call-ID CALL_ID, their tag f1, ours t1.
inline dialog_ptr answered_from_555(std::string_view call_id) {
  const std::string head =
      "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK7\r\n"
      "From: <sip:555@127.0.0.1>;tag=f1\r\nTo: <sip:200@127.0.0.1>";
  const std::string tail = "\r\nCall-ID: " + std::string(call_id) +
                           "\r\nCSeq: 1 INVITE\r\nContact: <sip:555@127.0.0.1:5062>\r\n"
                           "Content-Length: 0\r\n\r\n";
  message_ptr invite = parse("INVITE sip:200@127.0.0.1 SIP/2.0\r\n" + head + tail);
  message_ptr ok = parse("SIP/2.0 200 OK\r\n" + head + ";tag=t1" + tail);
  osip_dialog_t* d = nullptr;
  EXPECT_EQ(osip_dialog_init_as_uas(&d, invite.get(), ok.get()), 0);
  return dialog_ptr(d);
}

}  // namespace sipua::testing
