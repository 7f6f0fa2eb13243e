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

// What the analysis finds of a stream, fed in pieces of any size, is what
// zlib finds inflating it block by block: where the final block begins and
// the deflate data ends, and the data itself. Streams of one block and of
// many, flushed mid-way, with stored, fixed and dynamic blocks.
TEST(DeflateAnalyzer, FindsWhatZlibFinds) {
  std::string drawing;
  for (int i = 0; i < 60000; ++i) drawing += std::to_string(i * 7919 % 842) + " 0 m 9 9 l S\n";
  auto flushed = [](const std::string& data, int flush) {
    z_stream zs{};
    deflateInit(&zs, 6);
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    for (size_t half : {data.size() / 2, data.size() - data.size() / 2}) {
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data())) +
                   (half == data.size() / 2 ? 0 : data.size() / 2);
      zs.avail_in = static_cast<uInt>(half);
      deflate(&zs, zs.total_in == 0 ? flush : Z_FINISH);
    }
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
  };
  const std::string streams[] = {
      compress(drawing, 6, 15, Z_DEFAULT_STRATEGY),                 // many blocks, 1.1 MB of data
      compress(drawing.substr(0, 300), 9, 15, Z_DEFAULT_STRATEGY),  // one block
      compress(drawing, 0, 15, Z_DEFAULT_STRATEGY),                 // stored blocks only
      compress(drawing.substr(0, 5000), 6, 9, Z_FIXED),
      compress(drawing, 1, 15, Z_HUFFMAN_ONLY),
      compress("", 6, 15, Z_DEFAULT_STRATEGY),  // an empty final block
      flushed(drawing, Z_SYNC_FLUSH),           // an empty stored block mid-way
      flushed(drawing, Z_FULL_FLUSH),
      flushed(drawing.substr(0, 1000), Z_PARTIAL_FLUSH),  // an empty fixed block
      flushed(drawing.substr(0, 1000), Z_BLOCK),
  };
  for (const auto& stream : streams) {
    const auto zlib = splice_support::zlib_reading(stream);
    ASSERT_TRUE(zlib.has_value());
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
      SCOPED_TRACE(testing::Message()
                   << "stream of " << stream.size() << " bytes, pieces of " << piece);
      Pl_Buffer inflated("inflated");
      DeflateAnalyzer analyzer(&inflated);
      feed(analyzer, stream, piece);
      const auto layout = analyzer.layout();
      ASSERT_TRUE(layout.has_value());
      EXPECT_EQ(layout->final_header_byte, zlib->layout.final_header_byte);
      EXPECT_EQ(layout->final_header_bit, zlib->layout.final_header_bit);
      EXPECT_EQ(layout->end, zlib->layout.end);
      EXPECT_EQ(layout->unused_bits, zlib->layout.unused_bits);
      EXPECT_EQ(layout->adler, zlib->layout.adler);
      EXPECT_EQ(layout->length, zlib->layout.length);
      auto data = inflated.getBufferSharedPointer();
      EXPECT_TRUE(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()) ==
                  zlib->data);
    }
  }
}

