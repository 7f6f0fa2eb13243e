// Writing the PDF to the output's descriptor, in one of three ways.
#pragma once

#include <vector>

#include <qpdf/QPDFObjectHandle.hh>

#include "incremental_update.h"
#include "output.h"
#include "read_pdf.h"

namespace uprightify {

// Writes the document to `output` with QPDF's default settings: a new
// file, whose identifier comes from the input (see file_identifier.h), so
// that the same input always gives the same bytes; with `linearize`,
// linearized for fast web view (the first page's objects and the hint
// tables first).
void write_pdf(const Document& document, const OutputFile& output, bool linearize = false);

// Writes the input's own bytes to `output`, as they are.
void copy_input(const Document& document, const OutputFile& output);

// Writes the input's own bytes to `output`, `file`, followed by one
// incremental update that holds `changed` objects (see
// incremental_update.h).
void write_update(const Document& document, const UpdatedFile& file,
                  const std::vector<QPDFObjectHandle>& changed, const OutputFile& output);

}  // namespace uprightify
