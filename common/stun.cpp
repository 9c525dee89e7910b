/*
 * Reads STUN datagrams into a StunMessage and writes them back, with helpers for credentials, name
 * lookup and local addresses. On the way in, the sizes are checked first; then each known
 * attribute passes through a parser, which yields a value or a refusal, and a slot, which says
 * where the value lands and what is printed. The first refusal ends the parse. On the way out, the
 * has-flags choose the attributes and the length field is filled in last. The reader of binding
 * answers walks the bytes itself, without the record.
 */
#include "common/stun.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/byte_io.h"
#include "common/random.h"

namespace common {

namespace {

constexpr std::size_t attribute_head_size = 4;  // type and length
constexpr std::size_t length_offset = 2;        // of the header's length field
constexpr std::size_t address_size = 8;
constexpr std::size_t change_request_size = 4;
constexpr std::size_t integrity_size = 20;
constexpr std::size_t error_head_size = 4;
// Eight 16-bit types, as many as StunAtrUnknown::attrType holds; parse_unknown fills that array
// with no other bound, so the two sizes must change together.
constexpr std::size_t max_unknown_size = 16;
constexpr std::uint16_t highest_mandatory = 0x7FFF;
constexpr int lowest_host_port = 1024;
constexpr int highest_host_port = 65534;
constexpr std::uint32_t loopback_net = 0x7F000000;

// No HMAC is computed; the integrity attribute carries this fixed text where one is asked for.
constexpr std::string_view integrity_placeholder = "hmac-not-implemented";
// encode_integrity announces integrity_size and then writes the whole placeholder; if the two
// differed, the length on the wire would be wrong.
static_assert(integrity_placeholder.size() == integrity_size);

using integrity = std::array<std::uint8_t, integrity_size>;

// Passwords never reach the verbose output.
constexpr const char* masked = "****";

[[noreturn]] void require_failed(const char* text) {
  std::fprintf(stderr, "Assertion failed: %s\n", text);
  std::abort();
}
// Unlike assert, this check stays in builds that define NDEBUG.
void require(bool condition, const char* text) {
  if (!condition) require_failed(text);
}

void print_address_line(const char* label, const StunAtrAddress4& address) {
  std::fputs(label, stdout);
  printStunAddress4(address);
}

// Why a value was refused. The log names each in its own words (print_refusal).
enum class refusal {
  address_size,
  address_ipv6,
  address_family,
  change_request_size,
  string_too_large,
  string_length,
  integrity_size,
  error_size,
  unknown_size,
};

// What a value parser found, or why it refused the bytes.
// Both constructors are implicit, so that a parser ends in `return value;` or `return refusal::x;`.
template <typename T>
struct parsed {
  parsed(T found) : value(found) {}
  parsed(refusal refused, std::size_t named = 0) : why(refused), detail(named) {}

