#include "sipua/transport_crypt.h"

#include <algorithm>
#include <cstdio>

#include "crypt/avs.h"
#include "crypt/debug.h"
#include "crypt/ecm.h"
#include "crypt/et263.h"
#include "crypt/fast.h"
#include "crypt/keys.h"
#include "crypt/n2c.h"
#include "crypt/rc4.h"
#include "crypt/vos.h"
#include "crypt/xor_scrambler.h"
#include "sipua/alias.h"
#include "sipua/contact.h"
#include "sipua/group.h"
#include "sipua/phone.h"
#include "sipua/proxy.h"
#include "sipua/runtime/log.h"
#include "sipua/settings.h"

namespace sipua {

namespace {

constexpr std::size_t fast_min_message = 3;   // shorter ones go by the next cipher
constexpr std::size_t fast_min_datagram = 8;  // shorter ones are plain text
constexpr std::uint8_t fast_pad = ' ';

void rc4_in_place(std::span<std::uint8_t> bytes) {
  const std::string& key = config().rc4_key;
  crypto::rc4_state state;
  crypto::rc4_setup(state, {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  crypto::rc4_crypt(state, bytes);
}

// Blanks before the text and a NUL after it fill the frame to whole blocks: 1 to 8 blanks.
void fast_frame(std::vector<std::uint8_t>& data) {
  const std::size_t pad = crypto::fast_block_size - (data.size() + 1) % crypto::fast_block_size;
  data.insert(data.begin(), pad, fast_pad);
  data.push_back(0);
  crypto::fast_encrypt(data, data);
}

crypto::password_lookup lookup_in(const phone& p) {
  return [&p](std::string_view id) { return get_vos_passwd_by_id(p, id); };
}

// A framing cipher's result replaces the message only when it framed it.
template <typename Cipher>
void framed(std::vector<std::uint8_t>& data, Cipher&& cipher) {
  std::vector<std::uint8_t> copy = data;
  if (cipher(copy) > 0) data = std::move(copy);
}

void cipher_debug(const char* file, int line, const char* function, std::string_view text) {
  debug_log(file, line, function, "%.*s", static_cast<int>(text.size()), text.data());
}

// The transform refuses a depth below its unit, and would then leave every datagram as it is.
int check_et263_settings(const settings& cfg) {
  if (!cfg.et263_crypt) return 0;
  const std::size_t unit = crypto::create_et263_transform(cfg.et263_crypt_t)->unit();
  if (cfg.et263_crypt_l >= static_cast<int>(unit)) return 0;
  std::fprintf(stderr,
               "invalid cipher option --et263-crypt-dep %d: --et263-crypt-type %d needs a depth of "
               "at least %zu\n",
               cfg.et263_crypt_l, cfg.et263_crypt_t, unit);
  return -1;
}

}  // namespace

int transport_crypt_init() {
  crypto::set_debug_writer(cipher_debug);
  if (check_et263_settings(config()) != 0) return -1;
  return crypto::load_store_cipher_keys();
}

std::optional<std::string> get_vos_passwd_by_id(const phone& p, std::string_view id) {
  const alias* account = nullptr;
  for (const auto& g : p.groups)
    if ((account = g->search_by_alias(id)) != nullptr) break;
  if (account == nullptr) {
    SIPUA_DEBUG("\t\tno group matched!");
    return std::nullopt;
  }
  const contact* number = account->find_contact(id);
  if (number == nullptr) number = get_contact_by_dial_digits(*account, id);
  if (number == nullptr) {
    SIPUA_DEBUG("\t\tno alias matched!");
    return std::nullopt;
  }
  return number->password;
}

bool transport_encrypt(phone& p, std::vector<std::uint8_t>& data) {
  const settings& cfg = config();
  if (cfg.fast_crypt && data.size() >= fast_min_message) {
    fast_frame(data);
  } else if (cfg.rc4_crypt) {
    rc4_in_place(data);
  } else if (cfg.et263_crypt) {
    return crypto::et263_crypt(data, true, cfg.et263_crypt_t, cfg.et263_crypt_l) == 0;
  } else if (cfg.vos_crypt) {
    framed(data, [&](auto& d) { return crypto::vos_encrypt(d, lookup_in(p)); });
  } else if (cfg.avs_crypt) {
    framed(data, [](auto& d) { return crypto::avs_encrypt(d); });
  } else if (cfg.n2c_crypt) {
    framed(data, [](auto& d) { return crypto::n2c_encrypt(d); });
  } else if (cfg.ecm_crypt) {
    crypto::ecm_encrypt(data);
  } else if (cfg.xor_crypt) {
    crypto::oss_xor_encrypt(data);
  }
  return true;
}

std::optional<std::size_t> transport_decrypt(phone& p, std::span<char> buffer, std::size_t n) {
  const settings& cfg = config();
  const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(buffer.data()), n);
  if (cfg.et263_crypt) {
    if (crypto::et263_crypt(bytes, true, cfg.et263_crypt_t, cfg.et263_crypt_l) != 0) {
      SIPUA_DEBUG("et263_crypt() refused: depth=%d", cfg.et263_crypt_l);
      return std::nullopt;
    }
  } else if (cfg.vos_crypt) {
    if (const int text = crypto::vos_decrypt(bytes, lookup_in(p)); text >= 0)
      n = static_cast<std::size_t>(text);
  } else if (cfg.avs_crypt) {
    if (crypto::avs_decrypt(bytes) == 1) n -= crypto::avs_header_size;
  } else if (cfg.n2c_crypt) {
    if (const int payload = crypto::n2c_decrypt(bytes); payload >= 0)
      n = static_cast<std::size_t>(payload);
  } else if (cfg.ecm_crypt) {
    crypto::ecm_decrypt(bytes);
  } else if (cfg.xor_crypt) {
    crypto::oss_xor_encrypt(bytes);
  } else if (cfg.rc4_crypt) {
    rc4_in_place(bytes);
  } else if (cfg.fast_crypt && n >= fast_min_datagram) {
    if (crypto::fast_decrypt(bytes, bytes) != 0) {
      SIPUA_DEBUG("fast_decrypt() error: len=%zu", n);
      return std::nullopt;
    }
    const std::size_t blanks = static_cast<std::size_t>(
        std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != fast_pad; }) -
        bytes.begin());
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(blanks), bytes.end(), bytes.begin());
    n -= blanks;
    if (n > 0 && bytes[n - 1] == 0) --n;
  }
  buffer[n] = '\0';
  return n;
}

}  // namespace sipua
