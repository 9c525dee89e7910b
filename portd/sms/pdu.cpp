#include "portd/sms/pdu.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/byte_io.h"
#include "framework/log.h"

namespace portd {
namespace {

// SMS-SUBMIT first octets: validity period relative, and with a user-data header and no
// validity period.
constexpr std::uint8_t submit_plain = 0x11;
constexpr std::uint8_t submit_with_header = 0x41;
constexpr std::uint8_t udhi_bit = 0x40;
constexpr std::uint8_t validity_five_minutes = 0x00;
constexpr std::uint8_t toa_international = 0x91;
constexpr std::uint8_t toa_unknown = 0x81;
constexpr std::uint8_t toa_alphanumeric_nibble = 0xD;
// The concatenation element with an 8-bit reference, whose reference is always 0.
constexpr std::array<std::uint8_t, 4> concat_header = {0x05, 0x00, 0x03, 0x00};
constexpr std::size_t concat_header_octets = 6;
constexpr std::size_t concat_header_septets = 7;  // six octets and one fill bit
constexpr std::uint8_t escape_septet = 0x1B;
constexpr char32_t replacement = 0xFFFD;

// The default alphabet, septet value to character.
constexpr std::array<char32_t, 128> gsm_alphabet = {
    U'@', U'£', U'$', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç',  U'\n', U'Ø', U'ø',    U'\r', U'Å',
    U'å', U'Δ', U'_', U'Φ', U'Γ', U'Λ', U'Ω', U'Π', U'Ψ', U'Σ',  U'Θ',  U'Ξ', U'\x1b', U'Æ',  U'æ',
    U'ß', U'É', U' ', U'!', U'"', U'#', U'¤', U'%', U'&', U'\'', U'(',  U')', U'*',    U'+',  U',',
    U'-', U'.', U'/', U'0', U'1', U'2', U'3', U'4', U'5', U'6',  U'7',  U'8', U'9',    U':',  U';',
    U'<', U'=', U'>', U'?', U'¡', U'A', U'B', U'C', U'D', U'E',  U'F',  U'G', U'H',    U'I',  U'J',
    U'K', U'L', U'M', U'N', U'O', U'P', U'Q', U'R', U'S', U'T',  U'U',  U'V', U'W',    U'X',  U'Y',
    U'Z', U'Ä', U'Ö', U'Ñ', U'Ü', U'§', U'¿', U'a', U'b', U'c',  U'd',  U'e', U'f',    U'g',  U'h',
    U'i', U'j', U'k', U'l', U'm', U'n', U'o', U'p', U'q', U'r',  U's',  U't', U'u',    U'v',  U'w',
    U'x', U'y', U'z', U'ä', U'ö', U'ñ', U'ü', U'à'};

struct extension {
  std::uint8_t septet;
  char32_t character;
};
// A second escape is kept for a further table that is not defined: it shows as a blank.
constexpr extension gsm_extension[] = {{0x0A, U'\f'}, {0x14, U'^'},  {0x1B, U' '}, {0x28, U'{'},
                                       {0x29, U'}'},  {0x2F, U'\\'}, {0x3C, U'['}, {0x3D, U'~'},
                                       {0x3E, U']'},  {0x40, U'|'},  {0x65, U'€'}};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The next character of a UTF-8 text, or nullopt for a byte sequence that is not UTF-8 (a stray
// continuation byte, a cut sequence, an overlong form or a surrogate).
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<std::uint8_t>(text[at]);
  std::size_t extra = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at <= extra) return std::nullopt;
  for (std::size_t i = 1; i <= extra; ++i) {
    const auto next = static_cast<std::uint8_t>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  at += extra + 1;
  return value;
}

int ceil_div(std::size_t a, std::size_t b) { return static_cast<int>((a + b - 1) / b); }

std::size_t packed_octets(std::size_t septets) { return (septets * 7 + 7) / 8; }

// The octets that every SMS-SUBMIT begins with, up to its protocol identifier.
std::optional<bytes> submit_head(std::uint8_t first_octet, std::string_view number) {
  const auto address = pdu_pack_number(number);
  if (!address) return std::nullopt;
  bytes out = {0x00, first_octet, 0x00};  // own service centre, message reference 0
  out.insert(out.end(), address->begin(), address->end());
  out.push_back(0x00);  // protocol identifier
  return out;
}

std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return 0xFF;
}

}  // namespace

