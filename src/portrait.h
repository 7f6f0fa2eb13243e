// Standing the landscape pages of a document upright.
#pragma once

#include <qpdf/QPDF.hh>

namespace uprightify {

// Turns every landscape page of `pdf` in place, first page to last. A page
// keeps its own page object, so outlines, links and named destinations
// still lead to it; its content, boxes, annotations and patterns turn with
// it, and everything else stays. Other pages are not touched.
void portrait_pdf(QPDF& pdf);

}  // namespace uprightify
