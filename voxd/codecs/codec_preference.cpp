/*
 * Splits codec preference text into tokens or single names and looks up exclusions marked with
 * '!'. The functions return views into the caller's text, which must outlive them.
 */
#include "voxd/codecs/codec_preference.h"

#include <cstddef>

namespace voxd {

namespace {

constexpr std::size_t longest_token = 63;
constexpr std::size_t max_codec_name = 127;

bool is_token_char(char c) { return is_codec_name_char(c) || c == '!'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool is_codec_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::vector<std::string_view> codec_pref_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && is_blank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && is_token_char(text[at])) ++at;
    // Anything but a token here ends the walk, even a second separator: "a,,b" gives only "a".
    if (at == start) break;
    // A longer token is left out whole, and the walk goes on behind it.
    if (at - start <= longest_token) tokens.push_back(text.substr(start, at - start));
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at < text.size() && (text[at] == ',' || text[at] == ':')) ++at;
  }
  return tokens;
}

std::string_view codec_pref_next_name(std::string_view text, std::string_view& rest) {
  std::size_t at = 0;
  while (at < text.size() && is_blank(text[at])) ++at;
  std::size_t end = at;
  while (end < text.size() && is_codec_name_char(text[end])) ++end;
  if (end == at) {
    // The rest starts at the character that stopped the scan, so the caller can look at it.
    rest = text.substr(at);
    return {};
  }
  // A long name is cut, but the rest still starts after all of it.
  const std::string_view name = text.substr(at, std::min(end - at, max_codec_name));
  while (end < text.size() && is_blank(text[end])) ++end;
  if (end < text.size() && (text[end] == ',' || text[end] == ':')) ++end;
  rest = text.substr(end);
  return name;
}

bool codec_pref_excluded(std::string_view text, std::string_view name) {
  for (std::size_t at = text.find('!'); at != std::string_view::npos; at = text.find('!', at + 1)) {
    const std::string_view after = text.substr(at + 1);
    // The name must end there too: "!g729" doesn't exclude "g72".
    if (after.starts_with(name) &&
        (after.size() == name.size() || !is_codec_name_char(after[name.size()])))
      return true;
  }
  return false;
}

}  // namespace voxd
