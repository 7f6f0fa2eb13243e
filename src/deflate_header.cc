/*
 * Walks a block's header bit by bit, inflating nothing: the type and, for a dynamic block, the
 * counts, the code length code and the lengths written with it. One BitReader carries the position
 * through every step, so the reads must keep the order of the format. A code is built from the
 * code length lengths only once sound_code has passed them, and running out of bits at any step
 * refuses the header.
 */
#include "deflate_header.h"

#include <array>
#include <cstdint>

namespace uprightify {

namespace {

constexpr int kMaxBits = 15;

class BitReader {
 public:
  explicit BitReader(std::string_view bits) : bits_(bits) {}
  // The next `count` bits, first bit lowest; false where too few are left.
  bool take(int count, unsigned& value) {
    value = 0;
    for (int i = 0; i < count; ++i, ++at_) {
      // A failed take has already used up the bits it got, so callers give up.
      if (at_ / 8 >= bits_.size()) return false;
      value |= ((static_cast<unsigned char>(bits_[at_ / 8]) >> (at_ % 8)) & 1u) << i;
    }
    return true;
  }

 private:
  std::string_view bits_;
  size_t at_ = 0;
};

enum class CodeKind { kCodeLengths, kLiterals, kDistances };

// zlib's rule for a set of code lengths: never over-subscribed; complete,
// except that a literal/length or distance code of one bit may leave its
// other code unused, and that a code with no symbols passes here (its use
// fails later).
bool sound_code(const unsigned char* lengths, size_t count, CodeKind kind) {
  std::array<int, kMaxBits + 1> of_length{};
  int longest = 0;
  for (size_t i = 0; i < count; ++i) {
    ++of_length[lengths[i]];
    if (lengths[i] > longest) longest = lengths[i];
  }
  if (longest == 0) return kind != CodeKind::kCodeLengths;
  // Codes still free at each length: lengths 1, 2, 2 leave 1, then 0, and are complete; 1, 1, 1
  // leave -1.
  int32_t left = 1;
  for (int length = 1; length <= kMaxBits; ++length) {
    left = left * 2 - of_length[length];
    if (left < 0) return false;
  }
  return left == 0 || (kind != CodeKind::kCodeLengths && longest == 1);
}

// The code length code, decoded bit by bit as puff does: its codes are
// canonical and at most seven bits long.
class CodeLengthCode {
 public:
  explicit CodeLengthCode(const unsigned char (&lengths)[19]) {
    int index = 0;
    // Sorts symbols by length, then by value, the order in which canonical codes are handed out.
    for (int length = 1; length <= 7; ++length) {
      for (unsigned char s = 0; s < 19; ++s) {
        if (lengths[s] == length) {
          symbols_[index++] = s;
          ++count_[length];
        }
      }
    }
  }

  bool take(BitReader& in, unsigned& symbol) const {
    int code = 0, first = 0, index = 0;
    for (int length = 1; length <= 7; ++length) {
      unsigned bit;
      if (!in.take(1, bit)) return false;
      code |= static_cast<int>(bit);
      // `first` is the lowest code of this length, `index` its place in symbols_. With lengths 1,
      // 2, 2 the bits 1, 0 make code 2 with first 2 and index 1: symbols_[1].
      if (code - count_[length] < first) {
        symbol = symbols_[index + code - first];
        return true;
      }
      index += count_[length];
      first = (first + count_[length]) << 1;
      code <<= 1;
    }
    return false;
  }

 private:
  std::array<int, 8> count_{};
  std::array<unsigned char, 19> symbols_{};
};

}  // namespace

bool zlib_takes_header(std::string_view bits) {
  BitReader in(bits);
  unsigned final_block, type;
  if (!in.take(1, final_block) || !in.take(2, type)) return false;
  if (type != 2) return type != 3;
  unsigned hlit, hdist, hclen;
  if (!in.take(5, hlit) || !in.take(5, hdist) || !in.take(4, hclen)) return false;
  const size_t literals = hlit + 257, distances = hdist + 1;
  // The fields could give 288 and 32; this bound also keeps the writes below inside `lengths`.
  if (literals > 286 || distances > 30) return false;
  static constexpr unsigned char kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};
  unsigned char code_lengths[19] = {};
  // At most 15 + 4 = 19 entries; those not sent stay 0, unused.
  for (unsigned i = 0; i < hclen + 4; ++i) {
    unsigned length;
    if (!in.take(3, length)) return false;
    code_lengths[kOrder[i]] = static_cast<unsigned char>(length);
  }
  if (!sound_code(code_lengths, 19, CodeKind::kCodeLengths)) return false;
  const CodeLengthCode code(code_lengths);
  unsigned char lengths[286 + 30] = {};
  // Both codes' lengths form one run, so a repeat may cross from literals into distances.
  for (size_t at = 0; at < literals + distances;) {
    unsigned symbol, extra;
    if (!code.take(in, symbol)) return false;
    if (symbol < 16) {
      lengths[at++] = static_cast<unsigned char>(symbol);
      continue;
    }
    unsigned char value = 0;
    size_t repeat;
    if (symbol == 16) {
      // Symbol 16 copies the previous length, so it cannot come first.
      if (at == 0 || !in.take(2, extra)) return false;
      value = lengths[at - 1];
      repeat = 3 + extra;
    } else if (symbol == 17) {
      if (!in.take(3, extra)) return false;
      repeat = 3 + extra;
    } else {
      if (!in.take(7, extra)) return false;
      repeat = 11 + extra;
    }
    // Tested before writing: at 310 of 316, a repeat of 7 is refused.
    if (at + repeat > literals + distances) return false;
    for (; repeat > 0; --repeat) lengths[at++] = value;
  }
  return lengths[256] != 0 && sound_code(lengths, literals, CodeKind::kLiterals) &&
         sound_code(lengths + literals, distances, CodeKind::kDistances);
}

}  // namespace uprightify
