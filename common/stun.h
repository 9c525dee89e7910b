// The STUN message codec of RFC 3489, shared by the SIP agent (its public address) and the media
// gateway (the mapped address of each RTP socket): one record that holds a message with every
// attribute of the RFC, a parser, an encoder and the Binding Request builder.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

inline constexpr std::size_t STUN_MAX_STRING = 256;
inline constexpr std::size_t stun_header_size = 20;
inline constexpr std::uint16_t stun_binding_request = 0x0001;
inline constexpr std::uint16_t stun_binding_response = 0x0101;
inline constexpr std::uint16_t stun_shared_secret_request = 0x0002;
inline constexpr std::uint16_t stun_shared_secret_response = 0x0102;
inline constexpr std::uint32_t stun_change_ip = 0x04;
inline constexpr std::uint32_t stun_change_port = 0x02;
inline constexpr std::uint8_t stun_family_ipv4 = 1;
inline constexpr std::uint8_t stun_family_ipv6 = 2;
inline constexpr int stun_default_port = 3478;

// Attribute types on the wire.
enum stun_attribute : std::uint16_t {
  stun_mapped_address = 1,
  stun_response_address = 2,
  stun_change_request = 3,
  stun_source_address = 4,
  stun_changed_address = 5,
  stun_username = 6,
  stun_password = 7,
  stun_message_integrity = 8,
  stun_error_code = 9,
  stun_unknown_attributes = 10,
  stun_reflected_from = 11,
};

struct StunMsgHdr {
  std::uint16_t msgType = 0;
  std::uint16_t msgLength = 0;  // bytes after the header
  std::array<std::uint8_t, 16> id{};
};

// Port and address in host order once parsed.
struct StunAtrAddress4 {
  std::uint8_t pad = 0;
  std::uint8_t family = 0;
  std::uint16_t port = 0;
  std::uint32_t addr = 0;
};

struct StunAtrString {
  std::array<char, STUN_MAX_STRING> value{};  // NUL-terminated when parsed
  std::uint16_t sizeValue = 0;

  std::string_view text() const { return {value.data(), sizeValue}; }
};

struct StunAtrError {
  std::uint16_t pad = 0;
  std::uint8_t errorClass = 0;
  std::uint8_t number = 0;
  std::array<char, 256> reason{};  // NUL-terminated
  std::uint16_t sizeReason = 0;
};

struct StunAtrUnknown {
  std::array<std::uint16_t, 8> attrType{};
  std::uint16_t numAttributes = 0;
};

struct StunMessage {
  StunMsgHdr msgHdr;
  bool hasMappedAddress = false;
  StunAtrAddress4 mappedAddress;
  bool hasResponseAddress = false;
  StunAtrAddress4 responseAddress;
  bool hasChangeRequest = false;
  std::uint32_t changeRequest = 0;
  bool hasSourceAddress = false;
  StunAtrAddress4 sourceAddress;
  bool hasChangedAddress = false;
  StunAtrAddress4 changedAddress;
  bool hasUsername = false;
  StunAtrString username;
  bool hasPassword = false;
  StunAtrString password;
  bool hasMessageIntegrity = false;
  std::array<std::uint8_t, 20> messageIntegrity{};
  bool hasErrorCode = false;
  StunAtrError errorCode;
  bool hasUnknownAttributes = false;
  StunAtrUnknown unknownAttributes;
  bool hasReflectedFrom = false;
  StunAtrAddress4 reflectedFrom;
};

// Fills the record from a datagram: 1 when the whole datagram parsed, 0 otherwise. The header is
// kept even when a later check fails, so a caller can still read the message type. Problems are
// printed on standard output; with verbose the values too.
int stunParseMessage(std::span<const std::uint8_t> bytes, StunMessage& message, bool verbose);

// Writes the datagram and returns its length. A password of non-zero length adds a
// MESSAGE-INTEGRITY attribute carrying the integrity placeholder. A buffer below 20 bytes, a
// string whose length is not a multiple of 4, or a buffer too small for the message stop the
// program: they are programming errors.
std::size_t stunEncodeMessage(const StunMessage& message, std::span<std::uint8_t> buffer,
                              const StunAtrString& password, bool verbose);

// A Binding Request with a fresh random transaction id (its first byte replaced by id's low byte
// when id is not 0), a CHANGE-REQUEST and, when the user name is not empty, USERNAME.
void stunBuildReqSimple(StunMessage& message, const StunAtrString& username, bool changePort,
                        bool changeIp, unsigned id = 0);

// Transaction ids must not be guessable by anyone who can send us datagrams, so they come from
// the kernel's generator rather than from a clock-seeded one.
std::uint32_t stunRand();

// The MAPPED-ADDRESS of a Binding Response to the request with this transaction id: the header,
// the id and that one attribute are checked, each length against what is left; attributes the
// codec does not know (today's servers add several) are stepped over. nullopt for anything else,
// and for a mapped address of 0 or port 0.
std::optional<sockaddr_in> stun_binding_answer(std::span<const std::uint8_t> bytes,
                                               std::span<const std::uint8_t, 16> id);

// "a.b.c.d:port\n" on standard output.
void printStunAddress4(const StunAtrAddress4& address);

// The address attribute as a socket address, and back.
sockaddr_in stun_to_sockaddr(const StunAtrAddress4& address);
StunAtrString stun_string(std::string_view text);  // cut at STUN_MAX_STRING - 1

// "host[:port]" resolved with the system's blocking lookup; ports outside 1024..65534 are
// refused. nullopt on failure ("error was %d" on standard error for a host that does not
// resolve).
std::optional<sockaddr_in> stunParseHostName(std::string_view text, int default_port);
// The same with the STUN port as default.
std::optional<sockaddr_in> stunParseServerName(std::string_view text);
// IPv4 addresses of the local interfaces, loopback excluded, at most max_count.
std::vector<std::uint32_t> stunFindLocalInterfaces(std::size_t max_count);
std::uint64_t stunGetSystemTimeSecs();
// Short-term credentials: the user name "%08x:%08x:%08x:" of an address, a random value and the
// time, followed by the integrity placeholder in hex; the password is that hex alone.
StunAtrString stunCreateUserName(std::uint32_t address);
StunAtrString stunCreatePassword();
void stunGetUserNameAndPassword(std::uint32_t address, StunAtrString& username,
                                StunAtrString& password);

}  // namespace common
