// The road from a document read to its result in place: turn, write,
// and only then decide. The tool and its fuzzer take it alike.
#pragma once

#include "output.h"
#include "read_pdf.h"

namespace uprightify {

// Refuses an encrypted document, turns its landscape pages, writes the
// result to `output` (see write_pdf.h) and checks it (see
// success_gate.h): the output takes the place of a file (Output::commit)
// only where this returns, once every check has passed. Throws the run's
// failure, the failure to place the output among them, where today's
// order puts it: after those of the input.
void convert(const Document& document, const OutputFile& output);

}  // namespace uprightify
