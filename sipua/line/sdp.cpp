// The line's codec list, built from what its media gateway reports.
#include <strings.h>

#include "sipua/line/line.h"
#include "sipua/runtime/log.h"
#include "sipua/settings.h"
#include "sipua/voxdcli.h"

namespace sipua {

int add_media(osip_rfc3264& context, int payload, std::string_view rtpmap) {
  const std::string number = std::to_string(payload);
  context.audio.push_back({"audio", {number}, {number + " " + std::string(rtpmap)}});
  return 0;
}

int line_media_init(line& l) {
  l.codecs = {};
  voxd_map_reset();
  if (l.media_info) {
    for (const auto& device : l.media_info->devices) {
      if (::strcasecmp(device.kind.c_str(), "audio") != 0) continue;
      for (const auto& format : device.formats) {
        const voxd_item* row = find_voxd_item_by_voxd(format.name);
        if (!row || voxd_item_offered(*row)) continue;
        voxd_item_offer(*row, format.name);
        add_media(l.codecs, row->payload, row->sdp_name);
      }
    }
  }
  if (config().outband_dtmf_type == 1)
    add_media(l.codecs, config().dtmf_pt, "telephone-event/8000");
  for (const auto& media : l.codecs.audio) SIPUA_DEBUG("%s", media.rtpmaps.front().c_str());
  return 0;
}

}  // namespace sipua
