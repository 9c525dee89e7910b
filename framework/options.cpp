#include "framework/options.h"

#include <limits.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "common/setting_number.h"
#include "platform/file_io.h"
#include "platform/paths.h"
#include "platform/store.h"

namespace framework {

namespace {

constexpr std::size_t max_config_line = 1023;
constexpr std::size_t max_integer_item = 19;
constexpr std::string_view blanks = " \t\r\n\v\f";

struct option_value {
  std::string name;
  int flags = 0;
  const app_option* row = nullptr;  // the tables outlive their values
  bool named = false;               // a text read as a number that is none has been named
  std::optional<std::string> text;
  std::vector<std::string> items;
  std::vector<const char*> item_texts{nullptr};  // null-terminated, for app_getoptv
  int number = 0;                                // an integer's value, or a counter's count
  std::vector<int> ints{0};                      // {count, items...} of an integer list
};

// Filled inside app_init, then only read; never freed, so returned views stay valid.
std::deque<option_value>& values() {
  static std::deque<option_value>& instance = *new std::deque<option_value>;
  return instance;
}

option_value* find_value(std::string_view name) {
  for (auto& v : values())
    if (v.name == name) return &v;
  return nullptr;
}

option_value& find_or_create(const app_option& row) {
  if (auto* v = find_value(row.name)) return *v;
  auto& v = values().emplace_back();
  v.name = row.name;
  v.flags = row.flags;
  v.row = &row;
  return v;
}

int kind(int flags) { return flags & opt_kind_mask; }
bool is_list(int flags) { return (kind(flags) & opt_counter) != 0 && kind(flags) != opt_counter; }
bool takes_value(const app_option& row) {
  return kind(row.flags) != opt_switch && kind(row.flags) != opt_counter;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The whole text must be a number of base 0 (leading blanks allowed) that fits an int.
std::optional<int> parse_int(std::string_view text) {
  return common::read_number(text, common::number_form::whole);
}

// Names a value that is no number: where it came from (the option word, "FILE:LINE: name" or the
// store key), the text, and what is done instead.
void name_bad_number(std::string_view where, const app_option& row, std::string_view text,
                     std::string_view instead) {
  const std::string_view expected =
      kind(row.flags) == opt_integer_list ? "a list of numbers" : common::a_number;
  std::fprintf(stderr, "%s\n", common::bad_number(where, text, expected, instead).c_str());
}

std::string fallback_used(const app_option& row) {
  if (row.fallback.empty()) return "the default is used";
  return "using " + std::string(row.fallback);
}

constexpr std::string_view program_ends = "the program ends";

std::vector<std::string_view> split_items(std::string_view text) {
  std::vector<std::string_view> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// Stores one value for a row; false when it cannot be stored (then nothing changes).
bool store(const app_option& row, std::string_view text) {
  const int k = kind(row.flags);
  if (k == opt_integer) {
    const auto n = parse_int(text);
    if (!n) return false;
    auto& v = find_or_create(row);
    v.text = std::string(text);
    v.number = *n;
    return true;
  }
  if (k == opt_integer_list) {
    std::vector<int> numbers;
    const auto items = split_items(text);
    for (auto item : items) {
      item = trim(item);
      const auto n = item.size() <= max_integer_item ? parse_int(item) : std::nullopt;
      if (item.empty() || !n) return false;
      numbers.push_back(*n);
    }
    auto& v = find_or_create(row);
    for (auto item : items) v.items.emplace_back(item);
    v.ints.insert(v.ints.end(), numbers.begin(), numbers.end());
    v.ints[0] = static_cast<int>(v.ints.size() - 1);
    return true;
  }
  auto& v = find_or_create(row);
  if (k == opt_switch) {
    v.text = std::string();
  } else if (k == opt_counter) {
    ++v.number;
  } else if (is_list(row.flags)) {
    for (auto item : split_items(text)) v.items.emplace_back(item);
    // Rebuilt after each append: growing the items moves their texts.
    v.item_texts.clear();
    for (const auto& item : v.items) v.item_texts.push_back(item.c_str());
    v.item_texts.push_back(nullptr);
  } else {
    v.text = std::string(text);
  }
  return true;
}

const app_option ending_row_default{};

const app_option& ending_row(std::span<const app_option> table) {
  for (const auto& row : table)
    if (row.name.empty()) return row;
  return ending_row_default;
}

const app_option* find_long(std::span<const app_option> table, std::string_view name) {
  for (const auto& row : table) {
    if (row.name.empty()) break;
    if (row.name == name) return &row;
  }
  return nullptr;
}

const app_option* find_letter(std::span<const app_option> table, char letter) {
  for (const auto& row : table) {
    if (row.name.empty()) break;
    if (row.letter == letter) return &row;
  }
  return nullptr;
}

// Overwrites a secret's characters in argv so that the process list does not show it.
void blank_if_secret(const app_option& row, char* text) {
  if (!(row.flags & opt_secret)) return;
  for (; *text; ++text) *text = 'x';
}

bool store_plain_word(const app_option& rest, char* word) {
  if (kind(rest.flags) == opt_switch) std::fputs("Warning: no argument needed!\n", stderr);
  const bool stored = store(rest, word);
  blank_if_secret(rest, word);
  return stored;
}

bool starts_option(const char* word) { return word[0] == '-' && word[1] != '\0'; }

}  // namespace

int app_parse_command_line(int argc, char** argv, std::span<const app_option> table) {
  const app_option& rest = ending_row(table);
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") {
      if (i + 1 < argc && !store_plain_word(rest, argv[++i])) return -1;
      continue;
    }
    if (!starts_option(argv[i])) {
      if (!store_plain_word(rest, argv[i])) return -1;
      continue;
    }
    if (word.starts_with("--")) {
      const std::string_view body = word.substr(2);
      const auto eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      const app_option* row = find_long(table, name);
      if (!row) return i;
      if (!takes_value(*row)) {
        if (eq != std::string_view::npos)
          std::fprintf(stderr, "Warning: option \"--%.*s\" should not have an argument\n",
                       int(name.size()), name.data());
        store(*row, {});
        continue;
      }
      char* value = nullptr;
      if (eq != std::string_view::npos) {
        value = argv[i] + 2 + eq + 1;
      } else if (i + 1 < argc && !starts_option(argv[i + 1])) {
        value = argv[++i];
      } else {
        std::fprintf(stderr, "option \"%s\" require an argument\n", argv[i]);
        return -1;
      }
      const bool stored = store(*row, value);
      if (!stored) name_bad_number("--" + std::string(row->name), *row, value, program_ends);
      blank_if_secret(*row, value);
      if (!stored) return -1;
      continue;
    }
    for (std::size_t k = 1; k < word.size(); ++k) {
      const app_option* row = find_letter(table, word[k]);
      if (!row) return i;
      if (!takes_value(*row)) {
        store(*row, {});
        continue;
      }
      if (k + 1 != word.size() || i + 1 >= argc) {
        std::fprintf(stderr, "option \"-%c\" require an argument\n", word[k]);
        return -1;
      }
      char* value = argv[++i];
      const bool stored = store(*row, value);
      if (!stored) name_bad_number(std::string{'-', word[k]}, *row, value, program_ends);
      blank_if_secret(*row, value);
      if (!stored) return -1;
    }
  }
  return 0;
}

int app_read_config_file(std::span<const app_option> table, const std::string& path) {
  const auto text = platform::read_file(path);
  if (!text) return -1;
  int number = 0;
  for (std::string_view line : platform::text_lines(*text)) {
    ++number;
    // A longer line is cut, and its rest is not read as a line of its own.
    if (line.size() > max_config_line) line = line.substr(0, max_config_line);
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    const std::string_view name = trim(line.substr(0, eq));
    const app_option* row = name.empty() ? nullptr : find_long(table, name);
    // A name alone sets a switch or counter; for an option that takes a value it says nothing.
    if (!row || (eq == std::string_view::npos && takes_value(*row))) {
      std::fprintf(stderr, "invalid line %d\n", number);
      continue;
    }
    if (find_value(row->name)) continue;
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : trim(line.substr(eq + 1));
    if (!store(*row, value))
      name_bad_number(path + ":" + std::to_string(number) + ": " + std::string(row->name), *row,
                      value, fallback_used(*row));
  }
  return 0;
}

void app_read_config_files(std::span<const app_option> table, std::string_view program) {
  for (const auto& row : table) {
    if (row.name.empty()) break;
    if (kind(row.flags) != opt_config_file) continue;
    if (const auto file = app_getopt(row.name)) {
      app_read_config_file(table, std::string(*file));
      return;
    }
  }
  const std::string name(program);
  std::vector<std::string> paths;
  if (const char* home = std::getenv("HOME"))
    paths.push_back(std::string(home) + "/." + name + "rc");
  paths.push_back(platform::system_path("/etc/" + name + ".conf"));
  for (const auto& path : paths)
    if (path.size() < PATH_MAX) app_read_config_file(table, path);
}

void app_read_config_store(std::span<const app_option> table) {
  for (const auto& row : table) {
    if (row.name.empty()) break;
    if (row.key.empty() || find_value(row.name)) continue;
    const auto value = platform::getsyscfg(row.key);
    if (value && !value->empty() && !store(row, *value))
      name_bad_number(row.key, row, *value, fallback_used(row));
  }
}

std::optional<std::string_view> app_getopt(std::string_view name, int flags, std::intptr_t arg) {
  if (flags & getopt_reserved) *reinterpret_cast<int*>(arg) = 0;
  const option_value* v = find_value(name);
  if (!v) return std::nullopt;
  const std::size_t index = (flags & getopt_index) ? static_cast<std::size_t>(arg) : 0;
  if (is_list(v->flags)) {
    if (index >= v->items.size()) return std::nullopt;
    return v->items[index];
  }
  if (index != 0 || !v->text) return std::nullopt;
  return *v->text;
}

const void* app_getoptv(std::string_view name) {
  const option_value* v = find_value(name);
  if (!v) return nullptr;
  switch (kind(v->flags)) {
    case opt_integer:
    case opt_counter:
      return &v->number;
    case opt_integer_list:
      return v->ints.data();
    default:
      return is_list(v->flags) ? v->item_texts.data() : nullptr;
  }
}

int app_opt_isset(std::string_view name) {
  const auto text = app_getopt(name);
  if (!text) return 0;
  if (text->size() == 4 && strncasecmp(text->data(), "true", 4) == 0) return 1;
  const std::string copy(*text);
  char* end = nullptr;
  const long n = std::strtol(copy.c_str(), &end, 0);
  return end != copy.c_str() && n != 0 ? 1 : 0;
}

std::optional<int> app_getopt_int(std::string_view name, common::number_form form) {
  option_value* v = find_value(name);
  if (!v) return std::nullopt;
  if (kind(v->flags) == opt_integer || kind(v->flags) == opt_counter) return v->number;
  if (is_list(v->flags) || kind(v->flags) == opt_switch || !v->text) return std::nullopt;
  const auto number = common::read_number(*v->text, form);
  if (!number && !v->named) {
    v->named = true;
    name_bad_number(v->name, *v->row, *v->text, fallback_used(*v->row));
  }
  return number;
}

int app_address_port(std::string_view name, std::string_view address, int fallback) {
  if (const auto port = common::read_address_port(address, fallback)) return *port;
  if (common::first_sight(name, address))
    std::fprintf(stderr, "%s\n",
                 common::bad_number(name, address, common::a_host_port,
                                    "using port " + std::to_string(fallback))
                     .c_str());
  return fallback;
}

std::span<const int> app_getopt_ints(std::string_view name) {
  const option_value* v = find_value(name);
  if (!v || kind(v->flags) != opt_integer_list) return {};
  return std::span<const int>(v->ints).subspan(1);
}

std::span<const std::string> app_getopt_items(std::string_view name) {
  const option_value* v = find_value(name);
  if (!v || !is_list(v->flags)) return {};
  return v->items;
}

void app_clear_options() { values().clear(); }

}  // namespace framework
