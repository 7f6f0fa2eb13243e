// Numbers in PDF objects: boxes and matrices read out of them (strictly
// where the tool refuses what it cannot read, leniently where viewers
// would read past a fault), and numbers written back.
#pragma once

#include <optional>
#include <string>

#include <qpdf/QPDFObjectHandle.hh>

#include "geometry.h"

namespace uprightify {

// An integer or real object as a double, held directly or by reference.
// Anything else, a dangling reference included, fails with "Not a number.".
double pdfobj_num_to_float(QPDFObjectHandle object);

// A box array of exactly four numbers. Every element is checked before
// the length is, so a non-number wins over a wrong count.
Box mediabox_to_tuple(QPDFObjectHandle object);

// A rectangle of four finite numbers (held directly or by reference), if
// it is one: a box whose turn would overflow is left as it is.
std::optional<Box> rectangle_of(QPDFObjectHandle object);

// Turns the rectangle `from` (a page box, an annotation's /Rect, a bead's
// /R) as for a page whose old top edge is y1, and puts it under `key` of
// `into`. A missing or malformed rectangle, or one whose turn would
// overflow, is left as it is. The one place where a rectangle turns.
void turn_rectangle(QPDFObjectHandle into, const std::string& key, QPDFObjectHandle from,
                    double y1);
// The rectangle under `key` of `dict`, turned in place.
inline void turn_rectangle(QPDFObjectHandle dict, const std::string& key, double y1) {
  turn_rectangle(dict, key, dict.getKey(key), y1);
}

// A /Matrix entry; a missing or malformed one reads as the identity, as
// viewers read it.
Matrix matrix_of(QPDFObjectHandle object);

// A real in plain decimal form with at most `decimals` places (QPDF's six
// for 0). A whole number beyond the range of 64-bit integers keeps a
// decimal point: written as an integer, readers would find it overflows.
QPDFObjectHandle pdf_real(double value, int decimals = 0);

// A real precise enough for matrices that scale by small factors.
QPDFObjectHandle precise_real(double value);

// [x0 y0 x1 y1] as four reals.
QPDFObjectHandle box_array(const Box& box);

QPDFObjectHandle matrix_array(const Matrix& m);

// The matrix as a content-stream operator, "a b c d e f cm", each number
// in plain decimal form (never with an exponent, which PDF does not allow).
std::string cm_operator(const Matrix& m);

}  // namespace uprightify
