#include "file_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"

namespace uprightify {

namespace {

// Big enough that a page's objects usually share one block; reads at
// least this long skip the block and go straight to the caller.
constexpr size_t kBlockSize = 64 << 10;

}  // namespace

// The block is left as it comes: filling it with zeros first would touch
// every page of it, where a small file's read touches only a few.
FileSource::FileSource(std::string name, int fd)
    : name_(std::move(name)), fd_(fd), block_(new char[kBlockSize]) {}

FileSource::~FileSource() { ::close(fd_); }

// Asked of the file's end, not of fstat(), which the part of a run that
// reads the document may not call: the C library makes it of a name.
qpdf_offset_t FileSource::size() const {
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) throw PdfError(system_text(name_, errno));
  return end;
}

size_t FileSource::read_at(char* into, size_t length, qpdf_offset_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, into + done, length - done, offset + static_cast<qpdf_offset_t>(done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PdfError(system_text(name_, errno));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::string_view FileSource::bytes_at(qpdf_offset_t offset) {
  if (offset < block_start_ || offset >= block_start_ + static_cast<qpdf_offset_t>(block_length_)) {
    // Aligned, so that moving back a little (as the parser does) stays
    // within the block more often than not.
    block_start_ = offset - offset % static_cast<qpdf_offset_t>(kBlockSize / 16);
    block_length_ = read_at(block_.get(), kBlockSize, block_start_);
    if (offset >= block_start_ + static_cast<qpdf_offset_t>(block_length_)) return {};
  }
  size_t skip = static_cast<size_t>(offset - block_start_);
  return std::string_view(block_.get() + skip, block_length_ - skip);
}

void FileSource::seek(qpdf_offset_t offset, int whence) {
  qpdf_offset_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos_ : size();
  if (offset < -base) throw PdfError(name_ + ": seek before the beginning of the file");
  pos_ = base + offset;
}

size_t FileSource::read(char* buffer, size_t length) {
  last_offset = pos_;
  size_t done = 0;
  if (length >= kBlockSize) {
    done = read_at(buffer, length, pos_);
  } else {
    while (done < length) {
      std::string_view bytes = bytes_at(pos_ + static_cast<qpdf_offset_t>(done));
      if (bytes.empty()) break;
      size_t n = std::min(bytes.size(), length - done);
      std::memcpy(buffer + done, bytes.data(), n);
      done += n;
    }
  }
  pos_ += static_cast<qpdf_offset_t>(done);
  if (done == 0 && length > 0) {
    // At the end, as QPDF's own sources leave it.
    pos_ = std::min(pos_, size());
    last_offset = pos_;
  }
  return done;
}

qpdf_offset_t FileSource::findAndSkipNextEOL() {
  return skip_past_next_eol(
      pos_, [this](qpdf_offset_t at) { return bytes_at(at); }, [this] { return size(); });
}

}  // namespace uprightify
