// The ET263 scrambling: it reorders the first bytes of a packet and nothing else. Each of the
// four transforms is its own inverse, so the same call scrambles and unscrambles.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace crypto {

namespace et263_type {
inline constexpr int convert_16 = 1;          // the 16-bit units in reverse order
inline constexpr int convert_8 = 2;           // the bytes in reverse order
inline constexpr int parity_exchange_16 = 3;  // the two halves of each 4-byte group swapped
inline constexpr int parity_exchange_8 = 4;   // the two bytes of each pair swapped
}  // namespace et263_type

class et263_transform {
 public:
  virtual ~et263_transform() = default;
  // Reorders the first min(size, depth) bytes, rounded down to whole units: -1 when depth is
  // below the unit, 0 otherwise (a packet shorter than the unit stays as it is).
  int encode(std::span<std::uint8_t> buf, int depth) const;
  int decode(std::span<std::uint8_t> buf, int depth) const { return encode(buf, depth); }
  // Bytes that the reordering moves as one: 4 for the 16-bit transforms, 2 for the byte ones.
  // A depth below it is refused.
  virtual std::size_t unit() const = 0;

 protected:
  virtual void reorder(std::span<std::uint8_t> bytes) const = 0;
};

std::unique_ptr<et263_transform> create_convert_16();
std::unique_ptr<et263_transform> create_convert_8();
std::unique_ptr<et263_transform> create_parity_exchange_16();
std::unique_ptr<et263_transform> create_parity_exchange_8();
// Types 2 to 4 by their number; any other value is type 1.
std::unique_ptr<et263_transform> create_et263_transform(int type);

// The signalling side: when on, applies the transform of the given type (made on first use and
// kept for the process) to at most depth leading bytes. The transform's result, 0 when off.
int et263_crypt(std::span<std::uint8_t> buf, bool on, int type, int depth);

}  // namespace crypto
