// Opening the input document.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include "page_tree_census.h"

namespace uprightify {

class FileSource;

// The input document, and the bytes QPDF reads it from: the open file, or
// where that is no regular file (a pipe) or was read by the tool's own
// rules, the bytes held in memory. They live as long as the document.
class Document {
 public:
  // `warnings`: those QPDF gave while opening it, taken already. `bytes`
  // holds the input's `input_size` bytes where it is in memory.
  Document(std::shared_ptr<FileSource> file, std::unique_ptr<std::string> bytes,
           std::unique_ptr<QPDF> pdf, bool recovered, PageTreeCensus page_tree,
           std::vector<QPDFExc> warnings = {}, std::optional<uint64_t> input_size = {});

  QPDF& pdf() const { return *pdf_; }

  // Every warning QPDF has given on the document so far.
  const std::vector<QPDFExc>& warnings() const;

  // Whether the file was read as it stands, by its own cross-reference
  // sections, rather than by the tool's own rules. QPDF rebuilds nothing
  // later: every object was checked to stand where the sections say.
  bool read_as_is() const;
  bool recovered() const { return recovered_; }
  // The page tree as read, before anything listed its pages.
  const PageTreeCensus& page_tree() const { return page_tree_; }

  // The input's size, and up to `length` of its bytes from `offset`.
  uint64_t size() const;
  std::string read(uint64_t offset, size_t length) const;
  // Hands every byte of the input to `take`, in order, a block at a time.
  void read_through(const std::function<void(const char*, size_t)>& take) const;
  // Writes the input's bytes to `fd` as they are; returns an errno, or 0.
  int copy_to(int fd) const;

 private:
  std::shared_ptr<FileSource> file_;
  std::unique_ptr<std::string> bytes_;  // declared before pdf_: outlives it
  std::unique_ptr<QPDF> pdf_;
  bool recovered_;
  uint64_t input_size_;
  PageTreeCensus page_tree_;
  mutable std::vector<QPDFExc> warnings_;
};

// The input, open and not yet parsed: a regular file is read from the
// open file as QPDF needs it; anything else (a pipe, a device) is read
// whole into memory here. A file that cannot be opened or read fails as
// Pdf.PDFError("<path>: <reason>").
struct Input {
  std::string name;                    // what messages call it
  int fd = -1;                         // the open regular file, which the document takes
  std::unique_ptr<std::string> bytes;  // where it is no regular file
};
Input open_input(const std::string& path);

// Reads the document from `input`: as it stands, by its own
// cross-reference sections, where QPDF can without rebuilding them;
// otherwise by the tool's own rules (recovery.h), with a note on standard
// error. A recovered file's page tree counts the pages it holds, not those
// its damaged self claimed. An encrypted file fails as
// Failure("File is encrypted.") whatever keeps QPDF from reading it: a
// password, a handler it does not know, an /Encrypt that is no dictionary.
Document read_pdf(Input input);
// The same, of the file at `path`.
Document read_pdf(const std::string& path);

// Reads the document held in `bytes` the same way; `name` is what
// messages call it.
Document read_pdf(const std::string& name, std::string bytes);

// Refuses a document whose trailer says it is encrypted, even when QPDF
// could open it with the empty password.
void refuse_encrypted(QPDF& pdf);

// Whether one of QPDF's warnings stands for a zlib allocation that failed
// inside QPDF's own filters, which QPDF reports and reads past.
bool tells_of_lost_memory(const QPDFExc& warning);

}  // namespace uprightify
