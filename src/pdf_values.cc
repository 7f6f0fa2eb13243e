/*
 * Converts boxes and matrices to PDF arrays and back, with pdf_real deciding how each number is
 * written.
 */
#include "pdf_values.h"

#include <cmath>

namespace uprightify {

QPDFObjectHandle pdf_real(double value, int decimals) {
  auto real = QPDFObjectHandle::newReal(value, decimals, /*trim_trailing_zeroes=*/true);
  // Just under 2^63, about 9.22e18. Trimming turns 1e20 into bare digits, so the point goes back
  // on; a value that kept its fraction already has one.
  if (std::fabs(value) >= 9.2e18 && real.getRealValue().find('.') == std::string::npos) {
    return QPDFObjectHandle::newReal(real.getRealValue() + ".0");
  }
  return real;
}

// At six places a factor of 0.0000001 would be written as 0 and flatten the matrix.
QPDFObjectHandle precise_real(double value) { return pdf_real(value, 12); }

QPDFObjectHandle box_array(const Box& box) {
  return QPDFObjectHandle::newArray(
      {pdf_real(box.x0), pdf_real(box.y0), pdf_real(box.x1), pdf_real(box.y1)});
}

std::optional<Box> rectangle_of(QPDFObjectHandle object) {
  if (!object.isRectangle()) return std::nullopt;
  auto r = object.getArrayAsRectangle();
  const Box box{r.llx, r.lly, r.urx, r.ury};
  // A real hundreds of digits long passes isRectangle, yet becomes infinite as a double.
  if (!box.finite()) return std::nullopt;
  return box;
}

Matrix matrix_of(QPDFObjectHandle object) {
  // Without this check QPDF would hand back a matrix of zeros, which collapses everything to a
  // point.
  if (!object.isMatrix()) return {1, 0, 0, 1, 0, 0};
  auto m = object.getArrayAsMatrix();
  return {m.a, m.b, m.c, m.d, m.e, m.f};
}

QPDFObjectHandle matrix_array(const Matrix& m) {
  // Even at 12 places, a quarter turn's cosine of about 6.1e-17 is written as 0.
  return QPDFObjectHandle::newArray({precise_real(m.a), precise_real(m.b), precise_real(m.c),
                                     precise_real(m.d), precise_real(m.e), precise_real(m.f)});
}

}  // namespace uprightify
