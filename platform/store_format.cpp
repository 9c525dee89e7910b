// The file form of the configuration store.
#include "platform/store_format.h"

#include <array>
#include <vector>

namespace platform {
namespace {

constexpr char escape = '\\';

struct escaped_char {
  char raw;
  char code;
};

constexpr escaped_char escapes[] = {
    {'\\', '\\'},
    {'\n', 'n'},
    {'\r', 'r'},
    {'\0', '0'},
};

void append_escaped(std::string& out, std::string_view value) {
  for (const char c : value) {
    bool done = false;
    for (const auto& e : escapes) {
      if (c == e.raw) {
        out += escape;
        out += e.code;
        done = true;
        break;
      }
    }
    if (!done) out += c;
  }
}

std::string unescaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == escape && i + 1 < value.size()) {
      bool done = false;
      for (const auto& e : escapes) {
        if (value[i + 1] == e.code) {
          out += e.raw;
          ++i;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    out += value[i];
  }
  return out;
}

// Words of a key name (split at '_', compared in upper case) that mark its value as a secret.
constexpr std::array<std::string_view, 7> secret_words = {"PASSWD", "PASSWORD", "PWD",       "PIN",
                                                          "SECRET", "TOKEN",    "MULTIPLIER"};
constexpr std::string_view key_word = "KEY";
constexpr std::string_view table_word = "TABLE";
constexpr std::string_view keypad_prefix = "STAR_CMD_";

std::vector<std::string> upper_words(std::string_view key) {
  std::vector<std::string> words(1);
  for (const char c : key) {
    if (c == '_') {
      words.emplace_back();
    } else {
      words.back() += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
  }
  return words;
}

}  // namespace

bool is_secret_key(std::string_view key) {
  const std::vector<std::string> words = upper_words(key);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (const std::string_view word : secret_words) {
      if (words[i] == word) return true;
    }
    if (words[i] != key_word) continue;
    const bool last = i + 1 == words.size();
    if (last && !key.starts_with(keypad_prefix)) return true;
    if (!last && words[i + 1] == table_word) return true;
  }
  return false;
}

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '=') return false;
  }
  return true;
}

bool is_status_key(std::string_view key) { return key.starts_with('@'); }

std::string format_settings(const settings& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    out += key;
    out += '=';
    append_escaped(out, value);
    out += '\n';
  }
  return out;
}

settings parse_settings(std::string_view text) {
  settings values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    if (!valid_key(key)) continue;
    values.insert_or_assign(std::string(key), unescaped(line.substr(equals + 1)));
  }
  return values;
}

}  // namespace platform
