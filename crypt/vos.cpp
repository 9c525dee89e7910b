#include "crypt/vos.h"

#include <osipparser2/osip_parser.h>

#include <algorithm>

#include "crypt/debug.h"
#include "crypt/rc4.h"

namespace crypto {

namespace {

constexpr std::size_t identifier_header_size = 2;  // type, length
constexpr std::string_view function_failed = "\t\t\x1b[1;31mFUNCTION FAILED\x1b[m";
constexpr std::string_view no_password = "\t\tcan not get password!";

// The failure's own line goes with it, so the log shows which check refused the frame.
#define VOS_FAIL()                \
  do {                            \
    CRYPT_DEBUG(function_failed); \
    return -1;                    \
  } while (false)

void put_be16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

std::uint16_t get_be16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The key stream restarts for every message.
void rc4_with(std::string_view password, std::span<std::uint8_t> text) {
  rc4_state state;
  rc4_setup(state, bytes_of(password));
  rc4_crypt(state, text);
}

struct message_deleter {
  void operator()(osip_message_t* m) const { osip_message_free(m); }
};

}  // namespace

int vos_crypt::encrypt(std::span<const std::uint8_t> text) {
  if (identifier_.empty() || identifier_.size() > vos_identifier_max) return -1;
  const std::size_t body = identifier_header_size + identifier_.size() + text.size();
  if (body > 0xFFFF) return -1;
  out_.clear();
  put_be16(out_, vos_protocol_id);
  put_be16(out_, 0);  // reserve
  put_be16(out_, vos_algorithm_rc4);
  put_be16(out_, body);
  out_.push_back(0);  // identifier type
  out_.push_back(static_cast<std::uint8_t>(identifier_.size()));
  const auto id = bytes_of(identifier_);
  out_.insert(out_.end(), id.begin(), id.end());
  const std::size_t text_at = out_.size();
  out_.insert(out_.end(), text.begin(), text.end());
  rc4_with(password_, std::span(out_).subspan(text_at));
  return static_cast<int>(out_.size());
}

std::unique_ptr<vos_crypt> create_voscrypt(std::string_view identifier, std::string_view password) {
  return std::make_unique<vos_crypt>(identifier, password);
}

std::optional<std::string> get_vos_id_by_msg(std::string_view sip_text) {
  static const bool parser_ready = (parser_init(), true);
  (void)parser_ready;
  osip_message_t* raw = nullptr;
  if (osip_message_init(&raw) != 0) return std::nullopt;
  const std::unique_ptr<osip_message_t, message_deleter> m(raw);
  if (osip_message_parse(m.get(), sip_text.data(), sip_text.size()) != 0) return std::nullopt;
  const osip_from_t* party = m->status_code == 0 ? m->from : m->to;
  if (party == nullptr || party->url == nullptr || party->url->username == nullptr)
    return std::string();
  return std::string(party->url->username);
}

int vos_encrypt(std::vector<std::uint8_t>& buf, const password_lookup& lookup) {
  const std::string_view text(reinterpret_cast<const char*>(buf.data()), buf.size());
  const auto identifier = get_vos_id_by_msg(text);
  if (!identifier || identifier->empty()) VOS_FAIL();
  const auto password = lookup(*identifier);
  if (!password) {
    CRYPT_DEBUG(no_password);
    VOS_FAIL();
  }
  const auto crypt = create_voscrypt(*identifier, *password);
  const int length = crypt->encrypt(buf);
  if (length < 0) VOS_FAIL();
  buf.assign(crypt->frame().begin(), crypt->frame().end());
  return length;
}

int vos_decrypt(std::span<std::uint8_t> buf, const password_lookup& lookup) {
  const std::size_t len = buf.size();
  if (len < vos_header_size + identifier_header_size) VOS_FAIL();
  if (get_be16(buf, 0) != vos_protocol_id || get_be16(buf, 6) + vos_header_size != len) VOS_FAIL();
  const std::size_t id_length = buf[9];
  const std::size_t text_at = vos_header_size + identifier_header_size + id_length;
  // The identifier must fit in the frame; a length field that claims otherwise is refused.
  if (text_at > len) VOS_FAIL();
  const std::string identifier(reinterpret_cast<const char*>(buf.data()) + 10, id_length);
  const auto password = lookup(identifier);
  if (!password) {
    CRYPT_DEBUG(no_password);
    VOS_FAIL();
  }
  std::vector<std::uint8_t> text(buf.begin() + static_cast<std::ptrdiff_t>(text_at), buf.end());
  rc4_with(*password, text);
  std::fill(buf.begin(), buf.end(), 0);
  std::copy(text.begin(), text.end(), buf.begin());
  return static_cast<int>(text.size());
}

}  // namespace crypto
