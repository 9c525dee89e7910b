// Digit maps: when the digits typed so far form a complete number, and how a number is rewritten
// before it goes on (a prefix stripped or added, the number dropped, or taken as a star code).
//
// A map is rules separated by '|', tried left to right; a rule is "pattern:action" or an action
// alone. In a pattern 'x' is any key, [..] one of a set, '.' the rest of the number and a final
// 'T' completes when the digits reach it. An action is "-P" (strip P), "+A" (add A), both, a lead
// "L" that the number must begin with (alone or with +A or -P), "x" (drop the number),
// "star_cmd" or nothing (keep the number).
#pragma once

#include <string>
#include <string_view>

namespace portd {

struct portd_channel;

inline constexpr std::size_t number_max = 127;
inline constexpr std::size_t map_max = 8191;
inline constexpr std::size_t line_map_max = 255;  // "L%d_V_DIGIT_MAP" and "L%d_P_DIGIT_MAP"
inline constexpr std::size_t default_map_max = 127;
inline constexpr std::size_t digit_map_file_max = 4096;

// Results of match_dial_rule: any non-zero result means the number is complete.
inline constexpr int match_incomplete = 0;
inline constexpr int match_complete = 1;
inline constexpr int match_open_ended = 2;  // completed by '.' or 'T'

// Results of dial_plan_matching.
inline constexpr int plan_applied = 0;  // rewritten, kept or dropped
inline constexpr int plan_star_cmd = 2;
inline constexpr int plan_no_rule = -1;

// What the digits of one dialling attempt have matched so far. It carries over from digit to
// digit: a wildcard rule completes the number unless the digits last equalled the lead-in of a
// longer rule that is still open. The port clears it when an attempt starts and after dial-out.
struct dial_plan_memory {
  std::string best_prefix;      // pattern of the rule whose fixed lead-in the digits last equalled
  std::string matched_pattern;  // pattern of the rule that completed the number
  std::string matched_entry;    // that rule whole, pattern, ':' and action: the one to rewrite by
  bool exact_match = false;     // the digits equalled a rule without wildcards
};

// Whether the digits complete a rule of the channel's map, with the channel's dial-plan memory.
// to_voip chooses the GSM port's map toward VoIP or toward the GSM network.
int match_dial_rule(portd_channel& channel, std::string_view digits, bool to_voip);
// The same against a map given.
int match_dial_rule(std::string_view map, std::string_view digits, dial_plan_memory& memory);

// Rewrites number in place by the first rule of map that applies, or only by preferred when that
// is not empty (the entry that completed the number).
int dial_plan_matching(std::string& number, std::string_view map, std::string_view preferred);

// The GSM port's maps of line id (keys use id + 1).
std::string get_voip_dial_plan(int id);
std::string get_pstn_dial_plan(int id);
std::string get_default_dial_plan(int id);

// The map loaded from "/tmp/digit_map".
int use_load_digit_map();
// The loaded map followed directly by map, at most map_max characters.
std::string get_digit_map(std::string_view map);
void load_digit_map();
// Lines "prefix, count" become "0prefix" and count 'x' as a rule; other lines are kept.
std::string parse_dial_plan(std::string_view text);

// The pattern matchers, exposed for their tests.
int match_digit_pattern(std::string_view pattern, std::string_view digits);
int matched_prefix(std::string_view pattern, std::string_view digits);
int get_matching_prefix(std::string_view pattern, std::string_view number);
bool match_rule_exact(std::string_view rule);
bool match_rule_plain(std::string_view rule);
int match_one_rule(std::string& number, std::string_view rule);
int digits_normal_process(std::string& number, std::string_view action);

}  // namespace portd
