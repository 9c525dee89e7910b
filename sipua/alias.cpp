#include "sipua/alias.h"

#include <strings.h>

#include <string_view>

#include "sipua/group.h"
#include "sipua/settings.h"
#include "sipua/voxdcli.h"

namespace sipua {

namespace {

std::string_view host_of(std::string_view address) { return address.substr(0, address.find(':')); }

std::string_view port_of(std::string_view address) {
  const auto colon = address.find(':');
  return colon == std::string_view::npos ? std::string_view{} : address.substr(colon + 1);
}

void add_audio(osip_rfc3264& context, int payload, std::string_view sdp_name) {
  rfc3264_media audio;
  audio.media = "audio";
  audio.payloads.push_back(std::to_string(payload));
  audio.rtpmaps.push_back(std::to_string(payload) + " " + std::string(sdp_name));
  osip_rfc3264_add_audio_media(context, audio);
}

}  // namespace

bool trunk_gw::matches(std::string_view source) const {
  if (!resolved || text.empty()) return false;
  if (is_prefix) return source.starts_with(text);
  // A whole host: 10.0.0.1 must not admit 10.0.0.17. A port, when the entry names one, must
  // match too.
  if (host_of(source) != host_of(text)) return false;
  return port_of(text).empty() || port_of(text) == port_of(source);
}

alias::alias(group& owner) : owner_(&owner) {
  if (config().alias_codec) codecs = std::make_unique<osip_rfc3264>();
}

contact* alias::find_contact(std::string_view dial_digits) const {
  return contacts.search([&](const contact& c) { return c.dial_digits == dial_digits; });
}

contact* alias::get_contact_by_id(int wanted) const {
  return contacts.search([&](const contact& c) { return c.id == wanted; });
}

contact* alias::gw_prefix_match(std::string_view called, bool idle_test) const {
  return contacts.search([&](const contact& c) {
    // An empty prefix would select every call; it selects none.
    if (!c.gw_prefix || c.gw_prefix->empty() || !called.starts_with(*c.gw_prefix)) return false;
    return !idle_test || c.idle();
  });
}

bool alias::forwards(std::string_view dial_digits) const {
  return find_contact(dial_digits) && forward_type != 0 && !forward_number.empty();
}

bool alias::admits(std::string_view source) const {
  if (trunk_gws.empty()) return true;
  for (const trunk_gw& gw : trunk_gws)
    if (gw.matches(source)) return true;
  return false;
}

void alias::media_init() {
  if (!codecs) return;
  const common::device_info info = build_voxd_info(id, "voxd");
  *codecs = {};
  voxd_map_reset();
  if (strcasecmp(info.kind.c_str(), "audio") == 0) {
    for (const common::media_fmt& format : info.formats) {
      const voxd_item* row = find_voxd_item_by_voxd(format.name);
      // Each row is offered once, at the place of its first codec in the preference.
      if (!row || voxd_item_offered(*row)) continue;
      voxd_item_offer(*row, format.name);
      add_audio(*codecs, row->payload, row->sdp_name);
    }
  }
  if (config().outband_dtmf_type == 1) add_audio(*codecs, config().dtmf_pt, "telephone-event/8000");
}

}  // namespace sipua
