// Owning handles for the SIP stack's C objects, so that a message, dialog or SDP is freed
// exactly once by whoever holds it.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <memory>
#include <string_view>

namespace sipua {

// A copy in the stack's allocator, for a field that the stack frees along with its object; null
// when memory is short.
inline char* stack_copy(std::string_view text) {
  char* copy = static_cast<char*>(osip_malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  return copy;
}

struct osip_deleter {
  void operator()(osip_message_t* m) const { osip_message_free(m); }
  void operator()(osip_dialog_t* d) const { osip_dialog_free(d); }
  void operator()(sdp_message_t* s) const { sdp_message_free(s); }
  void operator()(osip_authorization_t* a) const { osip_authorization_free(a); }
  void operator()(osip_www_authenticate_t* a) const { osip_www_authenticate_free(a); }
  void operator()(osip_from_t* f) const { osip_from_free(f); }
  void operator()(osip_uri_t* u) const { osip_uri_free(u); }
  void operator()(osip_header_t* h) const { osip_header_free(h); }
  void operator()(char* text) const { osip_free(text); }
};
using message_ptr = std::unique_ptr<osip_message_t, osip_deleter>;
using dialog_ptr = std::unique_ptr<osip_dialog_t, osip_deleter>;
using sdp_ptr = std::unique_ptr<sdp_message_t, osip_deleter>;
using authorization_ptr = std::unique_ptr<osip_authorization_t, osip_deleter>;
using challenge_ptr = std::unique_ptr<osip_www_authenticate_t, osip_deleter>;
using from_ptr = std::unique_ptr<osip_from_t, osip_deleter>;
using uri_ptr = std::unique_ptr<osip_uri_t, osip_deleter>;
using header_ptr = std::unique_ptr<osip_header_t, osip_deleter>;
// A text that the stack allocated (its serialisers' results).
using osip_text = std::unique_ptr<char, osip_deleter>;

}  // namespace sipua
