// Joining zlib streams without recompressing them: the deflate blocks of
// each are copied as they are, only their end changed so that the next
// can follow, between stored blocks that hold the bytes the tool adds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>
#include <qpdf/Pipeline.hh>

struct inflate_state;

namespace uprightify {

// Where the deflate data of one zlib stream lies, and what it inflates to.
struct DeflateLayout {
  bool empty = false;            // no bytes at all: contributes nothing
  size_t final_header_byte = 0;  // the byte and bit of the final block's
  int final_header_bit = 0;      //   "last block" flag
  size_t end = 0;                // one past the last byte of deflate data
  int unused_bits = 0;           // high bits of that byte that are not data
  uint32_t adler = 1;            // of the inflated data
  uint64_t length = 0;           // of the inflated data
};

// Inflates a zlib stream, handing the inflated bytes to `inflated` and
// finding the layout. The stream is spliceable only if it has a plain
// header and ends with its checksum intact.
//
// ISA-L inflates, as the fastest inflater Debian has, but it tells nothing
// of where blocks begin. So each block is made to look final as its header
// is reached, by setting that first bit where ISA-L holds it; ISA-L then
// stops at the block's end, where its bit count gives the next header's
// place. The block whose own bit was set is the final one. ISA-L also
// takes Huffman codes that zlib refuses (incomplete ones), so each block's
// header is checked as zlib checks it: the blocks are copied into streams
// that readers inflate with zlib.
class DeflateAnalyzer : public Pipeline {
 public:
  explicit DeflateAnalyzer(Pipeline* inflated);
  ~DeflateAnalyzer() override;

  void write(unsigned char const* data, size_t len) override;
  void finish() override;

  std::optional<DeflateLayout> layout() const;
  // No layout because the stream's blocks are too many and too small for
  // ISA-L to be the faster: ZlibDeflateAnalyzer is.
  bool too_costly() const { return too_costly_; }

  struct Inflater;

 private:
  void take_header(const unsigned char*& data, size_t& len);
  void inflate(const unsigned char* data, size_t len);
  bool look_at_next_header();
  void block_ended();
  void take_checksum(const unsigned char* data, size_t len);
  uint64_t bits_read() const;
  void keep_header_bits(uint64_t bits, int count);
  void keep_header_bytes(const unsigned char* data, size_t len);

  Inflater* inflater_;
  inflate_state* state_;  // the inflater's
  bool failed_ = false, too_costly_ = false, final_seen_ = false, ended_ = false, at_header_ = true;
  size_t received_ = 0;
  uint64_t blocks_ = 0;
  unsigned char header_[2] = {};
  size_t header_have_ = 0;
  uint64_t stream_offset_ = 0;            // of the bytes ISA-L is given, in the stream
  const unsigned char* given_ = nullptr;  //   and where they start in memory
  uint32_t checksum_ = 0;
  int checksum_have_ = 0;
  // The bits of the current block from its header on, as far as a header
  // can reach: ISA-L takes codes that zlib refuses.
  std::string header_bits_;
  uint64_t header_pending_ = 0;
  int header_pending_count_ = 0;
  DeflateLayout layout_;
};

// The same, with zlib inflating block by block: for the streams of many
// tiny blocks that ISA-L takes longer over.
class ZlibDeflateAnalyzer : public Pipeline {
 public:
  explicit ZlibDeflateAnalyzer(Pipeline* inflated);
  ~ZlibDeflateAnalyzer() override;

  void write(unsigned char const* data, size_t len) override;
  void finish() override;

  std::optional<DeflateLayout> layout() const;
  bool too_costly() const { return false; }

 private:
  z_stream zs_{};
  bool started_ = false, ended_ = false, failed_ = false, final_seen_ = false;
  size_t received_ = 0;
  size_t header_byte_ = 2;
  int header_bit_ = 0;
  DeflateLayout layout_;
};

// Writes deflate blocks to a pipeline at any bit position, as a joined
// stream needs between the blocks it copies.
class DeflateWriter {
 public:
  explicit DeflateWriter(Pipeline* out) : out_(out) {}

  // A stored block holding `data` (at most 65535 bytes). Ends at a byte
  // boundary, where copied blocks can follow.
  void stored(std::string_view data, bool final);
  // A block of literals with the fixed Huffman codes: smaller than a
  // stored block when the stream is not at a byte boundary. The final
  // block is padded to a byte boundary.
  void fixed(std::string_view data, bool final);

  // Whole bytes, at a byte boundary.
  void bytes(const unsigned char* data, size_t len);
  // The low `count` bits of `value`, first bit first.
  void bits(uint32_t value, int count);
  bool aligned() const { return pending_bits_ == 0; }

 private:
  void align();

  Pipeline* out_;
  uint32_t pending_ = 0;
  int pending_bits_ = 0;
};

// Copies the deflate data of a zlib stream with a known layout into
// `writer`, as blocks that do not end the stream. Its last bits are
// handed over as bits, so that the next block follows them directly.
class DeflateBlockCopier : public Pipeline {
 public:
  DeflateBlockCopier(const DeflateLayout& layout, DeflateWriter& writer);

  void write(unsigned char const* data, size_t len) override;
  void finish() override;

 private:
  const DeflateLayout& layout_;
  DeflateWriter& writer_;
  size_t offset_ = 0;
  unsigned char last_ = 0;
};

// What a joined stream holds besides the streams it joins: the text before
// them, between each two, and after them.
struct Wrapping {
  std::string_view prefix, separator, suffix;
};

// Sends the compressed bytes of stream i, as analyzed into layouts[i], to
// the pipeline, and finishes it.
using PipeCompressed = std::function<void(size_t i, Pipeline* sink)>;

// Writes one zlib stream that inflates to the prefix, each stream's data
// with the separator between, and the suffix: the zlib header; a stored
// block with the prefix; each stream's own deflate blocks, with stored
// blocks of separators between; a final block of fixed codes with the
// suffix, right after the last stream's bits; the checksum of it all.
void write_joined(Pipeline* out, const Wrapping& wrapping,
                  const std::vector<DeflateLayout>& layouts, const PipeCompressed& pipe_compressed);

// The two bytes that open a zlib stream.
std::string_view zlib_header();

// The Adler-32 of `data` and its four-byte big-endian form.
uint32_t adler_of(std::string_view data);
std::string adler_trailer(uint32_t adler);

}  // namespace uprightify
