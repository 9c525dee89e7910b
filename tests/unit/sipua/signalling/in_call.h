// A line in an answered call with 555 on account 200, for the tests of what the line sends in
// a call: the requests wait in the phone's stack, where the test takes them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sipua/alias.h"
#include "sipua/call.h"
#include "sipua/contact.h"
#include "sipua/group.h"
#include "tests/unit/sipua/line/line_fixture.h"
#include "tests/unit/sipua/line/sip_message.h"

namespace sipua::testing {

class in_call_test : public line_test {
 protected:
  in_call_test() {
    application_->phone.contact_address = "127.0.0.1:5060";
    EXPECT_EQ(application_->phone.init(), 0);
    group& g = the_line->owner();
    account_ = &g.accounts.push_back(std::make_unique<alias>(g));
    account_->server = account_->proxy = account_->domain = "127.0.0.1";
    account_->state = alias_state::registered;
    number_ = &account_->contacts.push_back(std::make_unique<contact>(*account_));
    number_->dial_digits = number_->login = "200";
    account_->current = number_;
    the_line->account = account_;
    the_line->active = call_create(*the_line);
    the_line->active->dialog = answered_from_555("in-call@127.0.0.1");
    the_line->active->account = account_;
    the_line->active->number = number_;
    connect();
    received();
  }

  // The one request that is waiting in a non-INVITE transaction, taken off the stack.
  message_ptr sent_request() {
    osip_t* stack = application_->phone.stack.get();
    EXPECT_EQ(osip_list_size(&stack->osip_nict_transactions), 1);
    if (osip_list_size(&stack->osip_nict_transactions) != 1) return nullptr;
    auto* t = static_cast<osip_transaction_t*>(osip_list_get(&stack->osip_nict_transactions, 0));
    auto* sent = static_cast<osip_event_t*>(osip_fifo_tryget(t->transactionff));
    message_ptr request;
    if (sent != nullptr) {
      request.reset(sent->sip);
      sent->sip = nullptr;
      osip_event_free(sent);
    }
    osip_remove_transaction(stack, t);
    osip_transaction_free(t);
    return request;
  }

  static std::string body_of(osip_message_t& m) {
    osip_body_t* body = nullptr;
    if (osip_message_get_body(&m, 0, &body) < 0 || body == nullptr) return {};
    return std::string(body->body, body->length);
  }

  alias* account_ = nullptr;
  contact* number_ = nullptr;
};

}  // namespace sipua::testing
