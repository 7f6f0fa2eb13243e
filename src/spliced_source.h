// The bytes QPDF reads a damaged file from: a header line, the file as it
// stands, as many spaces as asked for, then what the tool wrote after it.
// They are joined as they are read, never copied into one buffer: the
// file, and each object the tool writes out again, are held in memory
// once, and the spaces not at all.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/InputSource.hh>

namespace uprightify {

class SplicedSource : public InputSource {
 public:
  explicit SplicedSource(std::string name) : name_(std::move(name)) {}

  // Appends bytes held elsewhere, which must outlive the source.
  void append_view(std::string_view bytes);
  // Appends bytes the source keeps.
  void append(std::string bytes);
  void append_spaces(size_t count);
  // Keeps what views were taken of as long as the source.
  void hold(std::shared_ptr<const void> owner) { held_.push_back(std::move(owner)); }
  qpdf_offset_t size() const { return static_cast<qpdf_offset_t>(size_); }

  qpdf_offset_t findAndSkipNextEOL() override;
  std::string const& getName() const override { return name_; }
  qpdf_offset_t tell() override { return pos_; }
  void seek(qpdf_offset_t offset, int whence) override;
  void rewind() override { pos_ = 0; }
  size_t read(char* buffer, size_t length) override;
  void unreadCh(char) override {
    if (pos_ > 0) --pos_;
  }

 private:
  // Bytes, or a run of spaces where `bytes` is empty.
  struct Part {
    std::string_view bytes;
    size_t spaces = 0;
  };
  void add(Part part, size_t length);
  // The bytes from `offset` to the end of the part that holds it; empty
  // at or past the end. The spaces are served from a block of them.
  std::string_view bytes_at(size_t offset) const;

  std::string name_;
  std::vector<Part> parts_;
  std::vector<size_t> starts_;  // where each part begins
  std::deque<std::string> owned_;
  std::vector<std::shared_ptr<const void>> held_;
  size_t size_ = 0;
  qpdf_offset_t pos_ = 0;
};

}  // namespace uprightify
