#include "trailer_chain.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qpdf/QPDFExc.hh>

#include "file_source.h"

namespace uprightify {

namespace {

// Earlier revisions read again at most; past them the file is looked
// through instead. Each reading goes through the chain below it, so this
// bounds the cost at a few times QPDF's own reading of the chain, and
// covers what most files hold: fast web view's second section, a hybrid
// file's stream, an update or two.
constexpr int kMostRevisionsReadAgain = 3;

// The file's bytes, then a new end whose `startxref` names one of its
// cross-reference sections: QPDF, which finds the last `startxref` in the
// last KiB, reads that section as the newest. The file is read where it
// stands, through the source QPDF read it from, whose own place is kept.
class RevisionSource : public InputSource {
 public:
  RevisionSource(std::shared_ptr<InputSource> file, qpdf_offset_t file_size, qpdf_offset_t xref)
      : file_(std::move(file)),
        file_size_(file_size),
        end_("\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n") {}

  qpdf_offset_t findAndSkipNextEOL() override {
    return skip_past_next_eol(
        pos_, [this](qpdf_offset_t at) { return bytes_at(at); }, [this] { return size(); });
  }
  std::string const& getName() const override { return file_->getName(); }
  qpdf_offset_t tell() override { return pos_; }
  void seek(qpdf_offset_t offset, int whence) override {
    qpdf_offset_t to = offset;
    if (whence == SEEK_CUR) to += pos_;
    if (whence == SEEK_END) to += size();
    if (to < 0) throw std::runtime_error(getName() + ": seek before the beginning");
    pos_ = to;
  }
  void rewind() override { pos_ = 0; }
  size_t read(char* buffer, size_t length) override {
    last_offset = pos_;
    return read_runs(pos_, buffer, length, [this](qpdf_offset_t at) { return bytes_at(at); });
  }
  void unreadCh(char) override {
    if (pos_ > 0) --pos_;
  }

 private:
  qpdf_offset_t size() const { return file_size_ + static_cast<qpdf_offset_t>(end_.size()); }

  // The bytes from `at` to the end of a run: of the file, read a block at
  // a time, or of the new end.
  std::string_view bytes_at(qpdf_offset_t at) {
    if (at >= file_size_) {
      const auto within = static_cast<size_t>(at - file_size_);
      return within < end_.size() ? std::string_view(end_).substr(within) : std::string_view();
    }
    if (!(at >= block_at_ && at < block_at_ + static_cast<qpdf_offset_t>(block_size_))) {
      const qpdf_offset_t kept = file_->tell();
      file_->seek(at, SEEK_SET);
      const size_t want = static_cast<size_t>(
          std::min<qpdf_offset_t>(file_size_ - at, static_cast<qpdf_offset_t>(sizeof block_)));
      block_size_ = file_->read(block_, want);
      file_->seek(kept, SEEK_SET);
      block_at_ = at;
      if (block_size_ == 0) return {};
    }
    return std::string_view(block_ + (at - block_at_), block_size_ - (at - block_at_));
  }

  std::shared_ptr<InputSource> file_;
  qpdf_offset_t file_size_;
  std::string end_;
  qpdf_offset_t pos_ = 0;
  char block_[8192];
  qpdf_offset_t block_at_ = 0;
  size_t block_size_ = 0;
};

// The sections a trailer, read by QPDF, leads to: a hybrid file's
// cross-reference stream and the one before. QPDF ends the chain at a
// /Prev of 0, as at none.
void note_sections_after(QPDFObjectHandle trailer, std::deque<qpdf_offset_t>& to_read) {
  for (const char* key : {"/XRefStm", "/Prev"}) {
    auto offset = trailer.getKey(key);
    if (offset.isInteger() && offset.getIntValue() > 0) to_read.push_back(offset.getIntValue());
  }
}

// Whether `trailer` says /Encrypt. A revision read alone may not reach
// the object a reference names (a hybrid file's stream lists a few
// objects only), so a reference is taken for one whatever it leads to.
bool names_encryption(QPDFObjectHandle trailer) {
  auto encrypt = trailer.getKey("/Encrypt");
  return encrypt.isIndirect() || !encrypt.isNull();
}

}  // namespace

Revisions read_earlier_revisions(QPDF& pdf, const std::shared_ptr<InputSource>& input) {
  std::deque<qpdf_offset_t> to_read;
  note_sections_after(pdf.getTrailer(), to_read);
  if (to_read.empty()) return Revisions::kClear;  // one revision: QPDF heeds its trailer
  input->seek(0, SEEK_END);
  const qpdf_offset_t size = input->tell();
  std::set<qpdf_offset_t> read;
  int revisions = 0;
  while (!to_read.empty()) {
    const qpdf_offset_t xref = to_read.front();
    to_read.pop_front();
    if (!read.insert(xref).second) continue;  // QPDF fails a chain that loops
    if (++revisions > kMostRevisionsReadAgain) return Revisions::kUnknown;
    QPDF revision;
    revision.setSuppressWarnings(true);
    revision.setAttemptRecovery(false);
    try {
      revision.processInputSource(std::make_shared<RevisionSource>(input, size, xref));
    } catch (const QPDFExc& error) {
      // A password it lacks, or an /Encrypt it cannot use.
      if (error.getErrorCode() == qpdf_e_password) return Revisions::kEncrypted;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception&) {
    }
    // QPDF keeps the first trailer it reads, the section's own, before it
    // follows the chain below, and only then looks for the catalog, which
    // the trailer of an update or a hybrid file's stream need not name:
    // a revision that fails after that has its trailer all the same.
    auto trailer = revision.getTrailer();
    if (!trailer.isInitialized() || !trailer.isDictionary()) return Revisions::kUnknown;
    if (names_encryption(trailer)) return Revisions::kEncrypted;
    note_sections_after(trailer, to_read);
  }
  return Revisions::kClear;
}

}  // namespace uprightify