  std::optional<T> value;
  // Means something only while value is empty; the default equals address_size and is no sign of a
  // refusal.
  refusal why{};
  std::size_t detail = 0;  // the family or length that the refusal's line names
};

void print_refusal(refusal why, std::size_t detail) {
  switch (why) {
    case refusal::address_size:
      std::fputs("hdrlen wrong for Address\n", stdout);
      return;
    case refusal::address_ipv6:
      std::fputs("ipv6 not supported\n", stdout);
      return;
    case refusal::address_family:
      std::printf("bad address family: %zx\n", detail);
      return;
    case refusal::change_request_size:
      std::printf("hdr length = %zu expecting %zu\n", detail, change_request_size);
      std::fputs("Incorrect size for ChangRequest\n", stdout);
      return;
    case refusal::string_too_large:
      std::fputs("String is too large\n", stdout);
      return;
    case refusal::string_length:
      std::printf("Bad length string %zu\n", detail);
      return;
    case refusal::integrity_size:
      std::fputs("MessageIntegrity must be 20 bytes\n", stdout);
      return;
    case refusal::error_size:
      std::fputs("head on Error too large\n", stdout);
      return;
    case refusal::unknown_size:
      return;  // the attribute's own problem line says it all
  }
}

// The size check comes first, so the fixed reads cannot run short. They follow the wire order:
// pad, family, port, address. Port bytes 0D 96 become 3478 whatever the machine's byte order.
parsed<StunAtrAddress4> parse_address(std::span<const std::uint8_t> value) {
  if (value.size() != address_size) return refusal::address_size;
  byte_reader in(value);
  StunAtrAddress4 address;
  address.pad = in.u8();
  address.family = in.u8();
  address.port = in.be16();
  address.addr = in.be32();
  // Tested before the general family check, which would otherwise log this case as bad family 2.
  if (address.family == stun_family_ipv6) return refusal::address_ipv6;
  if (address.family != stun_family_ipv4) return {refusal::address_family, address.family};
  return address;
}

parsed<std::uint32_t> parse_change_request(std::span<const std::uint8_t> value) {
  if (value.size() != change_request_size) return {refusal::change_request_size, value.size()};
  return byte_reader(value).be32();
}

parsed<StunAtrString> parse_string(std::span<const std::uint8_t> value) {
  // With the multiple of 4 below, the longest string taken is 252 bytes, which leaves zeros after
  // it. A length of 258 breaks both rules and is reported as too large. An empty string is
  // accepted.
  if (value.size() >= STUN_MAX_STRING) return refusal::string_too_large;
  if (value.size() % 4 != 0) return {refusal::string_length, value.size()};
  StunAtrString text;
  std::copy(value.begin(), value.end(), text.value.begin());  // the array's zeros end it
  text.sizeValue = static_cast<std::uint16_t>(value.size());
  return text;
}

parsed<integrity> parse_integrity(std::span<const std::uint8_t> value) {
  if (value.size() != integrity_size) return refusal::integrity_size;
  integrity bytes;
  std::copy(value.begin(), value.end(), bytes.begin());
  return bytes;
}

// A value of 259 bytes, 4 of head and 255 of reason, is the longest taken; 260 is refused. Exactly
// 4 bytes make an error with an empty reason.
parsed<StunAtrError> parse_error(std::span<const std::uint8_t> value) {
  StunAtrError error;
  // The reason must leave room for the NUL that ends it.
  if (value.size() < error_head_size || value.size() - error_head_size >= error.reason.size())
    return refusal::error_size;
  byte_reader in(value);
  error.pad = in.be16();
  error.errorClass = in.u8();
  error.number = in.u8();
  const auto reason = in.rest();
  std::copy(reason.begin(), reason.end(), error.reason.begin());
  error.sizeReason = static_cast<std::uint16_t>(reason.size());
  return error;
}

parsed<StunAtrUnknown> parse_unknown(std::span<const std::uint8_t> value) {
  if (value.size() > max_unknown_size || value.size() % 4 != 0) return refusal::unknown_size;
  byte_reader in(value);
  StunAtrUnknown unknown;
  // Two bytes a type, so 12 bytes give six types. The multiple of 4 makes the count even.
  unknown.numAttributes = static_cast<std::uint16_t>(value.size() / 2);
  for (std::size_t i = 0; i < unknown.numAttributes; ++i) unknown.attrType[i] = in.be16();
  return unknown;
}

// Where an attribute goes in the record, and the lines that the log prints for it.
template <typename T>
struct attribute_slot {
  // Pointers to members, so a slot is tied to no particular message and serves whichever record
  // take is given.
  bool StunMessage::*present;
  T StunMessage::*value;
  const char* problem;               // printed after the refusal's own line
  // Null for message_integrity, unknown_attributes and reflected_from; take then prints no value
  // even when verbose. The functions given are lambdas without captures, since only those convert
  // to a plain function pointer.
  void (*show)(const T&) = nullptr;  // the verbose line of a value taken
};

constexpr attribute_slot<StunAtrAddress4> mapped_address{
    &StunMessage::hasMappedAddress, &StunMessage::mappedAddress, "problem parsing MappedAaddress\n",
    [](const StunAtrAddress4& a) { print_address_line("mappedAddress is ", a); }};
constexpr attribute_slot<StunAtrAddress4> response_address{
    &StunMessage::hasResponseAddress, &StunMessage::responseAddress,
    "problem parsing ResponseAddress\n",
    [](const StunAtrAddress4& a) { print_address_line("responseAddress is ", a); }};
constexpr attribute_slot<std::uint32_t> change_request{
    &StunMessage::hasChangeRequest, &StunMessage::changeRequest, "problem parsing ChangeRequest\n",
    [](const std::uint32_t& flags) { std::printf("ChangeRequest = %x\n", flags); }};
constexpr attribute_slot<StunAtrAddress4> source_address{
    &StunMessage::hasSourceAddress, &StunMessage::sourceAddress, "problem parsing SourceAddress\n",
    [](const StunAtrAddress4& a) { print_address_line("sourceAddress is ", a); }};
constexpr attribute_slot<StunAtrAddress4> changed_address{
    &StunMessage::hasChangedAddress, &StunMessage::changedAddress,
    "problem parsing ChangeAddress\n",
    [](const StunAtrAddress4& a) { print_address_line("changedAddress is ", a); }};
constexpr attribute_slot<StunAtrString> username{
    &StunMessage::hasUsername, &StunMessage::username, "problem parsing Username\n",
    [](const StunAtrString& text) { std::printf("Username = %s\n", text.value.data()); }};
constexpr attribute_slot<StunAtrString> password{
    &StunMessage::hasPassword, &StunMessage::password, "problem parsing Password\n",
    [](const StunAtrString&) { std::printf("Password = %s\n", masked); }};
constexpr attribute_slot<integrity> message_integrity{&StunMessage::hasMessageIntegrity,
                                                      &StunMessage::messageIntegrity,
                                                      "problem parsing MessageIntegrity\n"};
constexpr attribute_slot<StunAtrError> error_code{
    &StunMessage::hasErrorCode, &StunMessage::errorCode, "problem parsing ErrorCode\n",
    [](const StunAtrError& e) {
      std::printf("Error = %d %d %s\n", e.errorClass, e.number, e.reason.data());
    }};
constexpr attribute_slot<StunAtrUnknown> unknown_attributes{&StunMessage::hasUnknownAttributes,
                                                            &StunMessage::unknownAttributes,
                                                            "problem parsing UnknownAttribute\n"};
constexpr attribute_slot<StunAtrAddress4> reflected_from{
    &StunMessage::hasReflectedFrom, &StunMessage::reflectedFrom, "problem parsing ReflectedFrom\n"};

// The attribute is present even when its value is refused; a refused value is not stored.
template <typename T>
bool take(StunMessage& m, const attribute_slot<T>& slot, const parsed<T>& got, bool verbose) {
  // Set before the result is looked at, so after a failed parse the flag can be true while the
  // value is still the default. When a type comes twice and both are accepted, the later value
  // replaces the earlier.
  m.*slot.present = true;
  if (!got.value) {
    print_refusal(got.why, got.detail);
    std::fputs(slot.problem, stdout);
    return false;
  }
  m.*slot.value = *got.value;
  if (verbose && slot.show) slot.show(*got.value);
  return true;
}

// One attribute into the record; false when the message must be refused for it.
bool take_attribute(std::uint16_t type, std::span<const std::uint8_t> value, StunMessage& m,
                    bool verbose) {
  // take needs a parser result of the slot's own T, so pairing parse_string with change_request,
  // for example, does not compile.
  switch (type) {
    case stun_mapped_address:
      return take(m, mapped_address, parse_address(value), verbose);
    case stun_response_address:
      return take(m, response_address, parse_address(value), verbose);
    case stun_change_request:
      return take(m, change_request, parse_change_request(value), verbose);
    case stun_source_address:
      return take(m, source_address, parse_address(value), verbose);
    case stun_changed_address:
      return take(m, changed_address, parse_address(value), verbose);
    case stun_username:
      return take(m, username, parse_string(value), verbose);
    case stun_password:
      return take(m, password, parse_string(value), verbose);
    case stun_message_integrity:
      return take(m, message_integrity, parse_integrity(value), verbose);
    case stun_error_code:
      return take(m, error_code, parse_error(value), verbose);
    case stun_unknown_attributes:
      return take(m, unknown_attributes, parse_unknown(value), verbose);
    case stun_reflected_from:
      return take(m, reflected_from, parse_address(value), verbose);
    default:
      if (verbose) std::printf("Unknown attribute: %x\n", type);
      // An unknown type up to 0x7FFF refuses the whole message: 0x0021 gives false, while 0x8022
      // gives true and the loop goes on. The caller has already taken the value's bytes from the
      // reader, so skipping needs no further step.
      return type > highest_mandatory;  // optional attributes are skipped
  }
}

StunMsgHdr read_header(byte_reader& in) {
  StunMsgHdr header;
  header.msgType = in.be16();
  header.msgLength = in.be16();
  const auto id = in.bytes(header.id.size());
  std::copy(id.begin(), id.end(), header.id.begin());
  return header;
}

// The record's family is not consulted: IPv4 is written whatever it holds, so filling in port and
// addr is enough.
void encode_address(byte_writer& out, std::uint16_t type, const StunAtrAddress4& address) {
  out.be16(type);
  out.be16(address_size);
  out.u8(address.pad);
  out.u8(stun_family_ipv4);
  out.be16(address.port);
  out.be32(address.addr);
}

void encode_string(byte_writer& out, std::uint16_t type, const StunAtrString& text) {
  // A length of 8 passes and 6 stops the program. parse_string enforces the same rule, so a string
  // taken from a datagram passes.
  require(text.sizeValue % 4 == 0, "patr->sizeValue % 4 == 0");
  out.be16(type);
  out.be16(text.sizeValue);
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.value.data()), text.sizeValue));
}