std::optional<bytes> utf8toucs2(std::string_view utf8, std::size_t capacity) {
  bytes out;
  std::size_t at = 0;
  while (at < utf8.size()) {
    const auto lead = static_cast<std::uint8_t>(utf8[at]);
    const auto c = next_utf8(utf8, at);
    if (!c || *c > 0xFFFF) {
      // A byte that starts no character UCS2 can carry, or a sequence broken after its start.
      const bool bad_lead = (lead >= 0x80 && lead <= 0xC1) || lead >= 0xF0;
      if (bad_lead)
        DEBUG_LOG(framework::log_message, "convert fail 0xF0 0xE0\n");
      else
        DEBUG_LOG(framework::log_message, "convert fail SEQ\n");
      return std::nullopt;
    }
    if (out.size() + 2 > capacity) break;
    out.push_back(static_cast<std::uint8_t>(*c >> 8));
    out.push_back(static_cast<std::uint8_t>(*c & 0xFF));
  }
  return out;
}

std::string ucs2toutf8(std::span<const std::uint8_t> ucs2) {
  std::string out;
  for (std::size_t i = 0; i + 1 < ucs2.size(); i += 2) {
    char32_t c = static_cast<char32_t>(ucs2[i] << 8 | ucs2[i + 1]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < ucs2.size()) {
      const char32_t low = static_cast<char32_t>(ucs2[i + 2] << 8 | ucs2[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (c >= 0xD800 && c <= 0xDFFF) c = replacement;
    append_utf8(out, c);
  }
  return out;
}

std::optional<bytes> ascii_to_septets(std::string_view text) {
  bytes out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<std::uint8_t>(ch);
    if (c >= 0x80) return std::nullopt;
    const auto found = std::find(gsm_alphabet.begin(), gsm_alphabet.end(), char32_t{c});
    if (found == gsm_alphabet.end() || c == escape_septet) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(found - gsm_alphabet.begin()));
  }
  return out;
}

std::string septets_to_utf8(std::span<const std::uint8_t> septets) {
  std::string out;
  for (std::size_t i = 0; i < septets.size(); ++i) {
    const std::uint8_t s = septets[i] & 0x7F;
    if (s != escape_septet) {
      append_utf8(out, gsm_alphabet[s]);
      continue;
    }
    // A lone escape at the very end shows as a blank. Before a septet that the extension
    // table lacks it stands for nothing: the septet shows as the main table has it.
    if (i + 1 == septets.size()) {
      out += ' ';
      break;
    }
    const std::uint8_t next = septets[++i] & 0x7F;
    const auto* ext = std::find_if(std::begin(gsm_extension), std::end(gsm_extension),
                                   [next](const extension& e) { return e.septet == next; });
    append_utf8(out, ext != std::end(gsm_extension) ? ext->character : gsm_alphabet[next]);
  }
  return out;
}

bytes pack_septets(std::span<const std::uint8_t> septets, int fill_bits) {
  const std::size_t bits = static_cast<std::size_t>(fill_bits) + septets.size() * 7;
  bytes out((bits + 7) / 8, 0);
  std::size_t bit = static_cast<std::size_t>(fill_bits);
  for (const std::uint8_t s : septets) {
    const unsigned value = s & 0x7Fu;
    out[bit / 8] |= static_cast<std::uint8_t>(value << (bit % 8));
    if (bit % 8 > 1) out[bit / 8 + 1] |= static_cast<std::uint8_t>(value >> (8 - bit % 8));
    bit += 7;
  }
  return out;
}

std::optional<bytes> unpack_septets(std::span<const std::uint8_t> octets, std::size_t count,
                                    int fill_bits) {
  const std::size_t bits = static_cast<std::size_t>(fill_bits) + count * 7;
  if ((bits + 7) / 8 > octets.size()) return std::nullopt;
  bytes out;
  out.reserve(count);
  std::size_t bit = static_cast<std::size_t>(fill_bits);
  for (std::size_t i = 0; i < count; ++i, bit += 7) {
    unsigned value = octets[bit / 8] >> (bit % 8);
    if (bit % 8 > 1) value |= static_cast<unsigned>(octets[bit / 8 + 1]) << (8 - bit % 8);
    out.push_back(static_cast<std::uint8_t>(value & 0x7F));
  }
  return out;
}

std::optional<bytes> pdu_strtoul(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::uint8_t high = hex_value(hex[i]);
    const std::uint8_t low = hex_value(hex[i + 1]);
    if (high > 0xF || low > 0xF) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

bool valid_number(std::string_view number) {
  if (number.starts_with('+')) number.remove_prefix(1);
  return !number.empty() && number.size() <= number_digits_max &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<bytes> pdu_pack_number(std::string_view number) {
  if (!valid_number(number)) return std::nullopt;
  const bool international = number.starts_with('+');
  if (international) number.remove_prefix(1);
  bytes out = {static_cast<std::uint8_t>(number.size()),
               international ? toa_international : toa_unknown};
  for (std::size_t i = 0; i < number.size(); i += 2) {
    const std::uint8_t low = static_cast<std::uint8_t>(number[i] - '0');
    const std::uint8_t high =
        i + 1 < number.size() ? static_cast<std::uint8_t>(number[i + 1] - '0') : 0xF;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

std::optional<bytes> pdu_encode(std::span<const std::uint8_t> body, std::size_t length,
                                std::string_view number, int coding) {
  auto out = submit_head(submit_plain, number);
  if (!out) return std::nullopt;
  bytes data;
  std::size_t udl = 0;
  switch (coding) {
    case coding_utf8: {
      const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
      auto ucs2 = utf8toucs2(text, user_data_max);
      if (!ucs2) return std::nullopt;
      data = std::move(*ucs2);
      udl = data.size();
      break;
    }
    case coding_ucs2:
      udl = std::min({length, body.size(), user_data_max});
      data.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(udl));
      break;
    case coding_7bit: {
      udl = std::min(length, septets_max);
      const std::size_t octets = packed_octets(udl);
      if (octets > body.size()) return std::nullopt;
      data.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(octets));
      break;
    }
    default:
      return std::nullopt;
  }
  out->push_back(coding == coding_7bit ? dcs_7bit : dcs_ucs2);
  out->push_back(validity_five_minutes);
  out->push_back(static_cast<std::uint8_t>(udl));
  out->insert(out->end(), data.begin(), data.end());
  return out;
}

std::optional<bytes> pdu_udh_encode(std::span<const std::uint8_t> body, std::size_t length,
                                    std::string_view number, int coding, int parts, int part) {
  if (parts < 1 || parts > 255 || part < 1 || part > parts) return std::nullopt;
  auto out = submit_head(submit_with_header, number);
  if (!out) return std::nullopt;
  length = std::min(length, body.size());
  bytes header(concat_header.begin(), concat_header.end());
  header.push_back(static_cast<std::uint8_t>(parts));
  header.push_back(static_cast<std::uint8_t>(part));
  const auto index = static_cast<std::size_t>(part - 1);
  if (coding == coding_ucs2) {
    const std::size_t offset = index * part_ucs2_bytes;
    if (offset >= length) return std::nullopt;
    const std::size_t n = std::min(length - offset, part_ucs2_bytes);
    out->push_back(dcs_ucs2);
    out->push_back(static_cast<std::uint8_t>(n + concat_header_octets));
    out->insert(out->end(), header.begin(), header.end());
    out->insert(out->end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                body.begin() + static_cast<std::ptrdiff_t>(offset + n));
    return out;
  }
  if (coding == coding_7bit) {
    const std::size_t offset = index * part_septets;
    if (offset >= length) return std::nullopt;
    const std::size_t n = std::min(length - offset, part_septets);
    out->push_back(dcs_7bit);
    out->push_back(static_cast<std::uint8_t>(n + concat_header_septets));
    out->insert(out->end(), header.begin(), header.end());
    const bytes packed = pack_septets(body.subspan(offset, n), 1);
    out->insert(out->end(), packed.begin(), packed.end());
    return out;
  }
  return std::nullopt;
}

int septet_parts(std::size_t septets) {
  return septets <= septets_max ? 0 : ceil_div(septets, part_septets);
}

int ucs2_parts(std::size_t bytes) {
  return bytes <= user_data_max ? 0 : ceil_div(bytes, part_ucs2_bytes);
}

std::string pdu_unpack_address(std::uint8_t type, std::span<const std::uint8_t> digits,
                               std::size_t length) {
  if (type >> 4 == toa_alphanumeric_nibble) {
    const auto septets = unpack_septets(digits, length * 4 / 7);
    return septets ? septets_to_utf8(*septets) : std::string();
  }
  // The digit count says where the number ends: the nibble that fills an odd count's last
  // octet is no digit, whatever it holds.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = type == toa_international ? "+" : "";
  const std::size_t sign = out.size();
  for (const std::uint8_t octet : digits) {
    out += hex[octet & 0xF];
    out += hex[octet >> 4];
  }
  out.resize(std::min(out.size(), sign + length));
  if (out.ends_with('f')) out.pop_back();
  return out;
}

std::string pdu_decode_timestamp(std::span<const std::uint8_t, 7> octets) {
  std::array<unsigned, 7> swapped{};
  for (std::size_t i = 0; i < 7; ++i) swapped[i] = (octets[i] & 0xF) << 4 | octets[i] >> 4;
  const char sign = (octets[6] & 0x08) ? '-' : '+';
  const unsigned quarters = (octets[6] & 0x07) * 10 + (octets[6] >> 4);
  char text[32];
  std::snprintf(text, sizeof text, "20%.2x-%.2x-%.2x %.2x:%.2x:%.2x %c%02u", swapped[0], swapped[1],
                swapped[2], swapped[3], swapped[4], swapped[5], sign, quarters);
  return text;
}

std::optional<pdu> pdu_decode_to_utf8(std::string_view hex) {
  const auto raw = pdu_strtoul(hex);
  if (!raw) return std::nullopt;
  common::byte_reader in(*raw);
  pdu record;

  const std::uint8_t smsc_length = in.u8();
  if (smsc_length > 0) {
    record.smsc_type = in.u8();
    const auto digits = in.bytes(smsc_length - 1u);
    record.smsc = pdu_unpack_address(record.smsc_type, digits, digits.size() * 2);
  }
  record.first_octet = in.u8();

  const std::uint8_t sender_digits = in.u8();
  const std::uint8_t sender_type = in.u8();
  const auto sender = in.bytes((sender_digits + 1u) / 2);
  record.sender = pdu_unpack_address(sender_type, sender, sender_digits);

  record.protocol_id = in.u8();
  record.coding = in.u8();
  const auto stamp = in.bytes(7);
  const std::uint8_t udl = in.u8();
  if (!in.ok()) return std::nullopt;
  record.timestamp = pdu_decode_timestamp(std::span<const std::uint8_t, 7>(stamp.data(), 7));

  const bool septets = (record.coding & dcs_class_mask) == dcs_7bit;
  const std::size_t octets = septets ? packed_octets(udl) : udl;
  if ((septets && udl > septets_max) || octets > in.remaining()) return std::nullopt;
  std::span<const std::uint8_t> data = in.bytes(octets);

  // The header is announced by the first octet and sized by its own first byte.
  std::size_t header = 0;
  if (record.first_octet & udhi_bit) {
    if (data.empty() || data[0] + 1u > data.size()) return std::nullopt;
    header = data[0] + 1u;
  }
  if (septets) {
    const std::size_t header_septets = (header * 8 + 6) / 7;
    if (header_septets > udl) return std::nullopt;
    const int fill = static_cast<int>(header_septets * 7 - header * 8);
    const auto text = unpack_septets(data.subspan(header), udl - header_septets, fill);
    if (!text) return std::nullopt;
    record.text = septets_to_utf8(*text);
  } else if ((record.coding & dcs_class_mask) == dcs_ucs2) {
    record.text = ucs2toutf8(data.subspan(header));
  } else {
    const auto body = data.subspan(header);
    const auto end = std::find(body.begin(), body.end(), 0);
    record.text.assign(body.begin(), end);
  }
  return record;
}

}  // namespace portd
