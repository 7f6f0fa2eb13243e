// Splicing on any content: compressed with settings taken from the input
// and split into up to three streams, the joined stream inflates to
// exactly prefix + streams + suffix. And the analysis of a stream damaged
// where the input says finds what zlib finds, or takes nothing zlib
// refuses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <qpdf/Pl_Buffer.hh>

#include "splice_support.h"

namespace {

// The first stream with bytes changed: each change is two of `edits`
// bytes, where (a multiple of the stream's size plus) and what to xor.
std::string damaged(std::string stream, const uint8_t* edits, size_t count) {
  if (stream.empty()) return stream;
  for (size_t i = 0; i + 1 < count && i < 16; i += 2) {
    stream[(edits[i] * 131u + i * 7u) % stream.size()] ^= static_cast<char>(edits[i + 1]);
  }
  return stream;
}

void analysis_agrees_with_zlib(const std::string& stream, size_t piece) {
  Pl_Buffer inflated("inflated");
  uprightify::DeflateAnalyzer analyzer(&inflated);
  splice_support::feed(analyzer, stream, piece);
  const auto layout = analyzer.layout();
  if (!layout) return;  // refusing more than zlib costs only speed
  const auto zlib = splice_support::zlib_reading(stream);
  auto data = inflated.getBufferSharedPointer();
  const std::string got(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  if (!zlib || zlib->layout.empty != layout->empty || zlib->layout.end != layout->end ||
      zlib->layout.final_header_byte != layout->final_header_byte ||
      zlib->layout.final_header_bit != layout->final_header_bit ||
      zlib->layout.unused_bits != layout->unused_bits || zlib->layout.adler != layout->adler ||
      zlib->layout.length != layout->length || zlib->data != got) {
    std::fprintf(stderr, "the analysis takes a stream as zlib does not\n");
    std::abort();
  }
}

}  // namespace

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
  const size_t edits = std::min<size_t>(content.size(), 16);
  analysis_agrees_with_zlib(
      damaged(streams[0], reinterpret_cast<const uint8_t*>(content.data()) + content.size() - edits,
              edits),
      piece);
  return 0;
}
