#include "deflate_splice.h"

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Discard.hh>

#include <gtest/gtest.h>

namespace uprightify {
namespace {

std::string compress(const std::string& data, int level, int window_bits, int strategy) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy);
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string inflate_all(const std::string& data) {
  z_stream zs{};
  inflateInit(&zs);
  std::string out;
  char buf[4096];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (ret == Z_OK);
  inflateEnd(&zs);
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the checksum";
  return out;
}

// Feeds `bytes` to a pipeline in pieces of `piece` bytes.
void feed(Pipeline& pipeline, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    pipeline.write(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                   std::min(piece, bytes.size() - at));
  }
  pipeline.finish();
}

// Joins zlib streams the way a turned page's content is joined.
std::string splice(const std::vector<std::string>& streams, size_t piece) {
  Pl_Buffer buffer("spliced");
  std::string prefix = "q\n0 1 -1 0 595 -0 cm\n", suffix = "\nQ\n";
  buffer.writeString(std::string(zlib_header()));
  DeflateWriter writer(&buffer);
  writer.stored(prefix, false);
  uLong adler = adler_of(prefix);
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) {
      writer.stored("\n", false);
      adler = adler32_combine(adler, adler_of("\n"), 1);
    }
    Pl_Discard inflated;
    DeflateAnalyzer analyzer(&inflated);
    feed(analyzer, streams[i], piece);
    auto layout = analyzer.layout();
    EXPECT_TRUE(layout.has_value());
    if (!layout) return "";
    adler = adler32_combine(adler, layout->adler, static_cast<z_off_t>(layout->length));
    if (layout->empty) continue;
    DeflateBlockCopier copier(*layout, writer);
    feed(copier, streams[i], piece);
  }
  adler = adler32_combine(adler, adler_of(suffix), static_cast<z_off_t>(suffix.size()));
  writer.fixed(suffix, true);
  buffer.writeString(adler_trailer(static_cast<uint32_t>(adler)));
  buffer.finish();
  auto data = buffer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

TEST(DeflateSplice, InflatesToPrefixOriginalsAndSuffix) {
  std::string drawing;
  for (int i = 0; i < 3000; ++i) drawing += std::to_string(i * 7919 % 842) + " 0 m 9 9 l S\n";
  struct Settings {
    int level, window_bits, strategy;
  } settings[] = {
      {6, 15, Z_DEFAULT_STRATEGY}, {9, 15, Z_DEFAULT_STRATEGY}, {1, 9, Z_DEFAULT_STRATEGY},
      {0, 15, Z_DEFAULT_STRATEGY},  // stored blocks only
      {6, 15, Z_FIXED},             // fixed Huffman codes
      {6, 15, Z_HUFFMAN_ONLY},      {6, 12, Z_RLE},
  };
  const std::vector<std::string> contents = {drawing, "", "Q", drawing.substr(0, 77), "0 g\n"};
  for (auto s : settings) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "level " << s.level << " window " << s.window_bits
                                      << " strategy " << s.strategy << " piece " << piece);
      std::vector<std::string> streams;
      std::string expected = "q\n0 1 -1 0 595 -0 cm\n";
      for (size_t i = 0; i < contents.size(); ++i) {
        streams.push_back(compress(contents[i], s.level, s.window_bits, s.strategy));
        expected += (i > 0 ? "\n" : "") + contents[i];
      }
      EXPECT_EQ(inflate_all(splice(streams, piece)), expected + "\nQ\n");
      // One stream alone, and a stream with no bytes at all.
      EXPECT_EQ(inflate_all(splice({streams[0]}, piece)), "q\n0 1 -1 0 595 -0 cm\n" + drawing + "\nQ\n");
      EXPECT_EQ(inflate_all(splice({""}, piece)), "q\n0 1 -1 0 595 -0 cm\n\nQ\n");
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
    EXPECT_EQ(inflate_all(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize())),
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
