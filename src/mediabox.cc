#include "mediabox.h"

#include <cmath>
#include <vector>

#include "failure.h"

namespace uprightify {

double pdfobj_num_to_float(QPDFObjectHandle object) {
  if (!object.isInitialized()) throw Failure("Not a number.");
  // A number held in an indirect object is a number like any other; QPDF
  // follows the reference, and a dangling one reads as null.
  if (object.isInteger()) return static_cast<double>(object.getIntValue());
  if (object.isReal()) return object.getNumericValue();
  throw Failure("Not a number.");
}

Box mediabox_to_tuple(QPDFObjectHandle object) {
  if (!object.isInitialized() || !object.isArray()) {
    throw Failure("Mediabox not found.");
  }
  std::vector<double> numbers;
  for (auto& item : object.getArrayAsVector()) {
    numbers.push_back(pdfobj_num_to_float(item));
  }
  if (numbers.size() != 4) throw Failure("List does not have four items.");
  return {numbers[0], numbers[1], numbers[2], numbers[3]};
}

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

}  // namespace uprightify
