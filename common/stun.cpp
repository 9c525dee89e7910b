#include "common/stun.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/random.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/byte_io.h"

namespace common {

namespace {

constexpr std::size_t address_size = 8;
constexpr std::size_t change_request_size = 4;
constexpr std::size_t integrity_size = 20;
constexpr std::size_t error_head_size = 4;
constexpr std::size_t max_unknown_size = 16;
constexpr std::uint16_t highest_mandatory = 0x7FFF;
constexpr int lowest_host_port = 1024;
constexpr int highest_host_port = 65534;
constexpr std::uint32_t loopback_net = 0x7F000000;

// No HMAC is computed; the integrity attribute carries this fixed text where one is asked for.
constexpr std::string_view integrity_placeholder = "hmac-not-implemented";
static_assert(integrity_placeholder.size() == integrity_size);

// Passwords never reach the verbose output.
constexpr const char* masked = "****";

[[noreturn]] void require_failed(const char* text) {
  std::fprintf(stderr, "Assertion failed: %s\n", text);
  std::abort();
}
void require(bool condition, const char* text) {
  if (!condition) require_failed(text);
}

void print_address_line(const char* label, const StunAtrAddress4& address) {
  std::fputs(label, stdout);
  printStunAddress4(address);
}

bool parse_address(std::span<const std::uint8_t> value, StunAtrAddress4& out) {
  if (value.size() != address_size) {
    std::fputs("hdrlen wrong for Address\n", stdout);
    return false;
  }
  byte_reader in(value);
  out.pad = in.u8();
  out.family = in.u8();
  out.port = in.be16();
  out.addr = in.be32();
  if (out.family == stun_family_ipv4) return true;
  if (out.family == stun_family_ipv6) {
    std::fputs("ipv6 not supported\n", stdout);
  } else {
    std::printf("bad address family: %x\n", out.family);
  }
  return false;
}

bool parse_change_request(std::span<const std::uint8_t> value, std::uint32_t& out) {
  if (value.size() != change_request_size) {
    std::printf("hdr length = %zu expecting %zu\n", value.size(), change_request_size);
    std::fputs("Incorrect size for ChangRequest\n", stdout);
    return false;
  }
  byte_reader in(value);
  out = in.be32();
  return true;
}

bool parse_string(std::span<const std::uint8_t> value, StunAtrString& out) {
  if (value.size() >= STUN_MAX_STRING) {
    std::fputs("String is too large\n", stdout);
    return false;
  }
  if (value.size() % 4 != 0) {
    std::printf("Bad length string %zu\n", value.size());
    return false;
  }
  std::copy(value.begin(), value.end(), out.value.begin());
  out.value[value.size()] = '\0';
  out.sizeValue = static_cast<std::uint16_t>(value.size());
  return true;
}

bool parse_integrity(std::span<const std::uint8_t> value, std::array<std::uint8_t, 20>& out) {
  if (value.size() != integrity_size) {
    std::fputs("MessageIntegrity must be 20 bytes\n", stdout);
    return false;
  }
  std::copy(value.begin(), value.end(), out.begin());
  return true;
}

bool parse_error(std::span<const std::uint8_t> value, StunAtrError& out) {
  if (value.size() < error_head_size || value.size() - error_head_size >= out.reason.size()) {
    std::fputs("head on Error too large\n", stdout);
    return false;
  }
  byte_reader in(value);
  out.pad = in.be16();
  out.errorClass = in.u8();
  out.number = in.u8();
  const auto reason = in.rest();
  std::copy(reason.begin(), reason.end(), out.reason.begin());
  out.reason[reason.size()] = '\0';
  out.sizeReason = static_cast<std::uint16_t>(reason.size());
  return true;
}

bool parse_unknown(std::span<const std::uint8_t> value, StunAtrUnknown& out) {
  if (value.size() > max_unknown_size || value.size() % 4 != 0) return false;
  byte_reader in(value);
  out.numAttributes = static_cast<std::uint16_t>(value.size() / 2);
  for (std::size_t i = 0; i < out.numAttributes; ++i) out.attrType[i] = in.be16();
  return true;
}

// One attribute's value into the record; false after printing its problem line.
bool parse_attribute(std::uint16_t type, std::span<const std::uint8_t> value, StunMessage& m,
                     bool verbose) {
  const auto address = [&](bool& has, StunAtrAddress4& field, const char* label,
                           const char* problem) {
    has = true;
    if (!parse_address(value, field)) {
      std::fputs(problem, stdout);
      return false;
    }
    if (verbose && label != nullptr) print_address_line(label, field);
    return true;
  };
  switch (type) {
    case stun_mapped_address:
      return address(m.hasMappedAddress, m.mappedAddress, "mappedAddress is ",
                     "problem parsing MappedAaddress\n");
    case stun_response_address:
      return address(m.hasResponseAddress, m.responseAddress, "responseAddress is ",
                     "problem parsing ResponseAddress\n");
    case stun_change_request:
      m.hasChangeRequest = true;
      if (!parse_change_request(value, m.changeRequest)) {
        std::fputs("problem parsing ChangeRequest\n", stdout);
        return false;
      }
      if (verbose) std::printf("ChangeRequest = %x\n", m.changeRequest);
      return true;
    case stun_source_address:
      return address(m.hasSourceAddress, m.sourceAddress, "sourceAddress is ",
                     "problem parsing SourceAddress\n");
    case stun_changed_address:
      return address(m.hasChangedAddress, m.changedAddress, "changedAddress is ",
                     "problem parsing ChangeAddress\n");
    case stun_username:
      m.hasUsername = true;
      if (!parse_string(value, m.username)) {
        std::fputs("problem parsing Username\n", stdout);
        return false;
      }
      if (verbose) std::printf("Username = %s\n", m.username.value.data());
      return true;
    case stun_password:
      m.hasPassword = true;
      if (!parse_string(value, m.password)) {
        std::fputs("problem parsing Password\n", stdout);
        return false;
      }
      if (verbose) std::printf("Password = %s\n", masked);
      return true;
    case stun_message_integrity:
      m.hasMessageIntegrity = true;
      if (!parse_integrity(value, m.messageIntegrity)) {
        std::fputs("problem parsing MessageIntegrity\n", stdout);
        return false;
      }
      return true;
    case stun_error_code:
      m.hasErrorCode = true;
      if (!parse_error(value, m.errorCode)) {
        std::fputs("problem parsing ErrorCode\n", stdout);
        return false;
      }
      if (verbose)
        std::printf("Error = %d %d %s\n", m.errorCode.errorClass, m.errorCode.number,
                    m.errorCode.reason.data());
      return true;
    case stun_unknown_attributes:
      m.hasUnknownAttributes = true;
      if (!parse_unknown(value, m.unknownAttributes)) {
        std::fputs("problem parsing UnknownAttribute\n", stdout);
        return false;
      }
      return true;
    case stun_reflected_from:
      return address(m.hasReflectedFrom, m.reflectedFrom, nullptr,
                     "problem parsing ReflectedFrom\n");
    default:
      if (verbose) std::printf("Unknown attribute: %x\n", type);
      return type > highest_mandatory;  // optional attributes are skipped
  }
}

void encode_address(byte_writer& out, std::uint16_t type, const StunAtrAddress4& address) {
  out.be16(type);
  out.be16(address_size);
  out.u8(address.pad);
  out.u8(stun_family_ipv4);
  out.be16(address.port);
  out.be32(address.addr);
}

void encode_string(byte_writer& out, std::uint16_t type, const StunAtrString& text) {
  require(text.sizeValue % 4 == 0, "patr->sizeValue % 4 == 0");
  out.be16(type);
  out.be16(text.sizeValue);
  out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.value.data()), text.sizeValue));
}

