#include "crypt/et263.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace crypto {

namespace {

// Reverses the order of units of `step` bytes, keeping the bytes within a unit.
void reverse_units(std::span<std::uint8_t> bytes, std::size_t step) {
  const std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  for (std::size_t k = 0; k < bytes.size(); k += step)
    std::copy_n(copy.begin() + static_cast<std::ptrdiff_t>(k), step,
                bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - step - k));
}

// Swaps the two halves of each group of 2 x half bytes, in place.
void exchange_halves(std::span<std::uint8_t> bytes, std::size_t half) {
  for (std::size_t k = 0; k + 2 * half <= bytes.size(); k += 2 * half)
    std::swap_ranges(bytes.begin() + static_cast<std::ptrdiff_t>(k),
                     bytes.begin() + static_cast<std::ptrdiff_t>(k + half),
                     bytes.begin() + static_cast<std::ptrdiff_t>(k + half));
}

class convert_16 final : public et263_transform {
  std::size_t unit() const override { return 4; }
  void reorder(std::span<std::uint8_t> bytes) const override { reverse_units(bytes, 2); }
};

class convert_8 final : public et263_transform {
  std::size_t unit() const override { return 2; }
  void reorder(std::span<std::uint8_t> bytes) const override { reverse_units(bytes, 1); }
};

class parity_exchange_16 final : public et263_transform {
  std::size_t unit() const override { return 4; }
  void reorder(std::span<std::uint8_t> bytes) const override { exchange_halves(bytes, 2); }
};

class parity_exchange_8 final : public et263_transform {
  std::size_t unit() const override { return 2; }
  void reorder(std::span<std::uint8_t> bytes) const override { exchange_halves(bytes, 1); }
};

}  // namespace

int et263_transform::encode(std::span<std::uint8_t> buf, int depth) const {
  const std::size_t step = unit();
  if (depth < static_cast<int>(step)) return -1;
  if (buf.size() < step) return 0;
  std::size_t n = std::min(buf.size(), static_cast<std::size_t>(depth));
  n -= n % step;
  reorder(buf.first(n));
  return 0;
}

std::unique_ptr<et263_transform> create_convert_16() { return std::make_unique<convert_16>(); }
std::unique_ptr<et263_transform> create_convert_8() { return std::make_unique<convert_8>(); }
std::unique_ptr<et263_transform> create_parity_exchange_16() {
  return std::make_unique<parity_exchange_16>();
}
std::unique_ptr<et263_transform> create_parity_exchange_8() {
  return std::make_unique<parity_exchange_8>();
}

std::unique_ptr<et263_transform> create_et263_transform(int type) {
  switch (type) {
    case et263_type::convert_8:
      return create_convert_8();
    case et263_type::parity_exchange_16:
      return create_parity_exchange_16();
    case et263_type::parity_exchange_8:
      return create_parity_exchange_8();
    default:
      return create_convert_16();
  }
}

int et263_crypt(std::span<std::uint8_t> buf, bool on, int type, int depth) {
  if (!on) return 0;
  static const std::unique_ptr<et263_transform> encryptent = create_et263_transform(type);
  return encryptent->encode(buf, depth);
}

}  // namespace crypto
