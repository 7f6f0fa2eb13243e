/*
 * Joins views, owned strings and runs of spaces into one seekable input: appending records each
 * part's start, and reading or line-end searching finds the bytes under a position through
 * `bytes_at`.
 */
#include "spliced_source.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "file_source.h"

namespace uprightify {

namespace {

// Where the spaces are read from, a block at a time.
constexpr size_t kSpaceBlock = 4096;
const std::string kSpaces(kSpaceBlock, ' ');

}  // namespace

void SplicedSource::add(Part part, size_t length) {
  // An empty part would share its start with the next; skipping it keeps `starts_` strictly
  // increasing.
  if (length == 0) return;
  parts_.push_back(part);
  starts_.push_back(size_);
  size_ += length;
}

void SplicedSource::append_view(std::string_view bytes) { add({bytes, 0}, bytes.size()); }

void SplicedSource::append(std::string bytes) {
  // Growing a deque at its end leaves its elements in place, so views of earlier strings stay
  // valid.
  owned_.push_back(std::move(bytes));
  append_view(owned_.back());
}

void SplicedSource::append_spaces(size_t count) { add({{}, count}, count); }

std::string_view SplicedSource::bytes_at(size_t offset) const {
  if (offset >= size_) return {};
  // The last part that begins at or before `offset`.
  const size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                       starts_.begin()) -
                   1;
  const Part& part = parts_[i];
  // With parts of 10 and 5 bytes, offset 12 gives i = 1 and within = 2.
  const size_t within = offset - starts_[i];
  if (part.spaces) {
    // Of 5000 spaces, within = 0 yields 4096 and within = 4096 the other 904.
    return std::string_view(kSpaces).substr(0, std::min(kSpaceBlock, part.spaces - within));
  }
  return part.bytes.substr(within);
}

void SplicedSource::seek(qpdf_offset_t offset, int whence) {
  qpdf_offset_t to = offset;
  if (whence == SEEK_CUR) to += pos_;
  if (whence == SEEK_END) to += size();
  // A place past the end is accepted: `bytes_at` returns nothing there.
  if (to < 0) throw std::runtime_error(name_ + ": seek before the beginning");
  pos_ = to;
}

size_t SplicedSource::read(char* buffer, size_t length) {
  last_offset = pos_;
  return read_runs(pos_, buffer, length,
                   [this](qpdf_offset_t at) { return bytes_at(static_cast<size_t>(at)); });
}

qpdf_offset_t SplicedSource::findAndSkipNextEOL() {
  return skip_past_next_eol(
      pos_, [this](qpdf_offset_t at) { return bytes_at(static_cast<size_t>(at)); },
      [this] { return size(); });
}

}  // namespace uprightify
