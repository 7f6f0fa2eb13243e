// Splicing on any content: compressed with settings taken from the input
// and split into up to three streams, the joined stream inflates to
// exactly prefix + streams + suffix.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "splice_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int level = data[0] % 10;
  const int window_bits = 9 + data[1] % 7;
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  const int strategy = strategies[data[2] % 5];
  const size_t piece = 1 + data[3] % 64;
  const std::string content(reinterpret_cast<const char*>(data) + 4, size - 4);

  // Up to three streams, split where the content says.
  std::vector<std::string> parts, streams;
  size_t a = content.empty() ? 0 : data[1] % (content.size() + 1);
  size_t b = content.empty() ? 0 : data[2] % (content.size() + 1);
  if (a > b) std::swap(a, b);
  parts = {content.substr(0, a), content.substr(a, b - a), content.substr(b)};
  std::string expected = splice_support::kPrefix;
  for (size_t i = 0; i < parts.size(); ++i) {
    streams.push_back(splice_support::compress(parts[i], level, window_bits, strategy));
    expected += (i > 0 ? "\n" : "") + parts[i];
  }
  expected += uprightify::kSuffix;

  const std::string joined = splice_support::splice(streams, piece);
  if (joined.empty() || splice_support::inflate_all(joined) != expected) {
    std::fprintf(stderr, "spliced stream does not inflate to the original content\n");
    std::abort();
  }
  return 0;
}
