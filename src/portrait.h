// Standing the landscape pages of a document upright.
#pragma once

#include <qpdf/QPDF.hh>

namespace uprightify {

// Turns every landscape page of `pdf` in place, first page to last. A page
// keeps its own page object, so outlines, links and named destinations
// still lead to it; its content, boxes, annotations and patterns turn with
// it, and so do the destinations and article beads that name spots on it.
// Everything else stays. Other pages are not touched.
void portrait_pdf(QPDF& pdf);

}  // namespace uprightify