std::string hex(std::string_view bytes) {
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    text += digits[b >> 4];
    text += digits[b & 0xF];
  }
  return text;
}

}  // namespace

int stunParseMessage(std::span<const std::uint8_t> bytes, StunMessage& message, bool verbose) {
  if (verbose) std::printf("Received stun message: %zu bytes\n", bytes.size());
  message = StunMessage{};
  if (bytes.size() < stun_header_size) {
    std::fputs("Bad message\n", stdout);
    return 0;
  }
  byte_reader in(bytes);
  message.msgHdr.msgType = in.be16();
  message.msgHdr.msgLength = in.be16();
  const auto id = in.bytes(message.msgHdr.id.size());
  std::copy(id.begin(), id.end(), message.msgHdr.id.begin());
  if (bytes.size() != message.msgHdr.msgLength + stun_header_size) {
    std::printf("Message header length doesn't match message size: %d - %zu\n",
                message.msgHdr.msgLength, bytes.size());
    return 0;
  }
  while (in.remaining() > 0) {
    const std::size_t left = in.remaining();
    const std::uint16_t type = in.be16();
    const std::uint16_t length = in.be16();
    if (!in.ok() || left < length + 4u) {
      std::printf("claims attribute is larger than size of message (attribute type=%x)\n", type);
      return 0;
    }
    if (!parse_attribute(type, in.bytes(length), message, verbose)) return 0;
  }
  return 1;
}

