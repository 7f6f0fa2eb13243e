#include "deflate_splice.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "last_resort.h"

namespace uprightify {

namespace {

constexpr size_t kZlibHeader = 2;

bool plain_zlib_header(unsigned char cmf, unsigned char flg) {
  // Deflate with a window of at most 32 KiB, a valid check, and no preset
  // dictionary (which inflating the joined stream could not supply).
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20);
}

}  // namespace

DeflateAnalyzer::DeflateAnalyzer(Pipeline* inflated) : Pipeline("deflate analyzer", inflated) {
  // zlib fails to start only for want of memory.
  if (inflateInit(&zs_) != Z_OK) out_of_memory();
}

DeflateAnalyzer::~DeflateAnalyzer() { inflateEnd(&zs_); }

void DeflateAnalyzer::write(unsigned char const* data, size_t len) {
  if (len == 0) return;
  if (!started_) {
    started_ = true;
    // The header may arrive split; zlib checks it too, this only refuses
    // what splicing cannot carry.
    if (len >= 2 && !plain_zlib_header(data[0], data[1])) failed_ = true;
  }
  received_ += len;
  if (ended_ || failed_) return;  // anything after the checksum is ignored

  // A large buffer keeps down how often zlib copies its window; one per
  // thread, as pages are analyzed on several.
  constexpr size_t size = 1 << 18;
  thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[size]);
  unsigned char* out = buffer.get();
  zs_.next_in = const_cast<unsigned char*>(data);
  zs_.avail_in = static_cast<uInt>(len);
  while (zs_.avail_in > 0) {
    zs_.next_out = out;
    zs_.avail_out = static_cast<uInt>(size);
    int ret = inflate(&zs_, Z_BLOCK);
    size_t produced = size - zs_.avail_out;
    if (produced > 0) {
      layout_.length += produced;
      getNext()->write(out, produced);
    }
    if (ret == Z_STREAM_END) {
      ended_ = true;
      layout_.adler = static_cast<uint32_t>(zs_.adler);
      return;
    }
    if (ret == Z_MEM_ERROR) out_of_memory();  // no fault of the stream's
    if (ret != Z_OK) {
      if (ret != Z_BUF_ERROR) failed_ = true;
      return;
    }
    if (zs_.data_type & 128) {
      // At a block boundary: total_in bytes used, the last of them with
      // `unused` high bits still unread.
      const size_t used = zs_.total_in;
      const int unused = zs_.data_type & 7;
      if (zs_.data_type & 64) {
        // The final block has just ended.
        final_seen_ = true;
        layout_.final_header_byte = header_byte_;
        layout_.final_header_bit = header_bit_;
        layout_.end = used;
        layout_.unused_bits = unused;
      } else if (unused > 0) {
        header_byte_ = used - 1;
        header_bit_ = 8 - unused;
      } else {
        header_byte_ = used;
        header_bit_ = 0;
      }
    }
  }
}

void DeflateAnalyzer::finish() {
  if (Pipeline* next = getNext(true)) next->finish();
}

std::optional<DeflateLayout> DeflateAnalyzer::layout() const {
  if (received_ == 0) {
    DeflateLayout empty;
    empty.empty = true;
    return empty;
  }
  if (failed_ || !ended_ || !final_seen_ || layout_.end <= kZlibHeader) return std::nullopt;
  return layout_;
}

void DeflateWriter::bits(uint32_t value, int count) {
  pending_ |= (value & ((1u << count) - 1)) << pending_bits_;
  pending_bits_ += count;
  while (pending_bits_ >= 8) {
    unsigned char byte = static_cast<unsigned char>(pending_);
    out_->write(&byte, 1);
    pending_ >>= 8;
    pending_bits_ -= 8;
  }
}

void DeflateWriter::align() {
  if (pending_bits_ > 0) bits(0, 8 - pending_bits_);
}

void DeflateWriter::bytes(const unsigned char* data, size_t len) {
  if (!aligned()) throw std::logic_error("deflate bytes off a byte boundary");
  out_->write(data, len);
}

