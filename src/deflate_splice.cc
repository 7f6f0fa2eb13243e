#include "deflate_splice.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include "deflate_header.h"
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

// ISA-L's state, and the last 32 KiB the stream inflated to, kept here:
// ISA-L keeps that window in its state between calls, but not at the end
// of a stream, which is where each block ends for it, nor reliably when a
// block ends just past the end of the room it was given.
struct DeflateAnalyzer::Inflater {
  static constexpr size_t kWindow = ISAL_DEF_HIST_SIZE;
  inflate_state state;
  unsigned char window[kWindow];
  uint64_t written = 0;  // in all, the window's last bytes

  void remember(const unsigned char* data, size_t len) {
    if (len > kWindow) {
      written += len - kWindow;
      data += len - kWindow;
      len = kWindow;
    }
    const size_t at = written % kWindow, first = std::min(len, kWindow - at);
    std::memcpy(window + at, data, first);
    std::memcpy(window, data + first, len - first);
    written += len;
  }

  // Gives ISA-L the window back, where it keeps it between calls: at the
  // start of its own buffer, all of it handed out. What a back-reference
  // may reach, ISA-L checks against all it has inflated, which this is
  // the end of.
  void restore_window() {
    const size_t have = static_cast<size_t>(std::min<uint64_t>(written, kWindow));
    const size_t from = static_cast<size_t>((written - have) % kWindow);
    const size_t first = std::min(have, kWindow - from);
    std::memcpy(state.tmp_out_buffer, window + from, first);
    std::memcpy(state.tmp_out_buffer + first, window, have - first);
    state.tmp_out_valid = state.tmp_out_processed = static_cast<int32_t>(have);
  }
};

namespace {

// An inflater is large (some 120 KiB): each thread keeps the ones it is
// done with for the next stream.
std::vector<std::unique_ptr<DeflateAnalyzer::Inflater>>& spare_inflaters() {
  thread_local std::vector<std::unique_ptr<DeflateAnalyzer::Inflater>> spare;
  return spare;
}

// ISA-L sets up each block anew, at one to two microseconds a block here
// (a block of fixed codes copies its tables, and the window is given back
// at each block's end), where it inflates a byte in 1.5 ns and zlib in
// 3.6: a stream of many tiny blocks, which no compressor writes of its own
// accord, costs it more than zlib. Past this many blocks, and more than one
// for every kBytesPerBlock bytes of data, the stream is analyzed with zlib.
constexpr uint64_t kBlocksFree = 1024;
constexpr uint64_t kBytesPerBlock = 512;

// A large buffer keeps down how often ISA-L or zlib copies out of its
// window; one per thread, as pages are analyzed on several.
constexpr size_t kInflatedPiece = 1 << 18;
// The layout of a stream with no bytes at all, which contributes nothing.
DeflateLayout no_bytes() {
  DeflateLayout empty;
  empty.empty = true;
  return empty;
}

unsigned char* inflated_piece() {
  thread_local const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kInflatedPiece]);
  return buffer.get();
}

}  // namespace

DeflateAnalyzer::DeflateAnalyzer(Pipeline* inflated) : Pipeline("deflate analyzer", inflated) {
  auto& spare = spare_inflaters();
  if (spare.empty()) spare.push_back(std::make_unique<Inflater>());
  inflater_ = spare.back().release();
  spare.pop_back();
  inflater_->written = 0;
  state_ = &inflater_->state;
  // Raw deflate: the zlib header and checksum are read here, and the
  // checksum taken with ISA-L's own Adler-32.
  isal_inflate_init(state_);
  state_->crc_flag = ISAL_DEFLATE;
}

DeflateAnalyzer::~DeflateAnalyzer() {
  std::unique_ptr<Inflater> inflater(inflater_);
  auto& spare = spare_inflaters();
  if (spare.size() < 2) {
    try {
      spare.push_back(std::move(inflater));
    } catch (...) {  // no room to keep it: it goes
    }
  }
}

void DeflateAnalyzer::write(unsigned char const* data, size_t len) {
  received_ += len;
  if (failed_) return;
  if (header_have_ < kZlibHeader) take_header(data, len);
  if (failed_ || len == 0) return;
  if (ended_) return take_checksum(data, len);  // anything after it is ignored
  // ISA-L counts its input in 32 bits.
  constexpr size_t most = size_t{1} << 30;
  for (; len > most && !failed_ && !ended_; data += most, len -= most) inflate(data, most);
  if (ended_) return take_checksum(data, len);
  if (!failed_) inflate(data, len);
}

