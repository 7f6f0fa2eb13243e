// The road from a document read to its result in place: turn, write,
// and only then decide. The tool and its fuzzer take it alike.
#pragma once

#include <string>

#include "read_pdf.h"

namespace uprightify {

// Refuses an encrypted document, turns its landscape pages, writes the
// result to `output_path` (see write_pdf.h) and checks it (see
// success_gate.h): nothing takes the place of a file before every check
// has passed. Throws the run's failure.
void convert(const Document& document, const std::string& output_path);

}  // namespace uprightify
