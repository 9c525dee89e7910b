// Bounded reading and writing of wire records. The reader cannot run past its input and the writer
// cannot run past its output: the first access that does not fit puts either into a failed state
// that it keeps, so a codec checks ok() once at the end instead of before every field.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace common {

class byte_reader {
 public:
  explicit byte_reader(std::span<const std::uint8_t> input) : input_(input) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian(1)); }
  std::uint16_t le16() { return static_cast<std::uint16_t>(little_endian(2)); }
  std::uint32_t le32() { return little_endian(4); }
  std::uint16_t be16() { return static_cast<std::uint16_t>(big_endian(2)); }
  std::uint32_t be32() { return big_endian(4); }

  // The next n bytes, or an empty span (and the failed state) when fewer are left.
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!ok_ || n > input_.size() - position_) {
      ok_ = false;
      return {};
    }
    const auto taken = input_.subspan(position_, n);
    position_ += n;
    return taken;
  }
  void skip(std::size_t n) { bytes(n); }

  // What has not been read yet; empty once failed.
  std::span<const std::uint8_t> rest() const {
    return ok_ ? input_.subspan(position_) : std::span<const std::uint8_t>{};
  }
  std::size_t remaining() const { return rest().size(); }
  std::size_t consumed() const { return position_; }
  bool ok() const { return ok_; }

 private:
  // Reads after a failure see no bytes, so they return 0.
  std::uint32_t little_endian(std::size_t width) {
    std::uint32_t value = 0;
    const auto field = bytes(width);
    for (auto byte = field.rbegin(); byte != field.rend(); ++byte) value = value << 8 | *byte;
    return value;
  }
  std::uint32_t big_endian(std::size_t width) {
    std::uint32_t value = 0;
    for (const std::uint8_t byte : bytes(width)) value = value << 8 | byte;
    return value;
  }

  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

class byte_writer {
 public:
  // Writes into the caller's area and fails rather than overrun it.
  explicit byte_writer(std::span<std::uint8_t> output) : output_(output) {}
  // Appends to the vector, which grows as needed.
  explicit byte_writer(std::vector<std::uint8_t>& grown) : grown_(&grown) {}

  void u8(std::uint8_t value) { little_endian(value, 1); }
  void le16(std::uint16_t value) { little_endian(value, 2); }
  void le32(std::uint32_t value) { little_endian(value, 4); }
  void be16(std::uint16_t value) { big_endian(value, 2); }
  void be32(std::uint32_t value) { big_endian(value, 4); }

  void bytes(std::span<const std::uint8_t> data) {
    const auto area = claim(data.size());
    std::copy(data.begin(), data.end(), area.begin());
  }
  // A fixed text field: the text cut at width bytes, the rest of the field zero.
  void text(std::string_view value, std::size_t width) {
    const auto area = claim(width);
    const std::size_t length = std::min(value.size(), area.size());
    std::fill(std::copy_n(value.begin(), length, area.begin()), area.end(), std::uint8_t{0});
  }
  void zeros(std::size_t n) {
    const auto area = claim(n);
    std::fill(area.begin(), area.end(), std::uint8_t{0});
  }

  // Bytes written so far by this writer.
  std::size_t size() const { return written_; }
  bool ok() const { return ok_; }

 private:
  // The next n bytes of the output, or an empty span (and the failed state) when they do not fit.
  std::span<std::uint8_t> claim(std::size_t n) {
    if (!ok_) return {};
    if (grown_ != nullptr) {
      const std::size_t at = grown_->size();
      grown_->resize(at + n);
      written_ += n;
      return std::span(*grown_).subspan(at, n);
    }
    if (n > output_.size() - written_) {
      ok_ = false;
      return {};
    }
    const auto area = output_.subspan(written_, n);
    written_ += n;
    return area;
  }
  void little_endian(std::uint32_t value, std::size_t width) {
    for (std::uint8_t& byte : claim(width)) {
      byte = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
  }
  void big_endian(std::uint32_t value, std::size_t width) {
    const auto area = claim(width);
    for (auto byte = area.rbegin(); byte != area.rend(); ++byte) {
      *byte = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
  }

  std::span<std::uint8_t> output_;
  std::vector<std::uint8_t>* grown_ = nullptr;
  std::size_t written_ = 0;
  bool ok_ = true;
};

}  // namespace common
