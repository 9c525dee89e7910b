// The SMS PDU codec: SMS-SUBMIT PDUs to send (single or one part of a concatenated message),
// SMS-DELIVER PDUs received, and the character conversions that SMS and USSD share (UTF-8 and
// big-endian UCS2, the 7-bit default alphabet packed in septets, hexadecimal text). Pure: no
// state survives a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace portd {

using bytes = std::vector<std::uint8_t>;

// Codings the encoders take.
inline constexpr int coding_ucs2 = 2;  // the body is UCS2 already
inline constexpr int coding_utf8 = 3;  // the body is UTF-8, converted to UCS2 here
inline constexpr int coding_7bit = 4;  // the body is packed septets (or, for parts, septet values)

// Data coding schemes written and read.
inline constexpr std::uint8_t dcs_7bit = 0x00;
inline constexpr std::uint8_t dcs_ucs2 = 0x08;
inline constexpr std::uint8_t dcs_class_mask = 0x0C;

// Limits of one SMS.
inline constexpr std::size_t user_data_max = 140;    // octets
inline constexpr std::size_t septets_max = 160;      // single 7-bit message
inline constexpr std::size_t part_septets = 153;     // 7-bit part behind a concatenation header
inline constexpr std::size_t part_ucs2_bytes = 134;  // UCS2 part behind a concatenation header
inline constexpr std::size_t number_digits_max = 20;

// The received-SMS record: what a decoded SMS-DELIVER holds.
struct pdu {
  std::uint8_t first_octet = 0;
  std::uint8_t smsc_type = 0;
  std::uint8_t protocol_id = 0;
  std::uint8_t coding = 0;  // the data coding scheme
  std::string sender;
  std::string smsc;
  std::string timestamp;  // "20yy-mm-dd hh:mm:ss +qq"
  std::string text;       // UTF-8 (8-bit data as received)
};

// UTF-8 to big-endian UCS2, at most `capacity` bytes out (whole characters only; the rest of a
// longer text is cut). nullopt for text that is not UTF-8 or holds a character beyond the 16-bit
// plane, which UCS2 cannot carry: such a text must fail, never go out shortened.
std::optional<bytes> utf8toucs2(std::string_view utf8, std::size_t capacity);

// Big-endian UCS2 (surrogate pairs joined) to UTF-8. An odd last byte is ignored; a lone
// surrogate becomes U+FFFD, so the result is always UTF-8.
std::string ucs2toutf8(std::span<const std::uint8_t> ucs2);

// The GSM default alphabet. A text goes out in 7 bits only when every character has a septet of
// its own; the others (and every non-ASCII byte) send the text as UCS2.
std::optional<bytes> ascii_to_septets(std::string_view text);
// Septet values to UTF-8, through the alphabet and its extension table.
std::string septets_to_utf8(std::span<const std::uint8_t> septets);

// Packs septet values least significant bits first, after `fill_bits` zero bits.
bytes pack_septets(std::span<const std::uint8_t> septets, int fill_bits = 0);
// The first `count` septets of a packed stream that begins `fill_bits` into its first octet;
// nullopt when the octets do not hold them.
std::optional<bytes> unpack_septets(std::span<const std::uint8_t> octets, std::size_t count,
                                    int fill_bits = 0);

// Two hexadecimal digits a byte; nullopt for an odd length or a character that is not one.
std::optional<bytes> pdu_strtoul(std::string_view hex);
// Two upper-case hexadecimal digits a byte, as the module takes a PDU.
std::string to_hex(std::span<const std::uint8_t> data);

// A destination is an optional '+' and 1 to number_digits_max digits.
bool valid_number(std::string_view number);

// Address field: length (digits), type (91 international for a leading '+', else 81), swapped
// semi-octets. nullopt for a number that is not valid.
std::optional<bytes> pdu_pack_number(std::string_view number);

// An SMS-SUBMIT without header. Coding 4: `length` septets already packed in body; coding 2:
// UCS2 bytes; coding 3: UTF-8. The PDU begins with the service-centre length octet 00; nullopt
// for a bad number, an unknown coding, a body shorter than it claims or text that fails to
// convert.
std::optional<bytes> pdu_encode(std::span<const std::uint8_t> body, std::size_t length,
                                std::string_view number, int coding);

// Part `part` (from 1) of `parts` of a concatenated SMS-SUBMIT, cut from the whole message's
// body: septet values (coding 4) or UCS2 bytes (coding 2). nullopt as for pdu_encode, or for a
// part number outside 1..parts.
std::optional<bytes> pdu_udh_encode(std::span<const std::uint8_t> body, std::size_t length,
                                    std::string_view number, int coding, int parts, int part);

// The number of parts that a message takes: 0 when it fits one SMS.
int septet_parts(std::size_t septets);
int ucs2_parts(std::size_t bytes);

// An SMS-DELIVER from its hexadecimal text; nullopt for a PDU that is not hexadecimal or whose
// fields run past its end. A part of a concatenated message gives its own text, header skipped.
std::optional<pdu> pdu_decode_to_utf8(std::string_view hex);

// Fields of the decoder on their own.
std::string pdu_unpack_address(std::uint8_t type, std::span<const std::uint8_t> digits,
                               std::size_t length);
std::string pdu_decode_timestamp(std::span<const std::uint8_t, 7> octets);

}  // namespace portd
