#include "quarter_turn.h"

#include <algorithm>
#include <cmath>

#include <qpdf/QPDFObjectHandle.hh>

namespace uprightify {

namespace {

const double pi = 4.0 * std::atan(1.0);

std::string pdf_number(double value) {
  return QPDFObjectHandle::newReal(value).unparse();
}

}  // namespace

Matrix quarter_turn_matrix(double y1) {
  // Rotation by theta composed after the translation by (0, -y1).
  const double theta = pi / 2.0;
  const double cos_t = std::cos(theta), sin_t = std::sin(theta);
  const double tx = 0.0, ty = -y1;
  return {cos_t, sin_t, -sin_t, cos_t,
          cos_t * tx - sin_t * ty, sin_t * tx + cos_t * ty};
}

std::string cm_operator(const Matrix& m) {
  return pdf_number(m.a) + " " + pdf_number(m.b) + " " + pdf_number(m.c) + " " +
         pdf_number(m.d) + " " + pdf_number(m.e) + " " + pdf_number(m.f) + " cm";
}

Box turned_box(const Box& box, double y1) {
  // The exact map (x, y) -> (y1 - y, x), so that boxes carry no rounding
  // noise from the matrix's near-zero terms.
  const double ax = y1 - box.y0, ay = box.x0;
  const double bx = y1 - box.y1, by = box.x1;
  return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
}

}  // namespace uprightify