void encode_change_request(byte_writer& out, std::uint32_t flags) {
  out.be16(stun_change_request);
  out.be16(change_request_size);
  out.be32(flags);
}

void encode_error(byte_writer& out, const StunAtrError& error) {
  // Cut to 255, so a sizeReason set too high cannot make the span reach past the array. The length
  // written also counts the four bytes before the reason: 12 bytes of text announce 16.
  const std::size_t reason = std::min<std::size_t>(error.sizeReason, error.reason.size() - 1);
  out.be16(stun_error_code);
  out.be16(static_cast<std::uint16_t>(error_head_size + reason));
  out.be16(error.pad);
  out.u8(error.errorClass);
  out.u8(error.number);
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(error.reason.data()), reason));
}

void encode_unknown(byte_writer& out, const StunAtrUnknown& unknown) {
  const std::size_t count = std::min<std::size_t>(unknown.numAttributes, unknown.attrType.size());
  // An odd count is padded by repeating a type, so the value stays a multiple of 4.
  const std::size_t written = count % 2 == 0 ? count : count + 1;
  // The length is in bytes and covers the padding: three types go out as four, the first one again
  // at the end, with a length of 8.
  out.be16(stun_unknown_attributes);
  out.be16(static_cast<std::uint16_t>(2 * written));
  for (std::size_t i = 0; i < written; ++i) out.be16(unknown.attrType[i < count ? i : 0]);
}

