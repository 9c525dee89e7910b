#include "portd/dialing/dialplan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "framework/log.h"
#include "platform/paths.h"
#include "platform/store.h"
#include "platform/unique_fd.h"
#include "portd/core/channel.h"
#include "portd/core/config.h"

namespace portd {

namespace {

constexpr std::string_view voip_star_rule = "*xx:star_cmd|";
constexpr std::string_view star_action = "star_cmd";
constexpr std::size_t h323_groups = 8;

// The map loaded from the digit-map file, and whether one was.
std::string d_plan_b;
bool digit_map_loaded = false;

bool is_wildcard(char c) { return c == 'x' || c == 'X'; }

std::string_view cut(std::string_view text, std::size_t max) { return text.substr(0, max); }

std::string_view pattern_of(std::string_view rule) { return rule.substr(0, rule.find(':')); }

// A set read as characters and ranges: [2-5], [135]; a range runs from the character before the
// '-', exclusive, to the one after it, inclusive.
bool set_matches(std::string_view set, char key) {
  const auto c = static_cast<unsigned char>(key);
  unsigned char before = 0;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const auto s = static_cast<unsigned char>(set[i]);
    if (s == '-' && i + 1 < set.size()) {
      const auto high = static_cast<unsigned char>(set[++i]);
      if (std::min(before, high) < c && c <= std::max(before, high)) return true;
      before = high;
      continue;
    }
    if (s == c) return true;
    before = s;
  }
  return false;
}

std::optional<long> decimal(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return to_number(text, 10);
}

// A set read as a numeric range [a-b], either way round; [a-a] lets every digit through.
bool range_matches(std::string_view set, char key) {
  const std::size_t dash = set.find('-');
  if (dash == std::string_view::npos) return false;
  const auto a = decimal(set.substr(0, dash));
  const auto b = decimal(set.substr(dash + 1));
  if (!a || !b) return false;
  if (*a == *b) return true;
  const long value = key - '0';
  return std::min(*a, *b) <= value && value <= std::max(*a, *b);
}

// One way of reading a set between '[' and ']': whether it takes the key.
using set_test = bool (*)(std::string_view set, char key);

// The position after the one that takes the key, or nullopt when it refuses it.
std::optional<std::size_t> take_key(std::string_view pattern, std::size_t at, char key,
                                    set_test in_set) {
  if (pattern[at] == '[') {
    const std::size_t close = pattern.find(']', at);
    if (close == std::string_view::npos || !in_set(pattern.substr(at + 1, close - at - 1), key))
      return std::nullopt;
    return close + 1;
  }
  if (is_wildcard(pattern[at]) || pattern[at] == key) return at + 1;
  return std::nullopt;
}

struct walk_result {
  std::size_t pattern_at = 0;  // where the pattern stopped
  std::size_t digits_used = 0;
  bool failed = false;
  bool last_by_wildcard = false;
};

// Walks the pattern and the digits together up to the end of either or a '.'.
walk_result walk(std::string_view pattern, std::string_view digits, set_test in_set) {
  walk_result w;
  while (w.digits_used < digits.size() && w.pattern_at < pattern.size() &&
         pattern[w.pattern_at] != '.') {
    const auto next = take_key(pattern, w.pattern_at, digits[w.digits_used], in_set);
    if (!next) return {.failed = true};
    w.last_by_wildcard = is_wildcard(pattern[w.pattern_at]);
    w.pattern_at = *next;
    ++w.digits_used;
  }
  return w;
}

int pattern_result(std::string_view pattern, std::string_view digits, const walk_result& w) {
  if (w.failed) return match_incomplete;
  if (w.pattern_at == pattern.size() && w.digits_used == digits.size()) return match_complete;
  const std::string_view rest = pattern.substr(w.pattern_at);
  if (rest == "." || rest == ".T" || rest == "T") return match_open_ended;
  return match_incomplete;
}

// The rules of a map split at '|': "a|b|" gives a, b and an empty last rule.
std::vector<std::string_view> split_rules(std::string_view map) {
  std::vector<std::string_view> rules;
  while (true) {
    const std::size_t bar = map.find('|');
    rules.push_back(map.substr(0, bar));
    if (bar == std::string_view::npos) return rules;
    map.remove_prefix(bar + 1);
  }
}

// One rule of the completeness scan: notes in memory what the digits matched, and sets completed
// when the rule completes the number. true when the scan stops here.
bool scan_rule(dial_plan_memory& memory, std::string_view rule, std::string_view digits,
               int& completed) {
  const std::string_view entry = cut(rule, number_max);
  if (match_rule_exact(entry)) {
    if (pattern_of(entry) != digits) return false;
    // The number is whole, but a longer one may still follow: the caller dials it at its
    // inter-digit time-out.
    memory.exact_match = true;
    memory.best_prefix.clear();
    return true;
  }
  const std::string_view pattern = cut(pattern_of(entry), number_max);
  if (matched_prefix(pattern, digits)) memory.best_prefix = pattern;
  if (const int r = match_digit_pattern(pattern, digits); r > 0) {
    DEBUG_LOG(framework::log_message, "Matched success!");
    completed = r;
    if (memory.best_prefix == pattern) {
      memory.matched_pattern = pattern;
      memory.matched_entry = entry;
    }
  }
  return false;
}

// The map that the channel's digits complete.
std::string completion_map(const portd_channel& channel, bool to_voip) {
  std::string map = !channel.fxo ? get_fxs_dial_plan(channel.id, map_max)
                    : to_voip    ? get_voip_dial_plan(channel.id)
                                 : get_pstn_dial_plan(channel.id);
  if (use_load_digit_map()) map = map + "|" + d_plan_b;
  map.resize(std::min(map.size(), map_max));
  return map;
}

// An action taken apart: a lead that the number must begin with and keeps, a prefix to strip and
// one to add.
struct rule_action {
  std::optional<std::string_view> lead, strip, add;
};

// text cut at the first c: what stands before it, and what follows it when there is one.
std::pair<std::string_view, std::optional<std::string_view>> split_at(std::string_view text,
                                                                      char c) {
  const std::size_t at = text.find(c);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

rule_action parse_action(std::string_view action) {
  rule_action parts;
  auto [head, strip] = split_at(action, '-');
  // "+A" follows a leading strip ("-P+A") or stands before the '-' ("+A-P", "L+A").
  if (strip && head.empty())
    std::tie(strip, parts.add) = split_at(*strip, '+');
  else
    std::tie(head, parts.add) = split_at(head, '+');
  if (!action.starts_with('-') && !action.starts_with('+')) parts.lead = head;
  parts.strip = strip;
  return parts;
}

// An action beginning with 'x' drops the number.
bool rule_action_discard(std::string& number, std::string_view action) {
  if (action.empty() || !is_wildcard(action.front())) return false;
  number.clear();
  return true;
}

// An action "star_cmd" leaves the number, untouched, to the star codes.
bool star_cmd(std::string_view action) {
  if (!starts_with_nocase(action, star_action)) return false;
  DEBUG_LOG(framework::log_message, "star cmd");
  return true;
}

// Each rule "N:-N|" for the numbers that are set, as long as the whole rule fits.
void add_prefix_rule(std::string& rules, const std::optional<std::string>& number) {
  if (!number || number->empty()) return;
  std::string rule = *number + ":-" + *number + "|";
  if (rules.size() + rule.size() <= default_map_max) rules += rule;
}

// One line of the digit-map file: "10, 4" is the rule "010xxxx:|" (numbers of that prefix and so
// many digits more); a line without ',' is a rule already.
std::string loaded_rule(std::string_view line) {
  const auto [before, count] = split_at(line, ',');
  if (!count) return std::string(line);
  std::string_view prefix = before;
  while (!prefix.empty() && std::isblank(static_cast<unsigned char>(prefix.front())))
    prefix.remove_prefix(1);
  prefix = prefix.substr(0, prefix.find_first_of(" \t"));
  const long digits =
      std::clamp(setting_number("/tmp/digit_map count", chop(*count), 0), 0L, long(map_max));
  return std::string(prefix.starts_with('0') ? "" : "0") + std::string(prefix) +
         std::string(std::size_t(digits), 'x') + ":|";
}

}  // namespace

int match_digit_pattern(std::string_view pattern, std::string_view digits) {
  return pattern_result(pattern, digits, walk(pattern, digits, set_matches));
}

int matched_prefix(std::string_view pattern, std::string_view digits) {
  const walk_result w = walk(pattern, digits, range_matches);
  if (w.failed || digits.empty() || w.digits_used != digits.size() || w.last_by_wildcard) return 0;
  return w.pattern_at == pattern.size() || is_wildcard(pattern[w.pattern_at]);
}

int get_matching_prefix(std::string_view pattern, std::string_view number) {
  const walk_result w = walk(pattern, number, set_matches);
  const int result = pattern_result(pattern, number, w);
  if (result != match_incomplete || w.failed) return result;
  // A rule without wildcards is a prefix: longer numbers begin with it.
  const bool prefix_rule = std::ranges::none_of(pattern, is_wildcard);
  if (prefix_rule && w.pattern_at == pattern.size() && w.digits_used < number.size()) return 1;
  return match_incomplete;
}

bool match_rule_exact(std::string_view rule) {
  return std::ranges::none_of(pattern_of(rule), is_wildcard);
}

bool match_rule_plain(std::string_view rule) {
  return std::ranges::none_of(pattern_of(rule), [](char c) { return is_wildcard(c) || c == '['; });
}

int match_dial_rule(portd_channel& channel, std::string_view digits, bool to_voip) {
  return match_dial_rule(completion_map(channel, to_voip), digits, channel.dial_plan);
}

int match_dial_rule(std::string_view map, std::string_view digits, dial_plan_memory& memory) {
  std::vector<std::string_view> rules = split_rules(map);
  // The text after the last '|' is scanned only as a wildcard rule, and not after the digits
  // equalled an exact rule; maps normally end with '|', which leaves it empty.
  const std::string_view last = rules.back();
  rules.pop_back();
  int completed = match_incomplete;
  const bool stopped = std::ranges::any_of(
      rules, [&](std::string_view rule) { return scan_rule(memory, rule, digits, completed); });
  if (!stopped && !match_rule_exact(last) && !memory.exact_match)
    scan_rule(memory, last, digits, completed);
  if (memory.matched_pattern != memory.best_prefix) return match_incomplete;
  memory.matched_pattern.clear();
  memory.best_prefix.clear();
  return completed;
}

int digits_normal_process(std::string& number, std::string_view action) {
  const rule_action parts = parse_action(action);
  if ((parts.lead && !number.starts_with(*parts.lead)) ||
      (parts.strip && !number.starts_with(*parts.strip))) {
    DEBUG_LOG(framework::log_checkpoint, "CHECK POINT");
    return -1;
  }
  // A lead stays: the lead and what follows it are the whole number.
  const std::string_view kept =
      parts.strip && !parts.lead ? std::string_view(number).substr(parts.strip->size()) : number;
  number = (std::string(parts.add.value_or("")) + std::string(kept)).substr(0, number_max);
  return 0;
}

int match_one_rule(std::string& number, std::string_view rule) {
  std::string_view action = rule;
  if (const std::size_t colon = rule.find(':'); colon != std::string_view::npos) {
    const std::string_view pattern = rule.substr(0, colon);
    const bool applies = match_rule_plain(pattern) ? number.starts_with(pattern)
                                                   : get_matching_prefix(pattern, number) > 0;
    if (!applies) return -1;
    action = rule.substr(colon + 1);
  }
  if (digits_normal_process(number, action) == 0) return plan_applied;
  if (rule_action_discard(number, action)) return plan_applied;
  if (star_cmd(action)) return plan_star_cmd;
  return plan_no_rule;
}

int dial_plan_matching(std::string& number, std::string_view map, std::string_view preferred) {
  const std::string_view rules = preferred.empty() ? map : preferred;
  if (rules.empty()) return plan_no_rule;
  const std::string shown_rules(rules);
  DEBUG_LOG(framework::log_message, "dial plan: %s input: %s", shown_rules.c_str(), number.c_str());
  for (const std::string_view rule : split_rules(rules))
    if (const int r = match_one_rule(number, rule); r >= 0) return r;
  return plan_no_rule;
}

std::string get_voip_dial_plan(int id) {
  std::string map(voip_star_rule);
  if (const auto own = get_syscfg("L%d_V_DIGIT_MAP", id + 1); own && !own->empty())
    map += cut(*own, line_map_max);
  return map;
}

std::string get_default_dial_plan(int id) {
  std::string rules;
  if (!syscfg_is("ENDPOINT_TYPE", "H323")) return rules;
  const auto mode = platform::getsyscfg("H323_FXO_CONFIG_MODE");
  if (setting_is(mode, "SINGLE_MODE")) {
    add_prefix_rule(rules, platform::getsyscfg("H323_FXO_PHONE_NUM"));
    add_prefix_rule(rules, platform::getsyscfg("H323_FXO_GW_PREFIX"));
  } else if (setting_is(mode, "LINE_MODE")) {
    add_prefix_rule(rules, get_syscfg("H323_FXO_LINE%d_NUMBER", id + 1));
    add_prefix_rule(rules, get_syscfg("H323_FXO_LINE%d_GW_PREFIX", id + 1));
  } else {
    for (int g = 1; g <= int(h323_groups); ++g) {
      if (!setting_is(get_syscfg("H323_FXO_L%d_IN_G%d", id + 1, g), "1")) continue;
      add_prefix_rule(rules, get_syscfg("H323_FXO_GROUP%d_NUMBER", g));
      add_prefix_rule(rules, get_syscfg("H323_FXO_GROUP%d_GW_PREFIX", g));
    }
  }
  DEBUG_LOG(framework::log_message, "prefix=%s", rules.c_str());
  return rules;
}

std::string get_pstn_dial_plan(int id) {
  std::string map(cut(get_syscfg("L%d_P_DIGIT_MAP", id + 1).value_or(""), line_map_max));
  const std::string defaults = get_default_dial_plan(id);
  if (!defaults.empty()) {
    if (!map.empty() && !map.ends_with('|')) map += '|';
    map += defaults;
  }
  DEBUG_LOG(framework::log_message, "dial_plan=%s", map.c_str());
  return map;
}

int use_load_digit_map() { return syscfg_is("USE_LOADED_DIGIT_MAP", "1") && digit_map_loaded; }

std::string get_digit_map(std::string_view map) {
  std::string whole = d_plan_b + std::string(map);
  whole.resize(std::min(whole.size(), map_max));
  return whole;
}

void load_digit_map() {
  d_plan_b.clear();
  const std::string path = platform::system_path("/tmp/digit_map");
  const platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::string text(digit_map_file_max, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  text.resize(got);
  if (text.empty()) {
    DEBUG_LOG(framework::log_message, "No digit map loaded!");
    return;
  }
  d_plan_b = parse_dial_plan(text);
  digit_map_loaded = true;
}

std::string parse_dial_plan(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto [line, rest] = split_at(text, '\n');
    out += loaded_rule(line);
    text = rest.value_or(std::string_view{});
  }
  out.resize(std::min(out.size(), map_max));
  return out;
}

}  // namespace portd
