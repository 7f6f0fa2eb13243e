// Opening the input document.
#pragma once

#include <string>

#include <qpdf/QPDF.hh>

namespace uprightify {

// Reads `path` into `pdf`. A regular file is read from the open file as
// QPDF needs it; anything else (a pipe, a device) is first read whole into
// `memory`, which must outlive `pdf`. Damaged files are rebuilt by QPDF,
// which notes that on standard error. A file that cannot be opened fails
// as Pdf.PDFError("<path>: <reason>").
void read_pdf(QPDF& pdf, const std::string& path, std::string& memory);

// Refuses a document whose trailer says it is encrypted, even when QPDF
// could open it with the empty password.
void refuse_encrypted(QPDF& pdf);

}  // namespace uprightify
