#include "sipua/digest.h"

#include <md5.h>

#include <cctype>
#include <cstdint>
#include <ctime>

#include "sipua/alias.h"
#include "sipua/call.h"
#include "sipua/contact.h"
#include "sipua/runtime/text.h"

namespace sipua {

namespace {

constexpr std::string_view first_nonce_count = "00000001";

class md5_stream {
 public:
  md5_stream() { MD5Init(&context_); }
  md5_stream& add(std::string_view text) {
    MD5Update(&context_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return *this;
  }
  md5_stream& add(std::span<const unsigned char> bytes) {
    MD5Update(&context_, bytes.data(), bytes.size());
    return *this;
  }
  md5_digest finish() {
    md5_digest digest{};
    MD5Final(digest.data(), &context_);
    return digest;
  }

 private:
  MD5_CTX context_{};
};

std::string_view hex_text(const md5_hex& hex) { return {hex.data(), 32}; }

std::string_view or_empty(const char* text) { return text == nullptr ? std::string_view{} : text; }

// A value from the network goes into a header we build; it keeps no control character.
std::string clean(std::string text) {
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
  return text;
}

std::string hex8(std::uint32_t value) {
  constexpr char digits[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int i = 7; i >= 0; --i, value >>= 4) text[i] = digits[value & 0xf];
  return text;
}

char* quoted(std::string_view text) { return stack_copy("\"" + std::string(text) + "\""); }

enum class store { keep, none };

int add_auth(osip_message_t& message, alias& account, call* c, contact& number,
             const osip_www_authenticate_t& challenge, bool proxy, store keep) {
  authorization_ptr credentials;
  const digest_uri form =
      c != nullptr || keep == store::none ? digest_uri::to_header : digest_uri::registrar;
  if (create_auth(&challenge, message, account, form, number, credentials) != 0) return -1;
  if (keep == store::keep) {
    osip_authorization_t* copy = nullptr;
    if (osip_authorization_clone(credentials.get(), &copy) == 0) {
      authorization_ptr& slot = c != nullptr
                                    ? (proxy ? c->proxy_authorization : c->authorization)
                                    : (proxy ? number.proxy_authorization : number.authorization);
      slot.reset(copy);
    }
  }
  osip_list_add(proxy ? &message.proxy_authorizations : &message.authorizations,
                credentials.release(), 0);
  osip_message_force_update(&message);
  return 0;
}

}  // namespace

md5_digest MD5(std::span<const unsigned char> bytes) { return md5_stream().add(bytes).finish(); }

md5_hex CvtHex(const md5_digest& digest) {
  constexpr char digits[] = "0123456789abcdef";
  md5_hex hex{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = digits[digest[i] >> 4];
    hex[2 * i + 1] = digits[digest[i] & 0xf];
  }
  hex[32] = '\0';
  return hex;
}

md5_hex DigestCalcHA1(std::string_view algorithm, std::string_view username, std::string_view realm,
                      std::string_view password, std::string_view nonce, std::string_view cnonce) {
  md5_digest ha1 = md5_stream().add(username).add(":").add(realm).add(":").add(password).finish();
  if (iequals(algorithm, "md5-sess"))
    ha1 = md5_stream().add(std::span(ha1)).add(":").add(nonce).add(":").add(cnonce).finish();
  return CvtHex(ha1);
}

md5_hex DigestCalcResponse(const md5_hex& ha1, std::string_view nonce, std::string_view nonce_count,
                           std::string_view cnonce, std::string_view qop, std::string_view method,
                           std::string_view digest_uri, std::string_view entity_hex) {
  md5_stream a2;
  a2.add(method).add(":").add(digest_uri);
  if (iequals(qop, "auth-int")) a2.add(":").add(entity_hex.substr(0, 32));
  const md5_hex ha2 = CvtHex(a2.finish());
  md5_stream response;
  response.add(hex_text(ha1)).add(":").add(nonce).add(":");
  if (!qop.empty()) response.add(nonce_count).add(":").add(cnonce).add(":").add(qop).add(":");
  response.add(hex_text(ha2));
  return CvtHex(response.finish());
}

std::string unq(std::string_view text) {
  const auto open = text.find('"');
  if (open == std::string_view::npos) return std::string(text);
  const auto rest = text.substr(open + 1);
  return std::string(rest.substr(0, rest.find('"')));
}

int create_auth(const osip_www_authenticate_t* challenge, const osip_message_t& message,
                const alias& account, digest_uri form, const contact& number,
                authorization_ptr& out) {
  if (challenge == nullptr) return -1;
  const std::string algorithm = clean(unq(or_empty(challenge->algorithm)));
  const std::string offer = unq(or_empty(challenge->qop_options));
  std::string_view qop;
  if (istarts_with(offer, "auth-int"))
    qop = "auth-int";
  else if (istarts_with(offer, "auth"))
    qop = "auth";
  const std::string nonce = clean(unq(or_empty(challenge->nonce)));
  const std::string opaque = clean(unq(or_empty(challenge->opaque)));
  const std::string realm = clean(unq(or_empty(challenge->realm)));
  const std::string_view method = or_empty(message.sip_method);

  std::string uri = "sip:";
  if (form == digest_uri::registrar) {
    uri += account.server;
  } else if (message.to != nullptr && message.to->url != nullptr) {
    uri += or_empty(message.to->url->username);
    uri += '@';
    uri += or_empty(message.to->url->host);
  }

  std::string cnonce;
  md5_hex entity{};
  if (!qop.empty()) {
    cnonce = hex8(static_cast<std::uint32_t>(std::time(nullptr)));
    std::string_view body;
    if (auto* first = static_cast<osip_body_t*>(osip_list_get(&message.bodies, 0));
        first != nullptr && first->body != nullptr)
      body = first->body;  // up to its first zero byte
    entity = CvtHex(MD5({reinterpret_cast<const unsigned char*>(body.data()), body.size()}));
  }
  const md5_hex ha1 = DigestCalcHA1(algorithm, number.login, realm, number.password, nonce, cnonce);
  const md5_hex response =
      DigestCalcResponse(ha1, nonce, first_nonce_count, cnonce, qop, method, uri, hex_text(entity));

  osip_authorization_t* credentials = nullptr;
  if (osip_authorization_init(&credentials) != 0) return -1;
  authorization_ptr owned(credentials);
  osip_authorization_set_auth_type(credentials, stack_copy("Digest"));
  osip_authorization_set_username(credentials, quoted(number.login));
  osip_authorization_set_realm(credentials, quoted(realm));
  osip_authorization_set_nonce(credentials, quoted(nonce));
  osip_authorization_set_uri(credentials, quoted(uri));
  osip_authorization_set_response(credentials, quoted(hex_text(response)));
  if (challenge->algorithm != nullptr)
    osip_authorization_set_algorithm(credentials, stack_copy(clean(challenge->algorithm)));
  if (!qop.empty()) {
    osip_authorization_set_message_qop(credentials, stack_copy(qop));
    osip_authorization_set_cnonce(credentials, quoted(cnonce));
    osip_authorization_set_nonce_count(credentials, stack_copy(first_nonce_count));
  }
  if (!opaque.empty()) osip_authorization_set_opaque(credentials, quoted(opaque));
  out = std::move(owned);
  return 0;
}

int add_www_auth(osip_message_t& message, alias& account, call* c, contact& number,
                 const osip_www_authenticate_t& challenge) {
  return add_auth(message, account, c, number, challenge, false, store::keep);
}
int add_proxy_auth(osip_message_t& message, alias& account, call* c, contact& number,
                   const osip_www_authenticate_t& challenge) {
  return add_auth(message, account, c, number, challenge, true, store::keep);
}
int add_www_auth2(osip_message_t& message, alias& account, call* c, contact& number,
                  const osip_www_authenticate_t& challenge) {
  return add_auth(message, account, c, number, challenge, false, store::none);
}
int add_proxy_auth2(osip_message_t& message, alias& account, call* c, contact& number,
                    const osip_www_authenticate_t& challenge) {
  return add_auth(message, account, c, number, challenge, true, store::none);
}

}  // namespace sipua
