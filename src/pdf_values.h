// Turning the tool's geometry into PDF objects and back.
#pragma once

#include <optional>

#include <qpdf/QPDFObjectHandle.hh>

#include "mediabox.h"
#include "quarter_turn.h"

namespace uprightify {

// A real in plain decimal form with at most `decimals` places (QPDF's six
// for 0). A whole number beyond the range of 64-bit integers keeps a
// decimal point: written as an integer, readers would find it overflows.
QPDFObjectHandle pdf_real(double value, int decimals = 0);

// A real precise enough for matrices that scale by small factors.
QPDFObjectHandle precise_real(double value);

// [x0 y0 x1 y1] as four reals.
QPDFObjectHandle box_array(const Box& box);

// A rectangle of four finite numbers (held directly or by reference), if
// it is one: a box whose turn would overflow is left as it is.
std::optional<Box> rectangle_of(QPDFObjectHandle object);

// A /Matrix entry; a missing or malformed one reads as the identity, as
// viewers read it.
Matrix matrix_of(QPDFObjectHandle object);
QPDFObjectHandle matrix_array(const Matrix& m);

}  // namespace uprightify