// The header may arrive split; only what splicing can carry is taken.
void DeflateAnalyzer::take_header(const unsigned char*& data, size_t& len) {
  while (header_have_ < kZlibHeader && len > 0) {
    header_[header_have_++] = *data++;
    --len;
  }
  if (header_have_ == kZlibHeader && !plain_zlib_header(header_[0], header_[1])) failed_ = true;
}

void DeflateAnalyzer::inflate(const unsigned char* data, size_t len) {
  keep_header_bytes(data, len);
  given_ = data;
  stream_offset_ = received_ - len;
  state_->next_in = const_cast<unsigned char*>(data);
  state_->avail_in = static_cast<uint32_t>(len);
  unsigned char* out = inflated_piece();
  for (;;) {
    if (at_header_ && !look_at_next_header()) return;  // its first bit is yet to come
    state_->next_out = out;
    state_->avail_out = kInflatedPiece;
    const int ret = isal_inflate(state_);
    const size_t produced = kInflatedPiece - state_->avail_out;
    if (produced > 0) {
      layout_.length += produced;
      layout_.adler = isal_adler32(layout_.adler, out, produced);
      inflater_->remember(out, produced);
      getNext()->write(out, produced);
    }
    if (ret != ISAL_DECOMP_OK) {
      failed_ = true;
      return;
    }
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      block_ended();
      if (failed_) return;
      if (ended_) return take_checksum(state_->next_in, state_->avail_in);
    } else if (state_->avail_out > 0) {
      // Not for want of room: for want of input, unless ISA-L stopped
      // for a reason of its own.
      if (state_->avail_in > 0) failed_ = true;
      return;
    }
  }
}

// The stream's bits that ISA-L has read, up to where it stands.
uint64_t DeflateAnalyzer::bits_read() const {
  return (stream_offset_ + static_cast<uint64_t>(state_->next_in - given_)) * 8 -
         static_cast<uint64_t>(state_->read_in_length);
}

// At a block's header: notes whether the block is the final one, and if
// not, makes it look so, that ISA-L stops at its end.
bool DeflateAnalyzer::look_at_next_header() {
  if (state_->read_in_length == 0) {
    if (state_->avail_in == 0) return false;
    state_->read_in = *state_->next_in++;
    --state_->avail_in;
    state_->read_in_length = 8;
  }
  header_bits_.clear();
  header_pending_ = 0;
  header_pending_count_ = 0;
  keep_header_bits(state_->read_in, state_->read_in_length);
  keep_header_bytes(state_->next_in, state_->avail_in);
  if (state_->read_in & 1) {
    const uint64_t at = bits_read();
    final_seen_ = true;
    layout_.final_header_byte = at / 8;
    layout_.final_header_bit = static_cast<int>(at % 8);
  } else {
    state_->read_in |= 1;
  }
  at_header_ = false;
  return true;
}

void DeflateAnalyzer::block_ended() {
  if (state_->tmp_in_size != 0) {  // a header only partly read, which a block's end cannot leave
    failed_ = true;
    return;
  }
  keep_header_bits(0, (8 - header_pending_count_) % 8);  // the last byte, whole
  if (!zlib_takes_header(header_bits_)) {
    failed_ = true;
    return;
  }
  if (!final_seen_) {
    if (++blocks_ > kBlocksFree && blocks_ > layout_.length / kBytesPerBlock) {
      failed_ = too_costly_ = true;
      return;
    }
    inflater_->restore_window();
    state_->block_state = ISAL_BLOCK_NEW_HDR;
    state_->bfinal = 0;
    at_header_ = true;
    return;
  }
  const uint64_t at = bits_read();
  ended_ = true;
  layout_.end = static_cast<size_t>((at + 7) / 8);
  layout_.unused_bits = static_cast<int>((8 - at % 8) % 8);
  // The checksum follows at the next byte; ISA-L may hold its first bytes.
  uint64_t held = state_->read_in >> layout_.unused_bits;
  int bits = state_->read_in_length - layout_.unused_bits;
  for (; bits >= 8; bits -= 8, held >>= 8) {
    const auto byte = static_cast<unsigned char>(held);
    take_checksum(&byte, 1);
  }
}