void encode_integrity(byte_writer& out) {
  out.be16(stun_message_integrity);
  out.be16(integrity_size);
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(integrity_placeholder.data()),
                      integrity_placeholder.size()));
}

// Every attribute present, in the order the wire carries them.
void encode_attributes(byte_writer& out, const StunMessage& m) {
  // Ascending attribute type. MESSAGE-INTEGRITY is not among them: stunEncodeMessage appends it
  // after these, and decides by its password argument, not by hasMessageIntegrity. A parsed
  // message that is encoded again does not carry the integrity bytes it came with.
  if (m.hasMappedAddress) encode_address(out, stun_mapped_address, m.mappedAddress);
  if (m.hasResponseAddress) encode_address(out, stun_response_address, m.responseAddress);
  if (m.hasChangeRequest) encode_change_request(out, m.changeRequest);
  if (m.hasSourceAddress) encode_address(out, stun_source_address, m.sourceAddress);
  if (m.hasChangedAddress) encode_address(out, stun_changed_address, m.changedAddress);
  if (m.hasUsername) encode_string(out, stun_username, m.username);
  if (m.hasPassword) encode_string(out, stun_password, m.password);
  if (m.hasErrorCode) encode_error(out, m.errorCode);
  if (m.hasUnknownAttributes) encode_unknown(out, m.unknownAttributes);
  if (m.hasReflectedFrom) encode_address(out, stun_reflected_from, m.reflectedFrom);
}

