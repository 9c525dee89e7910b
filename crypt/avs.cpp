#include "crypt/avs.h"

#include <algorithm>
#include <random>

#include "common/random.h"

namespace crypto {

namespace {

constexpr std::size_t max_frame = 0xFFFF;
constexpr std::size_t enciphered_from = 2;

// Our own generator: the C library's one belongs to the rest of the program.
std::uint8_t random_byte() {
  static std::mt19937 generator{common::random_word()};
  return static_cast<std::uint8_t>(generator());
}

std::uint8_t key_byte(const avs_key_table& table, std::uint8_t scno, std::size_t i) {
  return table[scno * avs_row_size + (i - enciphered_from) % avs_row_size];
}

}  // namespace

void QUMB_Secret(std::span<std::uint8_t> frame, const avs_key_table& table) {
  if (frame.size() < enciphered_from) return;
  const std::uint8_t scno = frame[0];
  const std::uint8_t factor = frame[1];
  for (std::size_t i = enciphered_from; i < frame.size(); ++i)
    frame[i] ^= key_byte(table, scno, i) ^ factor;
}

bool QUMB_DeSecret(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out,
                   const avs_key_table& table) {
  if (frame.size() < avs_header_size || out.size() < frame.size()) return false;
  std::copy(frame.begin(), frame.end(), out.begin());
  QUMB_Secret(out.first(frame.size()), table);
  const std::size_t length = std::size_t{out[2]} << 8 | out[3];
  return length == frame.size();
}

std::vector<std::uint8_t> avs_frame(std::span<const std::uint8_t> text, std::uint8_t scno,
                                    std::uint8_t factor, const avs_key_table& table) {
  const std::size_t length = text.size() + avs_header_size;
  std::vector<std::uint8_t> frame(length);
  frame[0] = scno;
  frame[1] = factor;
  frame[2] = static_cast<std::uint8_t>(length >> 8);
  frame[3] = static_cast<std::uint8_t>(length);
  std::copy(text.begin(), text.end(), frame.begin() + avs_header_size);
  QUMB_Secret(frame, table);
  return frame;
}

int avs_encrypt(std::vector<std::uint8_t>& buf) {
  if (buf.empty()) return 0;
  if (buf.size() + avs_header_size > max_frame) return -1;
  const std::uint8_t scno = random_byte();
  const std::uint8_t factor = random_byte();
  buf = avs_frame(buf, scno, factor, avs_table_of(current_cipher_keys()));
  return static_cast<int>(buf.size());
}

int avs_decrypt(std::span<std::uint8_t> buf) {
  if (buf.size() <= avs_header_size) return 0;
  std::vector<std::uint8_t> work(buf.size());
  if (!QUMB_DeSecret(buf, work, avs_table_of(current_cipher_keys()))) return 0;
  std::fill(buf.begin(), buf.end(), 0);
  std::copy(work.begin() + avs_header_size, work.end(), buf.begin());
  return 1;
}

}  // namespace crypto