std::size_t stunEncodeMessage(const StunMessage& m, std::span<std::uint8_t> buffer,
                              const StunAtrString& password, bool verbose) {
  require(buffer.size() >= stun_header_size, "bufLen >= sizeof(StunMsgHdr)");
  byte_writer out(buffer);
  out.be16(m.msgHdr.msgType);
  out.be16(0);  // filled in below
  out.bytes(m.msgHdr.id);
  if (verbose) std::fputs("Encoding stun message: \n", stdout);
  const auto address = [&](bool has, std::uint16_t type, const StunAtrAddress4& a,
                           const char* label) {
    if (!has) return;
    if (verbose) print_address_line(label, a);
    encode_address(out, type, a);
  };
  address(m.hasMappedAddress, stun_mapped_address, m.mappedAddress, "mappedAddress is ");
  address(m.hasResponseAddress, stun_response_address, m.responseAddress, "reponseAddress is ");
  if (m.hasChangeRequest) {
    if (verbose) std::printf("Encoding ChangeRequest: %x\n", m.changeRequest);
    out.be16(stun_change_request);
    out.be16(change_request_size);
    out.be32(m.changeRequest);
  }
  address(m.hasSourceAddress, stun_source_address, m.sourceAddress, "sourceAddress is ");
  address(m.hasChangedAddress, stun_changed_address, m.changedAddress, "changedAddress is ");
  if (m.hasUsername) {
    if (verbose) std::printf("Encoding Username: %s\n", m.username.value.data());
    encode_string(out, stun_username, m.username);
  }
  if (m.hasPassword) {
    if (verbose) std::printf("Encoding Password: %s\n", masked);
    encode_string(out, stun_password, m.password);
  }
  if (m.hasErrorCode) {
    if (verbose)
      std::printf("Encoding ErrorCode: class=%d number=%d reason=%s\n", m.errorCode.errorClass,
                  m.errorCode.number, m.errorCode.reason.data());
    const std::size_t reason = std::min<std::size_t>(m.errorCode.sizeReason, 255);
    out.be16(stun_error_code);
    out.be16(static_cast<std::uint16_t>(error_head_size + reason));
    out.be16(m.errorCode.pad);
    out.u8(m.errorCode.errorClass);
    out.u8(m.errorCode.number);
    out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(m.errorCode.reason.data()), reason));
  }
  if (m.hasUnknownAttributes) {
    if (verbose) std::fputs("Encoding UnknownAttribute: ???\n", stdout);
    const std::size_t count = std::min<std::size_t>(m.unknownAttributes.numAttributes, 8);
    // An odd count is padded by repeating a type, so the value stays a multiple of 4.
    const std::size_t written = count % 2 == 0 ? count : count + 1;
    out.be16(stun_unknown_attributes);
    out.be16(static_cast<std::uint16_t>(2 * written));
    for (std::size_t i = 0; i < written; ++i)
      out.be16(m.unknownAttributes.attrType[i < count ? i : 0]);
  }
  if (m.hasReflectedFrom) address(true, stun_reflected_from, m.reflectedFrom, "reflectedFrom is ");
  if (password.sizeValue != 0) {
    if (verbose) std::printf("HMAC with password: %s\n", masked);
    out.be16(stun_message_integrity);
    out.be16(integrity_size);
    out.bytes(std::span(reinterpret_cast<const std::uint8_t*>(integrity_placeholder.data()),
                        integrity_placeholder.size()));
  }
  if (verbose) std::fputs("\n", stdout);
  require(out.ok(), "message fits its buffer");
  const std::size_t total = out.size();
  const auto length = static_cast<std::uint16_t>(total - stun_header_size);
  buffer[2] = static_cast<std::uint8_t>(length >> 8);
  buffer[3] = static_cast<std::uint8_t>(length);
  return total;
}

