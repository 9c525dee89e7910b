// The codec map and an account's codec list.
#include <strings.h>

#include <cctype>
#include <cstdio>

#include "sipua/runtime/log.h"
#include "sipua/settings.h"
#include "sipua/voxdcli.h"

namespace sipua {
namespace {

// Order matters: the lookups take the first row that fits.
constexpr std::array<voxd_item, voxd_map_rows> map_rows = {{
    {"PCMU/8000", "ulaw", 0, 8, 0, 1},
    {"GSM/8000", "gsm", 3, 33, 0, 20},
    {"G723/8000", "g723", 4, 24, 0, 30},
    {"PCMA/8000", "alaw", 8, 8, 0, 1},
    {"G729/8000", "g729", 18, 10, 0, 10},
}};

struct voxd_item_state {
  std::string voxd_name;
  bool offered = false;
};
std::array<voxd_item_state, voxd_map_rows>& map_state() {
  static std::array<voxd_item_state, voxd_map_rows> state;
  return state;
}
voxd_item_state& state_of(const voxd_item& item) {
  return map_state()[static_cast<std::size_t>(&item - map_rows.data())];
}

common::media_fmt codec(std::string_view name, std::uint8_t payload, std::uint32_t rate,
                        std::uint16_t frame_bytes, std::uint16_t frame_samples,
                        std::uint16_t frames_per_packet, std::uint16_t frame_ms) {
  common::media_fmt format;
  format.name = std::string(name);
  format.payload_type = payload;
  format.rate = rate;
  format.clock = 8000;
  format.frame_bytes = frame_bytes;
  format.frame_samples = frame_samples;
  format.frames_per_packet = frames_per_packet;
  format.frame_ms = frame_ms;
  return format;
}

constexpr std::size_t max_codec_token = 63;

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '!';
}
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)); }

}  // namespace

const std::array<voxd_item, voxd_map_rows>& voxd_map() { return map_rows; }

const voxd_item* find_voxd_item_by_sdp(std::string_view name) {
  for (const auto& row : map_rows)
    if (name.size() >= row.sdp_name.size() &&
        ::strncasecmp(name.data(), row.sdp_name.data(), row.sdp_name.size()) == 0)
      return &row;
  return nullptr;
}

const voxd_item* find_voxd_item_by_voxd(std::string_view name) {
  for (const auto& row : map_rows)
    if (name.starts_with(row.voxd_prefix)) return &row;
  return nullptr;
}

const voxd_item* find_voxd_item_by_pt(int payload) {
  for (const auto& row : map_rows)
    if (row.payload == payload) return &row;
  return nullptr;
}

void voxd_map_reset() {
  for (auto& state : map_state()) state.offered = false;
}

bool voxd_item_offered(const voxd_item& item) { return state_of(item).offered; }

void voxd_item_offer(const voxd_item& item, std::string_view voxd_name) {
  state_of(item) = {std::string(voxd_name), true};
}

const std::string& voxd_item_name(const voxd_item& item) { return state_of(item).voxd_name; }

void voxd_map_print() {
  for (const auto& row : map_rows) {
    const auto& state = state_of(row);
    SIPUA_DEBUG("%.*s %.*s %s %d", static_cast<int>(row.sdp_name.size()), row.sdp_name.data(),
                static_cast<int>(row.voxd_prefix.size()), row.voxd_prefix.data(),
                state.voxd_name.c_str(), state.offered ? 1 : 0);
  }
}

std::span<const common::media_fmt> codec_table() {
  static const std::array table = {
      codec("ulaw", 0, 65536, 8, 8, 20, 1),    codec("alaw", 8, 65536, 8, 8, 20, 1),
      codec("g7231", 4, 6554, 24, 240, 1, 30), codec("g729", 18, 8192, 10, 80, 2, 10),
      codec("g729a", 18, 8192, 10, 80, 2, 10), codec("g729ab", 18, 8192, 10, 80, 2, 10),
      codec("gsm", 3, 13200, 33, 160, 1, 20),
  };
  return table;
}

const common::media_fmt* media_fmt_lookup(std::span<const common::media_fmt> list,
                                          std::string_view name) {
  for (const auto& format : list)
    if (format.name == name) return &format;
  return nullptr;
}

std::optional<std::string> next_codec_token(std::string_view& cursor) {
  std::size_t at = 0;
  while (at < cursor.size() && is_space(cursor[at])) ++at;
  const std::size_t start = at;
  while (at < cursor.size() && is_token_char(cursor[at])) ++at;
  if (at == start) {
    cursor = cursor.substr(at);
    return std::nullopt;
  }
  // No codec name comes near this length; a longer token is kept at its first characters.
  std::string token(cursor.substr(start, std::min(at - start, max_codec_token)));
  while (at < cursor.size() && is_space(cursor[at])) ++at;
  if (at < cursor.size() && (cursor[at] == ',' || cursor[at] == ':')) ++at;
  cursor = cursor.substr(at);
  return token;
}

common::device_info build_voxd_info(int account_id, std::string_view device_name) {
  common::device_info list;
  list.kind = std::string(common::device_kind::audio);
  list.name = std::string(device_name);
  const auto preference = getcfg("P" + std::to_string(account_id) + "_AUDIO_CODEC_PREFERENCE");
  if (!preference) {
    list.formats.assign(codec_table().begin(), codec_table().end());
    return list;
  }
  std::string_view cursor = *preference;
  while (const auto token = next_codec_token(cursor)) {
    const common::media_fmt* row = media_fmt_lookup(codec_table(), *token);
    if (row && !media_fmt_lookup(list.formats, *token)) list.formats.push_back(*row);
  }
  return list;
}

}  // namespace sipua
