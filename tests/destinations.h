// Finding every explicit destination of a document, and checking that a
// conversion turned those into turned pages and left the others alone.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <qpdf/QPDF.hh>

namespace destinations {

// Each destination with the way it was reached, e.g. "outline 0.1 /A /D",
// "page 2 annot 0 /A /Next 1 /D", "names (chapter) /D", "/OpenAction". A
// destination reached by several ways is listed under each.
std::map<std::string, QPDFObjectHandle> all(QPDF& pdf);

// A destination as text, its page written as "P<number>", from 1:
// "[P1 /XYZ 95 100 0]".
std::string text(QPDF& pdf, QPDFObjectHandle dest);

// Checks every destination of `output` against `input`: one into a page
// that was turned maps back, (x', y') -> (y', y1 - x'), onto the input's
// (or, malformed, is the input's as it was); any other is as it was.
// Returns the number of destinations into turned pages.
int expect_turned(const std::string& input, const std::string& output);

}  // namespace destinations
