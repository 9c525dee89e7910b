// Small services that all of portd shares: reading the configuration store by a numbered key,
// the yes/no settings, the texts of caller identities, local time with the store's time zone,
// signalling other programs by name, and masking secrets before a text is logged.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/setting_number.h"
#include "framework/log.h"

namespace portd {

struct portd_channel;

inline constexpr std::size_t syscfg_key_max = 254;

// The value of a key formed like "L%d_DISABLE" (numbered keys take the channel id + 1); nullopt
// when the key is unset or the formed name would be longer than syscfg_key_max.
std::optional<std::string> get_syscfg(const char* format, ...) FRAMEWORK_PRINTF(1, 2);

// True when the key is set to exactly value. An unset key is never equal.
bool syscfg_is(std::string_view key, std::string_view value);
// The same for a value already read, as get_syscfg gives it.
bool setting_is(const std::optional<std::string>& setting, std::string_view value);

// Whether text begins with prefix, ignoring the case of ASCII letters.
bool starts_with_nocase(std::string_view text, std::string_view prefix);

// A number as strtol reads it (base 0 detects 0x hexadecimal and 0 octal); 0 when the text does
// not begin with one. Out-of-range values stop at the limits of long.
long to_number(std::string_view text, int base = 0);

// A setting's number, read as to_number reads it: what follows the number is ignored, and an
// empty value is 0, as it always was. A value that holds no number at all is named in the log
// (once, until it changes) with the fallback, which is then the number.
long setting_number(std::string_view key, std::string_view value, long fallback, int base = 0);
// The same for a key that may be unset: unset or empty, it gives the fallback.
long key_number(std::string_view key, long fallback, int base = 0);
// The line that names a setting's value that holds no number (or what expected says it should
// be), and what is done instead; once for each key and value, as settings are read each time
// they matter.
void name_bad_number(std::string_view key, std::string_view value, std::string_view instead,
                     std::string_view expected = common::a_number);

// Yes/no settings, read at the moment of the call; an unset key counts as not set.
int pound_key_as_digit();
int is_sip_p2p();
int is_h323_group_mode();
int ivr_enable();
int inband_dtmf();
int df_pstn(const portd_channel& channel);
// 1 when the function's key is "0" (switched off).
int func_disable(std::string_view key);

// "S%d_DIGIT_MAP" of line + 1, cut to size; empty when unset.
inline constexpr std::size_t digit_map_max = 8191;
std::string get_fxs_dial_plan(int line, std::size_t size = digit_map_max);
// No pre-dial prefix is defined: the number is left as it is.
void get_predial(int line, std::string& number);
// 1 when the text holds exactly three '.' or '*' (a star is a dot typed on the keypad).
int is_ipaddr(std::string_view text);

// A caller identity "number,name)" as it follows the '(' of "ci(...)".
struct caller_id {
  std::string number;
  std::string name;
};
inline constexpr std::size_t cid_field_max = 63;
caller_id parse_cid(std::string_view text);

// The text without the blanks at either end.
std::string_view chop(std::string_view text);

// Local time with the store's zone: "%m%d%H%M" for the current time when time is 0, else
// "%Y-%m-%d %H:%M:%S" of that time.
std::string gettime(std::time_t time);
// Applies "TZ" once. The store counts offsets east of Greenwich as positive, the TZ variable
// the other way round, so the first sign is turned over.
void set_timezone();
// Tests read a new zone after changing "TZ".
void reset_timezone();

// Sends sig to every process with that name (only those of this system's root when hosted).
void killall(std::string_view name, int sig);

// Speaks the address of an interface on the channel, digit by digit, in language (the store's
// "LANG" when null).
void get_ip_addr(portd_channel& channel, std::string_view interface, const char* language);

// Starts the DSP reload program for a port when "AUTO_RELOAD_COUNT" is 1 or more: 0, or -1 when
// it could not be started. With reloading off, the count (0 or less) and nothing is started.
long reload_dsp(int hw);

// A text as it may appear in the log: the arguments of a SIM PIN command and the keys of a call
// ("DTMF 5", "AT+VTS=5") are masked.
std::string log_masked(std::string_view text);

}  // namespace portd
