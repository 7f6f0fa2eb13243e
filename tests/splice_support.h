// Helpers for the splice tests and fuzzer: compressing and inflating with
// zlib, and joining streams with the tool's own scan and writer, as a
// turned page's content is joined; nothing here writes a file.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>
#include <qpdf/Pl_Buffer.hh>

#include "deflate_splice.h"
#include "pdf_numbers.h"
#include "turned_content.h"

namespace splice_support {

// What comes before the drawing of a 842 x 595 page.
inline const std::string kPrefix =
    uprightify::turn_prefix(uprightify::cm_operator(uprightify::quarter_turn_matrix(595)));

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

// What zlib, inflating block by block, finds of a stream: its layout and
// data, or nothing where it is not a whole stream that splicing can carry.
// The reference the analysis with ISA-L is held to.
struct ZlibReading {
  uprightify::DeflateLayout layout;
  std::string data;
};
inline std::optional<ZlibReading> zlib_reading(const std::string& stream) {
  Pl_Buffer inflated("inflated");
  uprightify::ZlibDeflateAnalyzer analyzer(&inflated);
  feed(analyzer, stream, std::max<size_t>(stream.size(), 1));
  const auto layout = analyzer.layout();
  if (!layout) return std::nullopt;
  auto data = inflated.getBufferSharedPointer();
  return ZlibReading{
      *layout, std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize())};
}

// The turned page's content as the tool joins it: the turn, the streams'
// data with separators between, the restore, as one zlib stream; "" if a
// stream cannot be spliced. The copied blocks are fed in pieces of `piece`
// bytes.
inline std::string splice(const std::vector<std::string>& streams, size_t piece) {
  using namespace uprightify;
  const FlateScan scan = scan_flate(streams);
  if (!scan.spliceable) return "";
  Pl_Buffer buffer("spliced");
  write_joined(&buffer, {kPrefix, kSeparator, kSuffix}, scan.layouts,
               [&](size_t i, Pipeline* sink) { feed(*sink, streams[i], piece); });
  buffer.finish();
  auto data = buffer.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

}  // namespace splice_support