// The verbose account of an encoding, one line per attribute in wire order.
void print_encoding(const StunMessage& m, const StunAtrString& password) {
  std::fputs("Encoding stun message: \n", stdout);
  if (m.hasMappedAddress) print_address_line("mappedAddress is ", m.mappedAddress);
  if (m.hasResponseAddress) print_address_line("reponseAddress is ", m.responseAddress);
  if (m.hasChangeRequest) std::printf("Encoding ChangeRequest: %x\n", m.changeRequest);
  if (m.hasSourceAddress) print_address_line("sourceAddress is ", m.sourceAddress);
  if (m.hasChangedAddress) print_address_line("changedAddress is ", m.changedAddress);
  if (m.hasUsername) std::printf("Encoding Username: %s\n", m.username.value.data());
  if (m.hasPassword) std::printf("Encoding Password: %s\n", masked);
  if (m.hasErrorCode) {
    std::printf("Encoding ErrorCode: class=%d number=%d reason=%s\n", m.errorCode.errorClass,
                m.errorCode.number, m.errorCode.reason.data());
  }
  if (m.hasUnknownAttributes) std::fputs("Encoding UnknownAttribute: ???\n", stdout);
  if (m.hasReflectedFrom) print_address_line("reflectedFrom is ", m.reflectedFrom);
  if (password.sizeValue != 0) std::printf("HMAC with password: %s\n", masked);
  std::fputs("\n", stdout);
}

std::string hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    // Where char is signed, 0xE9 would be negative and so would the index after the shift; as
    // unsigned it gives 14 and 9, the digits "e9".
    const auto b = static_cast<std::uint8_t>(c);
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

}  // namespace

int stunParseMessage(std::span<const std::uint8_t> bytes, StunMessage& message, bool verbose) {
  if (verbose) std::printf("Received stun message: %zu bytes\n", bytes.size());
  // Clears a record that is used again, so no has-flag of an earlier message survives, even when
  // this datagram is too short.
  message = StunMessage{};
  if (bytes.size() < stun_header_size) {
    std::fputs("Bad message\n", stdout);
    return 0;
  }
  byte_reader in(bytes);
  message.msgHdr = read_header(in);
  // An exact match, so surplus bytes are refused as well as missing ones: with a msgLength of 8,
  // only a datagram of 28 bytes goes on.
  if (bytes.size() != message.msgHdr.msgLength + stun_header_size) {
    std::printf("Message header length doesn't match message size: %d - %zu\n",
                message.msgHdr.msgLength, bytes.size());
    return 0;
  }
  while (in.remaining() > 0) {
    // Taken before the head is read, so it is compared with the length plus four: with 10 left, a
    // length of 6 fits and 7 is refused. Each round uses up at least those four bytes, so
    // attributes of length 0 cannot keep the loop going.
    const std::size_t left = in.remaining();
    const std::uint16_t type = in.be16();
    const std::uint16_t length = in.be16();
    if (!in.ok() || left < length + attribute_head_size) {
      std::printf("claims attribute is larger than size of message (attribute type=%x)\n", type);
      return 0;
    }
    // Attributes taken before a refusal stay in the record, so it is a full account of the message
    // only when the result is 1.
    if (!take_attribute(type, in.bytes(length), message, verbose)) return 0;
  }
  return 1;
}

