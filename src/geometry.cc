#include "geometry.h"

#include <algorithm>
#include <cmath>

namespace uprightify {

namespace {

const double pi = 4.0 * std::atan(1.0);

}  // namespace

bool Box::finite() const {
  return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1);
}

bool is_landscape(const Box& box) {
  const double width = box.x1 - box.x0, height = box.y1 - box.y0;
  // The numbers as written must say wider than tall, and so must the page
  // as shown: a box written upside down, [0 792 612 0], is an upright
  // 612 x 792 page however its corners compare. A NaN anywhere makes the
  // comparisons false, so such a page is left alone.
  // An overflowing size (numbers near the largest double) is no page to
  // turn either.
  return std::isfinite(width) && std::isfinite(height) && width > height &&
         std::fabs(width) > std::fabs(height);
}

bool finite(const Matrix& m) {
  return std::isfinite(m.a) && std::isfinite(m.b) && std::isfinite(m.c) && std::isfinite(m.d) &&
         std::isfinite(m.e) && std::isfinite(m.f);
}

Matrix then(const Matrix& p, const Matrix& q) {
  // One row of the product per line.
  // clang-format off
  return {p.a * q.a + p.b * q.c,       p.a * q.b + p.b * q.d,
          p.c * q.a + p.d * q.c,       p.c * q.b + p.d * q.d,
          p.e * q.a + p.f * q.c + q.e, p.e * q.b + p.f * q.d + q.f};
  // clang-format on
}

Matrix quarter_turn_matrix(double y1) {
  // Rotation by theta composed after the translation by (0, -y1).
  const double theta = pi / 2.0;
  const double cos_t = std::cos(theta), sin_t = std::sin(theta);
  const double tx = 0.0, ty = -y1;
  return {cos_t, sin_t, -sin_t, cos_t, cos_t * tx - sin_t * ty, sin_t * tx + cos_t * ty};
}

// The exact map rather than the matrix, so that boxes and annotations
// carry no rounding noise from its near-zero terms.
Point turned_point(Point p, double y1) { return {y1 - p.y, p.x}; }

Box turned_box(const Box& box, double y1) {
  const Point a = turned_point({box.x0, box.y0}, y1);
  const Point b = turned_point({box.x1, box.y1}, y1);
  return {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
}

}  // namespace uprightify
