#include "framework/text16.h"

#include <algorithm>

namespace framework {

namespace {

constexpr std::size_t unit_size = 2;

std::size_t units_in(std::span<const std::uint8_t> s) { return s.size() / unit_size; }

std::uint16_t unit_at(std::span<const std::uint8_t> s, std::size_t i) {
  return static_cast<std::uint16_t>(s[i * unit_size] | s[i * unit_size + 1] << 8);
}

void put_unit(std::span<std::uint8_t> s, std::size_t i, std::uint16_t unit) {
  s[i * unit_size] = static_cast<std::uint8_t>(unit & 0xff);
  s[i * unit_size + 1] = static_cast<std::uint8_t>(unit >> 8);
}

}  // namespace

std::size_t strlen16bit(std::span<const std::uint8_t> s) {
  std::size_t n = 0;
  while (n < units_in(s) && unit_at(s, n) != 0) ++n;
  return n;
}

bool strcpy16bit(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  const std::size_t n = strlen16bit(src);
  if (units_in(dst) < n + 1) return false;
  for (std::size_t i = 0; i < n; ++i) put_unit(dst, i, unit_at(src, i));
  put_unit(dst, n, 0);
  return true;
}

int strcmp16bit(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // A buffer that ends without a 0 unit compares as if one followed.
  const std::size_t n = std::max(strlen16bit(a), strlen16bit(b));
  for (std::size_t i = 0; i <= n; ++i) {
    const int ua = i < units_in(a) ? unit_at(a, i) : 0;
    const int ub = i < units_in(b) ? unit_at(b, i) : 0;
    if (ua != ub || ua == 0) return ua - ub;
  }
  return 0;
}

std::vector<std::uint8_t> strdup16bit(std::span<const std::uint8_t> s) {
  std::vector<std::uint8_t> copy((strlen16bit(s) + 1) * unit_size);
  strcpy16bit(copy, s);
  return copy;
}

std::optional<std::size_t> strto16bit(std::span<std::uint8_t> dst, std::string_view text) {
  if (units_in(dst) < text.size() + 1) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i)
    put_unit(dst, i, static_cast<std::uint8_t>(text[i]));
  put_unit(dst, text.size(), 0);
  return text.size();
}

int qnstrcmp(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return static_cast<int>(a.size()) - static_cast<int>(b.size());
  const std::size_t len = a.size();
  if (len == 0) return -1;
  if (a.front() != b.front() || a.back() != b.back()) return -1;
  if (len >= 3 && a[len / 2] != b[len / 2]) return -1;
  // The characters between the ends, compared as strncmp does: up to a difference or a NUL.
  // Texts of one or two characters have nothing in between.
  for (std::size_t i = 1; i + 1 < len; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if (ca != cb) return ca - cb;
    if (ca == 0) break;
  }
  return 0;
}

std::uint32_t r5_hash(std::string_view text, std::size_t len) {
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < std::min(len, text.size()) && text[i] != '\0'; ++i) {
    const auto c = static_cast<std::int32_t>(static_cast<signed char>(text[i]));
    h = (h + static_cast<std::uint32_t>(c * 16) + static_cast<std::uint32_t>(c >> 4)) * 11;
  }
  return h;
}

}  // namespace framework
