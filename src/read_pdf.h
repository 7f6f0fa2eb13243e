// Opening the input document.
#pragma once

#include <memory>
#include <string>

#include <qpdf/QPDF.hh>

namespace uprightify {

// Reads the document at `path`. A regular file is read from the open file
// as QPDF needs it; anything else (a pipe, a device) is first read whole
// into `memory`, which must outlive the document. Damaged files are
// rebuilt by QPDF, which notes that on standard error; where it finds no
// trailer or catalog, the catalog is looked for among the objects. A file
// that cannot be opened fails as Pdf.PDFError("<path>: <reason>"). An
// encrypted file fails as Failure("File is encrypted.") whatever keeps
// QPDF from reading it: a password, a handler it does not know, an
// /Encrypt that is no dictionary.
std::unique_ptr<QPDF> read_pdf(const std::string& path, std::string& memory);

// Refuses a document whose trailer says it is encrypted, even when QPDF
// could open it with the empty password.
void refuse_encrypted(QPDF& pdf);

}  // namespace uprightify
