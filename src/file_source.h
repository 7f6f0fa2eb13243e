// The input file as QPDF reads it. QPDF's parser reads a few dozen bytes
// at a time and seeks between every read; through stdio each of those is
// a system call. This source keeps one block of the file in memory and
// answers from it, so that reading costs a pread per block.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <qpdf/InputSource.hh>

namespace uprightify {

// What InputSource::findAndSkipNextEOL does, for a source that hands out
// its bytes a run at a time: `bytes_at(offset)` gives those from `offset`
// to the end of a run, empty at or past the end, which `size()` gives (asked
// only there). Moves `pos` past the next end of line and the line ends that
// follow it; returns where that end of line stands, or where the bytes end.
template <typename BytesAt, typename Size>
qpdf_offset_t skip_past_next_eol(qpdf_offset_t& pos, BytesAt&& bytes_at, Size&& size) {
  for (;;) {
    std::string_view bytes = bytes_at(pos);
    if (bytes.empty()) {
      pos = std::min(pos, size());
      return pos;
    }
    const size_t eol = bytes.find_first_of("\r\n");
    if (eol == std::string_view::npos) {
      pos += static_cast<qpdf_offset_t>(bytes.size());
      continue;
    }
    const qpdf_offset_t result = pos + static_cast<qpdf_offset_t>(eol);
    pos = result + 1;
    for (;;) {
      std::string_view rest = bytes_at(pos);
      if (rest.empty() || (rest[0] != '\r' && rest[0] != '\n')) return result;
      ++pos;
    }
  }
}

// What InputSource::read does, for such a source: copies up to `length`
// bytes from `pos` into `buffer`, a run at a time, and moves `pos` past
// them; returns how many.
template <typename BytesAt>
size_t read_runs(qpdf_offset_t& pos, char* buffer, size_t length, BytesAt&& bytes_at) {
  size_t done = 0;
  while (done < length) {
    std::string_view bytes = bytes_at(pos);
    if (bytes.empty()) break;
    const size_t n = std::min(bytes.size(), length - done);
    std::memcpy(buffer + done, bytes.data(), n);
    done += n;
    pos += static_cast<qpdf_offset_t>(n);
  }
  return done;
}

class FileSource : public InputSource {
 public:
  // Reads the open regular file `fd`, which it closes when done; `name`
  // is what messages call it.
  FileSource(std::string name, int fd);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  qpdf_offset_t findAndSkipNextEOL() override;
  std::string const& getName() const override { return name_; }
  int fd() const { return fd_; }

  // The file's size, and up to `length` of its bytes from `offset` into
  // `into`, read past the block; fewer only at the end of the file.
  qpdf_offset_t size() const;
  size_t read_at(char* into, size_t length, qpdf_offset_t offset);
  qpdf_offset_t tell() override { return pos_; }
  void seek(qpdf_offset_t offset, int whence) override;
  void rewind() override { pos_ = 0; }
  size_t read(char* buffer, size_t length) override;
  void unreadCh(char) override {
    if (pos_ > 0) --pos_;
  }

 private:
  // The file's bytes from `offset` to the end of the block that holds
  // it; empty at or past the end of the file.
  std::string_view bytes_at(qpdf_offset_t offset);
  std::string name_;
  int fd_;
  qpdf_offset_t pos_ = 0;
  std::unique_ptr<char[]> block_;
  qpdf_offset_t block_start_ = 0;
  size_t block_length_ = 0;
};

}  // namespace uprightify
