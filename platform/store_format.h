// The file form of the configuration store: one KEY=VALUE line per setting, so that a value can
// never forge a line of its own.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace platform {

using settings = std::map<std::string, std::string, std::less<>>;

// A key is printable ASCII without blanks or '=': it names one setting and nothing else.
bool valid_key(std::string_view key);

// Status keys ("@eth0_ip") describe the running system and are never saved.
bool is_status_key(std::string_view key);

// Whether a key's value is a secret that a listing must not show: passwords, PINs, cipher keys,
// multipliers and key tables. A star code's key ("STAR_CMD_HOLD_KEY") is a key of the keypad.
bool is_secret_key(std::string_view key);

// Backslash, NUL, CR and LF in a value are written as \\, \0, \r and \n; any other backslash
// is read as itself, so hand-written files without escapes keep their meaning.
std::string format_settings(const settings& values);

// Reads the lines back; a line without '=' or with an invalid key is skipped.
settings parse_settings(std::string_view text);

}  // namespace platform
