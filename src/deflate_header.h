// Checking a deflate block's header as zlib checks it: the tool copies
// blocks into streams that every reader inflates with zlib, so a block it
// copies must hold only codes zlib takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace uprightify {

// The most bytes a block header can take, from its first bit to its last:
// 3 + 14 bits, 19 code length codes of 3 bits, 316 code lengths of at most
// 7 bits and 7 extra bits each.
constexpr size_t kLongestBlockHeader = 332;

// Whether the block whose bits start at bit 0 of `bits` (each byte's low
// bit first) has a header zlib takes. A stored or fixed block has no codes
// to check. A dynamic block's codes must be neither over-subscribed nor
// incomplete (but for a literal/length or distance code of a single bit),
// and end of block must have a code. `bits` may run on past the header;
// a header it cuts short fails.
bool zlib_takes_header(std::string_view bits);

}  // namespace uprightify
