// The one place that decides whether a run may succeed.
//
// The output is written first, to its temporary file; then everything
// that forbids success is checked here, and only then does the output
// replace anything (or, written directly, does the run exit 0). Memory
// that ran out where the tool allocates ends the run at once (see
// last_resort.h); what is left to look at is what QPDF and the writing of
// turned pages report only after the fact.
#pragma once

#include <exception>

#include "portrait.h"
#include "read_pdf.h"

namespace uprightify {

// Throws the failure that forbids success, if any, first to last: memory
// that QPDF ran out of and read past ("Out of memory", whatever came of
// it); a repaired file whose page tree lost a page (a kid missing, or no
// page), which would be lost without a word, and which is also why the
// failure on the way would be; `failure`, the first failure on the way, if
// there was one; a turned page whose drawing could not be written; a
// damaged file that holds no page. `conversion` is null where the run
// failed before it.
void check_success(const Document& document, const Conversion* conversion,
                   std::exception_ptr failure);

}  // namespace uprightify