std::size_t stunEncodeMessage(const StunMessage& m, std::span<std::uint8_t> buffer,
                              const StunAtrString& password, bool verbose) {
  require(buffer.size() >= stun_header_size, "bufLen >= sizeof(StunMsgHdr)");
  if (verbose) print_encoding(m, password);
  byte_writer out(buffer);
  out.be16(m.msgHdr.msgType);
  out.be16(0);  // the length, known once the attributes are written
  out.bytes(m.msgHdr.id);
  encode_attributes(out, m);
  if (password.sizeValue != 0) encode_integrity(out);
  // One check stands for all the writes above, and comes before the total is used.
  require(out.ok(), "message fits its buffer");
  const std::size_t total = out.size();
  // Goes back over bytes 2 and 3, where the 0 was put. A request with just a CHANGE-REQUEST totals
  // 28 and gets 8 here; a password adds 24 for the integrity attribute, which makes 52 and 32. The
  // record's own msgLength is neither read nor updated.
  byte_writer(buffer.subspan(length_offset, 2))
      .be16(static_cast<std::uint16_t>(total - stun_header_size));
  return total;
}

void stunBuildReqSimple(StunMessage& message, const StunAtrString& username, bool changePort,
                        bool changeIp, unsigned id) {
  message = StunMessage{};
  message.msgHdr.msgType = stun_binding_request;
  // Four random words fill the 16 bytes, each from its lowest byte up.
  for (std::size_t i = 0; i < message.msgHdr.id.size(); i += 4) {
    const std::uint32_t r = stunRand();
    for (std::size_t b = 0; b < 4; ++b)
      message.msgHdr.id[i + b] = static_cast<std::uint8_t>(r >> (8 * b));
  }
  // Must follow the random fill, which would overwrite it. An id of 0x1234 puts 0x34 in the first
  // byte.
  if (id != 0) message.msgHdr.id[0] = static_cast<std::uint8_t>(id);
  message.hasChangeRequest = true;
  // Both flags give 0x06; with neither, the attribute still goes out with the value 0.
  message.changeRequest = (changeIp ? stun_change_ip : 0) | (changePort ? stun_change_port : 0);
  if (username.sizeValue > 0) {
    message.hasUsername = true;
    message.username = username;
  }
}

std::uint32_t stunRand() { return random_word(); }

// Prints nothing. Bytes after the announced length are tolerated here, while stunParseMessage
// refuses them.
std::optional<sockaddr_in> stun_binding_answer(std::span<const std::uint8_t> bytes,
                                               std::span<const std::uint8_t, 16> id) {
  byte_reader in(bytes);
  if (in.be16() != stun_binding_response) return std::nullopt;
  const std::uint16_t length = in.be16();
  const auto got_id = in.bytes(id.size());
  // The comparison runs last because it reads 16 bytes from got_id, so ok() must have been tested
  // by then.
  if (!in.ok() || length > in.remaining() || !std::equal(id.begin(), id.end(), got_id.begin()))
    return std::nullopt;
  byte_reader attributes(in.bytes(length));
  // One to three bytes left at the end are too few for a type and length, and are ignored.
  while (attributes.remaining() >= 4) {
    const std::uint16_t type = attributes.be16();
    const std::uint16_t size = attributes.be16();
    const auto value = attributes.bytes(size);
    if (!attributes.ok()) return std::nullopt;
    // The value is already taken from the reader, so continue moves on to the next attribute. A
    // MAPPED-ADDRESS of another size is passed over in the same way, not refused.
    if (type != stun_mapped_address || value.size() != address_size) continue;
    byte_reader field(value);
    field.u8();
    StunAtrAddress4 mapped;
    mapped.family = field.u8();
    mapped.port = field.be16();
    mapped.addr = field.be32();
    // The first MAPPED-ADDRESS of eight bytes decides: if it is unusable, later attributes are not
    // tried.
    if (mapped.family != stun_family_ipv4 || mapped.port == 0 || mapped.addr == 0)
      return std::nullopt;
    return stun_to_sockaddr(mapped);
  }
  return std::nullopt;
}

