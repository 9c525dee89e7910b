// Reading the codec preference texts ("codec-preference" and its per-line forms), which choose
// the codecs a device offers and their order.
#pragma once

#include <string_view>
#include <vector>

namespace voxd {

// A codec name is a run of letters, digits, '_' and '-'.
bool is_codec_name_char(char c);

// The next codec name of a preference text as the host-coded devices read it (at most 127
// characters), with rest set after it and its separator; empty where no name starts.
std::string_view codec_pref_next_name(std::string_view text, std::string_view& rest);

// The tokens of a preference text as the DSP and dummy devices read it: runs of name
// characters and '!', each followed by blanks and at most one ',' or ':'. Runs longer than 63
// characters are passed over; reading stops where no token starts.
std::vector<std::string_view> codec_pref_tokens(std::string_view text);

// True when the text holds '!' right before the name, and the name ends there.
bool codec_pref_excluded(std::string_view text, std::string_view name);

}  // namespace voxd