void DeflateWriter::stored(std::string_view data, bool final) {
  const auto len = static_cast<uint16_t>(data.size());
  bits(final ? 1 : 0, 1);
  bits(0, 2);  // stored
  align();
  bits(len, 16);
  bits(static_cast<uint16_t>(~len), 16);
  out_->write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

void DeflateWriter::fixed(std::string_view data, bool final) {
  // Huffman codes go out most significant bit first.
  auto code = [this](uint32_t value, int length) {
    uint32_t reversed = 0;
    for (int i = 0; i < length; ++i) reversed |= ((value >> i) & 1) << (length - 1 - i);
    bits(reversed, length);
  };
  bits(final ? 1 : 0, 1);
  bits(1, 2);  // fixed Huffman codes
  for (unsigned char c : data) {
    if (c < 144) {
      code(0x30 + c, 8);
    } else {
      code(0x190 + (c - 144), 9);
    }
  }
  code(0, 7);  // end of block
  if (final) align();
}

DeflateBlockCopier::DeflateBlockCopier(const DeflateLayout& layout, DeflateWriter& writer)
    : Pipeline("deflate block copier", nullptr), layout_(layout), writer_(writer) {}

void DeflateBlockCopier::write(unsigned char const* data, size_t len) {
  // Only the bytes of deflate data, [kZlibHeader, end); the last one is
  // held back for finish().
  const size_t first = offset_;
  offset_ += len;
  const size_t from = std::max(first, kZlibHeader), to = std::min(offset_, layout_.end);
  if (from >= to) return;
  std::string chunk(reinterpret_cast<const char*>(data) + (from - first), to - from);
  if (layout_.final_header_byte >= from && layout_.final_header_byte < to) {
    chunk[layout_.final_header_byte - from] &= static_cast<char>(~(1u << layout_.final_header_bit));
  }
  if (to == layout_.end) {
    last_ = static_cast<unsigned char>(chunk.back());
    chunk.pop_back();
  }
  writer_.bytes(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
}

void DeflateBlockCopier::finish() {
  // The bits of the last byte that are data; what follows takes the rest.
  writer_.bits(last_, 8 - layout_.unused_bits);
}

namespace {

uint32_t then_adler(uint32_t adler, uint32_t next, uint64_t length) {
  return static_cast<uint32_t>(adler32_combine(adler, next, static_cast<z_off_t>(length)));
}

uint32_t then_adler(uint32_t adler, std::string_view data) {
  return then_adler(adler, adler_of(data), data.size());
}

uint32_t joined_adler(const Wrapping& wrapping, const std::vector<DeflateLayout>& layouts) {
  uint32_t adler = adler_of(wrapping.prefix);
  for (size_t i = 0; i < layouts.size(); ++i) {
    if (i > 0) adler = then_adler(adler, wrapping.separator);
    adler = then_adler(adler, layouts[i].adler, layouts[i].length);
  }
  return then_adler(adler, wrapping.suffix);
}

}  // namespace

void write_joined(Pipeline* out, const Wrapping& wrapping,
                  const std::vector<DeflateLayout>& layouts,
                  const PipeCompressed& pipe_compressed) {
  out->writeString(std::string(zlib_header()));
  DeflateWriter writer(out);
  writer.stored(wrapping.prefix, false);
  for (size_t i = 0; i < layouts.size(); ++i) {
    if (i > 0) writer.stored(wrapping.separator, false);
    if (layouts[i].empty) continue;
    DeflateBlockCopier copier(layouts[i], writer);
    pipe_compressed(i, &copier);
  }
  writer.fixed(wrapping.suffix, true);
  out->writeString(adler_trailer(joined_adler(wrapping, layouts)));
}

std::string_view zlib_header() { return std::string_view("\x78\x9c", 2); }

uint32_t adler_of(std::string_view data) {
  return static_cast<uint32_t>(
      adler32(1, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string adler_trailer(uint32_t adler) {
  return {static_cast<char>(adler >> 24), static_cast<char>(adler >> 16),
          static_cast<char>(adler >> 8), static_cast<char>(adler)};
}

}  // namespace uprightify
