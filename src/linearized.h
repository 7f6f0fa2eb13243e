// Fast web view: a linearized input gives a linearized output.
#pragma once

#include "read_pdf.h"

namespace uprightify {

// Whether the output is to be linearized, as the input is: its first
// object a linearization dictionary, as QPDF finds it. Also where that
// linearization no longer holds (an update appended since, hints that are
// wrong): the file was made for fast web view, and a new file can have
// it again. Not without a page, which QPDF cannot linearize: there is
// no first page to show early.
bool keep_fast_web_view(const Document& document);

}  // namespace uprightify