void stunBuildReqSimple(StunMessage& message, const StunAtrString& username, bool changePort,
                        bool changeIp, unsigned id) {
  message = StunMessage{};
  message.msgHdr.msgType = stun_binding_request;
  for (std::size_t i = 0; i < message.msgHdr.id.size(); i += 4) {
    const std::uint32_t r = stunRand();
    for (std::size_t b = 0; b < 4; ++b)
      message.msgHdr.id[i + b] = static_cast<std::uint8_t>(r >> (8 * b));
  }
  if (id != 0) message.msgHdr.id[0] = static_cast<std::uint8_t>(id);
  message.hasChangeRequest = true;
  message.changeRequest = (changeIp ? stun_change_ip : 0) | (changePort ? stun_change_port : 0);
  if (username.sizeValue > 0) {
    message.hasUsername = true;
    message.username = username;
  }
}

std::uint32_t stunRand() {
  std::uint32_t value = 0;
  auto* at = reinterpret_cast<std::uint8_t*>(&value);
  std::size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = ::getrandom(at + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      require_failed("getrandom");  // only before the kernel's pool exists, never at run time
    }
  }
  return value;
}

std::optional<sockaddr_in> stun_binding_answer(std::span<const std::uint8_t> bytes,
                                               std::span<const std::uint8_t, 16> id) {
  byte_reader in(bytes);
  if (in.be16() != stun_binding_response) return std::nullopt;
  const std::uint16_t length = in.be16();
  const auto got_id = in.bytes(id.size());
  if (!in.ok() || length > in.remaining() || !std::equal(id.begin(), id.end(), got_id.begin()))
    return std::nullopt;
  byte_reader attributes(in.bytes(length));
  while (attributes.remaining() >= 4) {
    const std::uint16_t type = attributes.be16();
    const std::uint16_t size = attributes.be16();
    const auto value = attributes.bytes(size);
    if (!attributes.ok()) return std::nullopt;
    if (type != stun_mapped_address || value.size() != address_size) continue;
    byte_reader field(value);
    field.u8();
    StunAtrAddress4 mapped;
    mapped.family = field.u8();
    mapped.port = field.be16();
    mapped.addr = field.be32();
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

sockaddr_in stun_to_sockaddr(const StunAtrAddress4& address) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(address.port);
  out.sin_addr.s_addr = htonl(address.addr);
  return out;
}

StunAtrString stun_string(std::string_view text) {
  StunAtrString out;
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
  if (port < lowest_host_port || port > highest_host_port) return std::nullopt;
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(port));
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int error = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0 || found == nullptr) {
    std::fprintf(stderr, "error was %d\n", error);
    return std::nullopt;
  }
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
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* i = list; i != nullptr && found.size() < max_count; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const std::uint32_t a =
        ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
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
