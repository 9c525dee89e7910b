#include "sipua/phone_setup.h"

#include "platform/store.h"
#include "sipua/app.h"

namespace sipua {

namespace {

constexpr int lines_with_t38 = 2;
constexpr std::string_view p2p_fallback_address = "127.0.0.1";

}  // namespace

line& add_line(phone& p, group& g, int index, line_paths paths, bool at_head) {
  auto made = std::make_unique<line>(g);
  made->number_1based = index + 1;
  made->t38_allowed = config().t38 && index < lines_with_t38;
  made->voxd_address = std::move(paths.voxd);
  made->ui_peer_path = std::move(paths.ui_peer);
  made->ui_local_path = std::move(paths.ui_local);
  ++p.line_count;
  return at_head ? g.lines.push(std::move(made)) : g.lines.push_back(std::move(made));
}

void add_number(alias& account, int k, number_texts texts) {
  auto number = std::make_unique<contact>(account);
  number->id = k;
  number->dial_digits = std::move(texts.dial_digits);
  number->display_name = std::move(texts.display_name);
  number->login = std::move(texts.login);
  number->password = std::move(texts.password);
  number->gw_prefix = std::move(texts.gw_prefix);
  contact& added = account.contacts.push_back(std::move(number));
  if (!account.current) account.current = &added;
}

std::string own_address() {
  return platform::getsyscfg("@eth0_ip").value_or(std::string(p2p_fallback_address));
}

number_texts p2p_number() { return {own_address(), "P2P", "", "", std::nullopt}; }

}  // namespace sipua
