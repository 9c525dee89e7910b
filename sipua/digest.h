// Digest authentication (RFC 2617 as SIP uses it): the response to one challenge and the
// credentials header that carries it.
#pragma once

#include "sipua/osip-additions/osip.h"

#include <osipparser2/osip_message.h>

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "sipua/osip-additions/osip_ptr.h"

namespace sipua {

class alias;
class call;
class contact;

using md5_digest = std::array<unsigned char, 16>;
using md5_hex = std::array<char, 33>;  // 32 lowercase hex digits and a zero

md5_digest MD5(std::span<const unsigned char> bytes);
md5_hex CvtHex(const md5_digest& digest);
md5_hex DigestCalcHA1(std::string_view algorithm, std::string_view username, std::string_view realm,
                      std::string_view password, std::string_view nonce, std::string_view cnonce);
md5_hex DigestCalcResponse(const md5_hex& ha1, std::string_view nonce, std::string_view nonce_count,
                           std::string_view cnonce, std::string_view qop, std::string_view method,
                           std::string_view digest_uri, std::string_view entity_hex);
// The text between the first double quote and the next (or the end); the text itself unquoted.
std::string unq(std::string_view text);

// Which URI the digest names: the registrar ("sip:" and the account's server) or the user and
// host of the message's To, as requests inside or about a call do.
enum class digest_uri { registrar, to_header };

// Credentials for one challenge, to be carried by message.
int create_auth(const osip_www_authenticate_t* challenge, const osip_message_t& message,
                const alias& account, digest_uri form, const contact& number,
                authorization_ptr& out);

// Put the credentials at the head of the message's Authorization (Proxy-Authorization)
// headers and keep a copy on the call, or on the contact without a call.
int add_www_auth(osip_message_t& message, alias& account, call* c, contact& number,
                 const osip_www_authenticate_t& challenge);
int add_proxy_auth(osip_message_t& message, alias& account, call* c, contact& number,
                   const osip_www_authenticate_t& challenge);
// The same without keeping a copy, for the requests sent again once (BYE, REFER, SUBSCRIBE),
// whose digest uri is always the To's.
int add_www_auth2(osip_message_t& message, alias& account, call* c, contact& number,
                  const osip_www_authenticate_t& challenge);
int add_proxy_auth2(osip_message_t& message, alias& account, call* c, contact& number,
                    const osip_www_authenticate_t& challenge);

}  // namespace sipua