void DeflateAnalyzer::keep_header_bits(uint64_t bits, int count) {
  for (; count > 0 && header_bits_.size() < kLongestBlockHeader; bits >>= 1, --count) {
    header_pending_ |= (bits & 1) << header_pending_count_;
    if (++header_pending_count_ == 8) {
      header_bits_.push_back(static_cast<char>(header_pending_));
      header_pending_ = 0;
      header_pending_count_ = 0;
    }
  }
}

void DeflateAnalyzer::keep_header_bytes(const unsigned char* data, size_t len) {
  len = std::min(len, kLongestBlockHeader - std::min(header_bits_.size(), kLongestBlockHeader));
  if (header_pending_count_ == 0) {
    header_bits_.append(reinterpret_cast<const char*>(data), len);
    return;
  }
  for (; len > 0; ++data, --len) {
    header_bits_.push_back(
        static_cast<char>(header_pending_ | uint64_t{*data} << header_pending_count_));
    header_pending_ = *data >> (8 - header_pending_count_);
  }
}

void DeflateAnalyzer::take_checksum(const unsigned char* data, size_t len) {
  for (; len > 0 && checksum_have_ < 4; ++data, --len, ++checksum_have_) {
    checksum_ = checksum_ << 8 | *data;
  }
}

void DeflateAnalyzer::finish() {
  if (Pipeline* next = getNext(true)) next->finish();
}

std::optional<DeflateLayout> DeflateAnalyzer::layout() const {
  if (received_ == 0) return no_bytes();
  if (failed_ || !ended_ || checksum_have_ < 4 || checksum_ != layout_.adler ||
      layout_.end <= kZlibHeader) {
    return std::nullopt;
  }
  return layout_;
}

ZlibDeflateAnalyzer::ZlibDeflateAnalyzer(Pipeline* inflated)
    : Pipeline("zlib deflate analyzer", inflated) {
  // zlib fails to start only for want of memory.
  if (inflateInit(&zs_) != Z_OK) out_of_memory();
}

ZlibDeflateAnalyzer::~ZlibDeflateAnalyzer() { inflateEnd(&zs_); }

void ZlibDeflateAnalyzer::write(unsigned char const* data, size_t len) {
  if (len == 0) return;
  if (!started_) {
    started_ = true;
    // The header may arrive split; zlib checks it too, this only refuses
    // what splicing cannot carry.
    if (len >= 2 && !plain_zlib_header(data[0], data[1])) failed_ = true;
  }
  received_ += len;
  if (ended_ || failed_) return;  // anything after the checksum is ignored

  constexpr size_t size = kInflatedPiece;
  unsigned char* out = inflated_piece();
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

void ZlibDeflateAnalyzer::finish() {
  if (Pipeline* next = getNext(true)) next->finish();
}

std::optional<DeflateLayout> ZlibDeflateAnalyzer::layout() const {
  if (received_ == 0) return no_bytes();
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
  if (len > 0) out_->write(data, len);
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
  // Only the bytes of deflate data, [kZlibHeader, end), with the final
  // block's flag cleared; the last one is held back for finish().
  const size_t first = offset_;
  offset_ += len;
  const size_t from = std::max(first, kZlibHeader), to = std::min(offset_, layout_.end);
  if (from >= to) return;
  const unsigned char* bytes = data + (from - first);
  size_t count = to - from;
  const size_t flag = layout_.final_header_byte;
  const auto cleared = [&](size_t at) {
    const unsigned char byte = bytes[at - from];
    return at == flag ? static_cast<unsigned char>(byte & ~(1u << layout_.final_header_bit)) : byte;
  };
  if (to == layout_.end) {
    last_ = cleared(to - 1);
    --count;
  }
  if (flag >= from && flag < from + count) {
    const size_t before = flag - from;
    const unsigned char byte = cleared(flag);
    writer_.bytes(bytes, before);
    writer_.bytes(&byte, 1);
    writer_.bytes(bytes + before + 1, count - before - 1);
  } else {
    writer_.bytes(bytes, count);
  }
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
