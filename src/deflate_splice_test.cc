#include "deflate_splice.h"

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Discard.hh>

#include <gtest/gtest.h>

#include "splice_support.h"

namespace uprightify {
namespace {

using splice_support::compress;
using splice_support::feed;
using splice_support::inflate_all;
using splice_support::kPrefix;
using splice_support::splice;

TEST(DeflateSplice, InflatesToPrefixOriginalsAndSuffix) {
  std::string drawing;
  for (int i = 0; i < 3000; ++i) drawing += std::to_string(i * 7919 % 842) + " 0 m 9 9 l S\n";
  struct Settings {
    int level, window_bits, strategy;
  } settings[] = {
      {6, 15, Z_DEFAULT_STRATEGY},
      {9, 15, Z_DEFAULT_STRATEGY},
      {1, 9, Z_DEFAULT_STRATEGY},
      {0, 15, Z_DEFAULT_STRATEGY},  // stored blocks only
      {6, 15, Z_FIXED},             // fixed Huffman codes
      {6, 15, Z_HUFFMAN_ONLY},
      {6, 12, Z_RLE},
  };
  const std::vector<std::string> contents = {drawing, "", "Q", drawing.substr(0, 77), "0 g\n"};
  for (auto s : settings) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "level " << s.level << " window " << s.window_bits
                                      << " strategy " << s.strategy << " piece " << piece);
      std::vector<std::string> streams;
      std::string expected = kPrefix;
      for (size_t i = 0; i < contents.size(); ++i) {
        streams.push_back(compress(contents[i], s.level, s.window_bits, s.strategy));
        expected += (i > 0 ? "\n" : "") + contents[i];
      }
      EXPECT_TRUE(inflate_all(splice(streams, piece)) == expected + kSuffix);
      // One stream alone, and a stream with no bytes at all.
      EXPECT_EQ(inflate_all(splice({streams[0]}, piece)), kPrefix + drawing + kSuffix);
      EXPECT_EQ(inflate_all(splice({""}, piece)), kPrefix + kSuffix);
    }
  }
}

TEST(DeflateWriter, BlocksAtAnyBitPosition) {
  std::string all(256, '\0');
  for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
  for (int offset = 0; offset < 8; ++offset) {
    Pl_Buffer buffer("blocks");
    buffer.writeString(std::string(zlib_header()));
    DeflateWriter writer(&buffer);
    writer.fixed("", false);  // an empty block, 10 bits
    for (int i = 0; i < offset; ++i) writer.fixed("", false);
    writer.fixed(all, false);
    writer.stored("Q", false);
    writer.fixed(all, true);
    buffer.writeString(adler_trailer(adler_of(all + "Q" + all)));
    buffer.finish();
    auto data = buffer.getBufferSharedPointer();
    EXPECT_EQ(
        inflate_all(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize())),
        all + "Q" + all);
  }
}

TEST(DeflateSplice, RefusesWhatItCannotCarry) {
  const std::string good = compress("0 0 m 1 1 l S", 6, 15, Z_DEFAULT_STRATEGY);
  std::string bad_checksum = good;
  bad_checksum.back() ^= 1;
  const std::string cases[] = {
      good.substr(0, good.size() - 2),  // truncated checksum
      good.substr(0, good.size() / 2),  // truncated data
      bad_checksum,
      "not zlib at all",
      std::string("\x78\xbb", 2) + good.substr(2),  // a preset dictionary
  };
  for (const auto& bytes : cases) {
    Pl_Discard inflated;
    DeflateAnalyzer analyzer(&inflated);
    feed(analyzer, bytes, 5);
    EXPECT_FALSE(analyzer.layout().has_value());
  }
  // Bytes after the checksum are no part of the data.
  Pl_Discard inflated;
  DeflateAnalyzer analyzer(&inflated);
  feed(analyzer, good + "\r\n", 5);
  ASSERT_TRUE(analyzer.layout().has_value());
  EXPECT_EQ(analyzer.layout()->length, 13u);
}

}  // namespace
}  // namespace uprightify
