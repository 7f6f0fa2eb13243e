// Opening the input document.
#pragma once

#include <memory>
#include <string>

#include <qpdf/QPDF.hh>

namespace uprightify {

// The input document, with the bytes QPDF reads it from where they are
// held in memory (a pipe, a recovered file): they live as long as it.
class Document {
 public:
  Document(std::unique_ptr<std::string> bytes, std::unique_ptr<QPDF> pdf, bool recovered)
      : bytes_(std::move(bytes)), pdf_(std::move(pdf)), recovered_(recovered) {}

  QPDF& pdf() const { return *pdf_; }
  // Whether the tool found the catalog itself, QPDF having given up.
  bool recovered() const { return recovered_; }

 private:
  std::unique_ptr<std::string> bytes_;  // declared first: outlives pdf_
  std::unique_ptr<QPDF> pdf_;
  bool recovered_;
};

// Reads the document at `path`. A regular file is read from the open file
// as QPDF needs it; anything else (a pipe, a device) is first read whole
// into memory. Damaged files are rebuilt by QPDF, which notes that on
// standard error; where it finds no trailer or catalog, the catalog is
// looked for among the objects. A file that cannot be opened fails as
// Pdf.PDFError("<path>: <reason>"). An encrypted file fails as
// Failure("File is encrypted.") whatever keeps QPDF from reading it: a
// password, a handler it does not know, an /Encrypt that is no dictionary.
Document read_pdf(const std::string& path);

// Refuses a document whose trailer says it is encrypted, even when QPDF
// could open it with the empty password.
void refuse_encrypted(QPDF& pdf);

}  // namespace uprightify