void printStunAddress4(const StunAtrAddress4& a) {
  std::printf("%d.%d.%d.%d:%d\n", (a.addr >> 24) & 0xFF, (a.addr >> 16) & 0xFF,
              (a.addr >> 8) & 0xFF, a.addr & 0xFF, a.port);
}

// Undoes the host order of the parsed record, since sockaddr_in wants port and address in network
// order.
sockaddr_in stun_to_sockaddr(const StunAtrAddress4& address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(address.port);
  out.sin_addr.s_addr = htonl(address.addr);
  return out;
}

StunAtrString stun_string(std::string_view text) {
  StunAtrString out;
  // At most 255 characters, so a zero of the array stays behind them: a text of 300 keeps its
  // first 255.
  const std::size_t n = std::min(text.size(), STUN_MAX_STRING - 1);
  std::copy_n(text.begin(), n, out.value.begin());
  out.sizeValue = static_cast<std::uint16_t>(n);
  return out;
}

std::optional<sockaddr_in> stunParseHostName(std::string_view text, int default_port) {
  const auto colon = text.find(':');
  const std::string host(text.substr(0, colon));
  int port = default_port;
  if (colon != std::string_view::npos)
    port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  // Covers the default port too, and comes before the lookup, so a bad port costs no wait. "host:"
  // and "host:abc" arrive here as 0 and are refused, not given the default. The cast to 16 bits
  // below relies on this range.
  if (port < lowest_host_port || port > highest_host_port) return std::nullopt;
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  addrinfo hints{};
  // Limits the answers to IPv4, on which the cast of ai_addr to sockaddr_in below depends.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    std::fprintf(stderr, "error was %d\n", error);
    return std::nullopt;
  }
  // Copied before the list is freed, as ai_addr points into it. With several answers the first is
  // used.
  out.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return out;
}

std::optional<sockaddr_in> stunParseServerName(std::string_view text) {
  return stunParseHostName(text, stun_default_port);
}

std::vector<std::uint32_t> stunFindLocalInterfaces(std::size_t max_count) {
  std::vector<std::uint32_t> found;
  ifaddrs* list = nullptr;
  // A failure gives the caller the same empty vector as a machine with only loopback addresses.
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* i = list; i != nullptr && found.size() < max_count; i = i->ifa_next) {
    // An entry can have no address, so the pointer is tested before the family. An interface with
    // two IPv4 addresses has two entries and can yield both.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t a =
        ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    // Only the top byte counts, so the whole loopback network is left out: 0x7F000001 and
    // 0x7F000101 both mask to 0x7F000000. Skipped entries do not count towards max_count.
    if ((a & 0xFF000000) != loopback_net) found.push_back(a);
  }
  ::freeifaddrs(list);
  return found;
}

std::uint64_t stunGetSystemTimeSecs() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<std::uint64_t>(now.tv_sec);
}

StunAtrString stunCreateUserName(std::uint32_t address) {
  // Three groups of eight hex digits and three colons make 27 characters, 28 with the NUL. The
  // cast of the time to unsigned keeps its group to eight digits.
  char head[32] = {};
  std::snprintf(head, sizeof head, "%08x:%08x:%08x:", address, stunRand(),
                static_cast<unsigned>(stunGetSystemTimeSecs()));
  return stun_string(std::string(head) + hex(integrity_placeholder));
}

StunAtrString stunCreatePassword() { return stun_string(hex(integrity_placeholder)); }

void stunGetUserNameAndPassword(std::uint32_t address, StunAtrString& username,
                                StunAtrString& password) {
  username = stunCreateUserName(address);
  password = stunCreatePassword();
}

}  // namespace common