// ISA-L takes Huffman codes that zlib refuses; a block the analysis takes
// is copied into a stream that readers inflate with zlib, so it takes none
// of them. Each stream is one dynamic block, its code lengths written one
// by one with a code length code of 4 bits (hence the run of zeros).
TEST(DeflateAnalyzer, TakesNoCodeZlibRefuses) {
  struct Case {
    const char* hex;
    bool takes;
    const char* what;
  } cases[] = {
      {"789c05e00190244992244902000000000000000000000000000000000000000000000000"
       "000000000000000012000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000106a00c600"
       "84",
       true, "a dynamic block of 'AB' whose codes are complete"},
      {"789c05e00190244992244902000000000000000000000000000000000000000000000000"
       "000000000000000032000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000304a0100c6"
       "0084",
       false, "its literal/length code incomplete ('B' and end of block of 3 bits)"},
      {"789c05e00190244992244902000000000000000000000000000000000000000000000000"
       "000000000000000012000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000106900c600"
       "84",
       false, "its one distance code 2 bits long, not 1"},
      {"789c05e00190244992244900000000000000000000000000000000000000000000000000"
       "000000000000000012000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000106a00c600"
       "84",
       false, "its code length code incomplete (15 codes of 4 bits)"},
      {"789c05e00190244992244902000000000000000000000000000000000000000000000000"
       "000000000000000012000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000106800c600"
       "84",
       true, "no distance codes at all"},
      {"789c05e00190244992244902000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000002002000000"
       "01",
       true, "end of block the only literal/length code, of 1 bit"},
      {"789c05e00190244992244902000000000000000000000000000000000000000000000000"
       "000000000000000012020000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000001012004200"
       "42",
       false, "a third code of 1 bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stream;
    for (const char* p = c.hex; *p; p += 2)
      stream += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    EXPECT_EQ(splice_support::zlib_reading(stream).has_value(), c.takes);
    for (size_t piece : {size_t{1}, stream.size()}) {
      Pl_Discard inflated;
      DeflateAnalyzer analyzer(&inflated);
      feed(analyzer, stream, piece);
      EXPECT_EQ(analyzer.layout().has_value(), c.takes);
    }
  }
}

// A stream of many tiny blocks costs ISA-L a set-up each, more than zlib
// takes: past a thousand or so, ISA-L gives up, and zlib analyzes the
// stream, which is spliced all the same. Up to that many, ISA-L does.
TEST(DeflateAnalyzer, LeavesStreamsOfTinyBlocksToZlib) {
  for (int blocks : {1000, 5000}) {
    Pl_Buffer buffer("tiny blocks");
    buffer.writeString(std::string(zlib_header()));
    DeflateWriter writer(&buffer);
    for (int i = 0; i < blocks; ++i) writer.fixed(i % 2 ? "" : "q", false);
    writer.fixed("", true);
    std::string all(blocks / 2, 'q');
    buffer.writeString(adler_trailer(adler_of(all)));
    buffer.finish();
    auto data = buffer.getBufferSharedPointer();
    const std::string stream(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
    const auto zlib = splice_support::zlib_reading(stream);
    ASSERT_TRUE(zlib.has_value());
    Pl_Discard inflated;
    DeflateAnalyzer analyzer(&inflated);
    feed(analyzer, stream, 4096);
    EXPECT_EQ(analyzer.layout().has_value(), blocks == 1000) << blocks << " blocks";
    EXPECT_EQ(analyzer.too_costly(), blocks == 5000) << blocks << " blocks";
    const FlateScan scan = scan_flate({stream});
    ASSERT_TRUE(scan.spliceable) << blocks << " blocks";
    EXPECT_EQ(scan.layouts[0].final_header_byte, zlib->layout.final_header_byte);
    EXPECT_EQ(scan.layouts[0].final_header_bit, zlib->layout.final_header_bit);
    EXPECT_EQ(scan.layouts[0].end, zlib->layout.end);
    EXPECT_EQ(scan.length, all.size());
    EXPECT_EQ(inflate_all(splice({stream}, 7)), kPrefix + all + kSuffix);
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

// The analysis inflates a stream to what zlib inflates it to, wherever a
// block ends: here a block whose last literal and end of block ISA-L
// decodes together just after a full output piece of the analyzer, and a
// block after it that reaches 32 KiB back. Its trailer is that of the
// stream's data, or that of what ISA-L made of it: the analysis takes no
// stream that zlib refuses.
TEST(DeflateAnalyzer, KeepsTheWindowOfABlockThatFillsAPiece) {
  for (int extra : {1, 2}) {
    Pl_Buffer buffer("stream");
    buffer.writeString(std::string(zlib_header()));
    DeflateWriter writer(&buffer);
    // Huffman codes go out most significant bit first.
    const auto code = [&](uint32_t value, int length) {
      for (int i = length - 1; i >= 0; --i) writer.bits(value >> i, 1);
    };
    // A dynamic block coding 'a', 'b', 'c' and end of block in 2 bits
    // each, its code lengths coded with 18 in 1 bit, 0 and 2 in 2.
    writer.bits(0, 1);
    writer.bits(2, 2);
    writer.bits(0, 5);   // 257 literal/length codes
    writer.bits(0, 5);   // 1 distance code
    writer.bits(12, 4);  // 16 code length code lengths
    const int lengths[16] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (int length : lengths) writer.bits(length, 3);  // 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2
    code(0, 1), writer.bits(97 - 11, 7);                // 0..96 unused
    for (int i = 0; i < 3; ++i) code(3, 2);             // 'a' 'b' 'c'
    code(0, 1), writer.bits(138 - 11, 7);               // 100..237 unused
    code(0, 1), writer.bits(18 - 11, 7);                // 238..255 unused
    code(3, 2);                                         // end of block
    code(2, 2);                                         // no distance code
    std::string data;
    uint32_t x = 1;
    for (size_t i = 0; i < (size_t{1} << 18) + extra; ++i) {
      x = x * 1103515245 + 12345;
      data += static_cast<char>('a' + (x >> 16) % 3);
      code(data.back() - 'a', 2);
    }
    code(3, 2);
    // A block of fixed codes: three matches of 258 bytes, 32768 back.
    writer.bits(1, 1);
    writer.bits(1, 2);
    for (int i = 0; i < 3; ++i) {
      code(0xc5, 8);                                // length 258
      code(29, 5), writer.bits(32768 - 24577, 13);  // distance 32768
      for (int j = 0; j < 258; ++j) data += data[data.size() - 32768];
    }
    code(0, 7);
    while (!writer.aligned()) writer.bits(0, 1);
    buffer.finish();
    auto bytes = buffer.getBufferSharedPointer();
    const std::string body(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());

    Pl_Buffer inflated("inflated");
    DeflateAnalyzer analyzer(&inflated);
    feed(analyzer, body + adler_trailer(adler_of(data)), body.size() + 4);
    auto out = inflated.getBufferSharedPointer();
    const std::string got(reinterpret_cast<const char*>(out->getBuffer()), out->getSize());
    EXPECT_TRUE(got == data) << extra << " literals past the piece";
    ASSERT_TRUE(splice_support::zlib_reading(body + adler_trailer(adler_of(data))).has_value());
    if (got == data) continue;
    const std::string misread = body + adler_trailer(adler_of(got));
    EXPECT_FALSE(splice_support::zlib_reading(misread).has_value());
    Pl_Discard discard;
    DeflateAnalyzer again(&discard);
    feed(again, misread, misread.size());
    EXPECT_FALSE(again.layout().has_value()) << "takes a stream zlib refuses";
  }
}

}  // namespace
}  // namespace uprightify
