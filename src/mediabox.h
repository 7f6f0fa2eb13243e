// Reading page boxes out of PDF objects, and telling landscape from portrait.
#pragma once

#include <qpdf/QPDFObjectHandle.hh>

namespace uprightify {

// The four numbers of a box array in array order, not normalised: x0 may
// be greater than x1.
struct Box {
  double x0, y0, x1, y1;
  bool operator==(const Box& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
  bool finite() const;
};

// An integer or real object as a double, held directly or by reference.
// Anything else, a dangling reference included, fails with "Not a number.".
double pdfobj_num_to_float(QPDFObjectHandle object);

// A box array of exactly four numbers. Every element is checked before
// the length is, so a non-number wins over a wrong count.
Box mediabox_to_tuple(QPDFObjectHandle object);

// A page is turned when it is strictly wider than tall, both as its numbers
// are written and as it is shown, and its size is a finite number.
bool is_landscape(const Box& box);

}  // namespace uprightify
