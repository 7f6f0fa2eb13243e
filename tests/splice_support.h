// Joins zlib streams the way a turned page's content is joined, for the
// splice tests and fuzzer; nothing here writes a file.
#pragma once

#include <string>
#include <vector>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Discard.hh>

#include "deflate_splice.h"

namespace splice_support {

inline const std::string kPrefix = "q\n0 1 -1 0 595 -0 cm\n";
inline const std::string kSuffix = "\nQ\n";

inline std::string compress(const std::string& data, int level, int window_bits, int strategy) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy);
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The inflated data, or "<error>" if the stream is not whole and valid.
inline std::string inflate_all(const std::string& data) {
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
  const bool whole = ret == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<error>";
}

// Feeds `bytes` to a pipeline in pieces of `piece` bytes.
inline void feed(Pipeline& pipeline, const std::string& bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    pipeline.write(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                   std::min(piece, bytes.size() - at));
  }
  pipeline.finish();
}

// kPrefix, the streams with newlines between, kSuffix, as one zlib
// stream; "" if a stream cannot be spliced.
inline std::string splice(const std::vector<std::string>& streams, size_t piece) {
  using namespace uprightify;
  Pl_Buffer buffer("spliced");
  buffer.writeString(std::string(zlib_header()));
  DeflateWriter writer(&buffer);
  writer.stored(kPrefix, false);
  uLong adler = adler_of(kPrefix);
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i > 0) {
      writer.stored("\n", false);
      adler = adler32_combine(adler, adler_of("\n"), 1);
    }
    Pl_Discard inflated;
    DeflateAnalyzer analyzer(&inflated);
    feed(analyzer, streams[i], piece);
    auto layout = analyzer.layout();
    if (!layout) return "";
    adler = adler32_combine(adler, layout->adler, static_cast<z_off_t>(layout->length));
    if (layout->empty) continue;
    DeflateBlockCopier copier(*layout, writer);
    feed(copier, streams[i], piece);
  }
  adler = adler32_combine(adler, adler_of(kSuffix), static_cast<z_off_t>(kSuffix.size()));
  writer.fixed(kSuffix, true);
  buffer.writeString(adler_trailer(static_cast<uint32_t>(adler)));
  buffer.finish();
  auto data = buffer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

}  // namespace splice_support
