#include "mediabox.h"

#include <vector>

#include "failure.h"

namespace uprightify {

double pdfobj_num_to_float(QPDFObjectHandle object) {
  // An element held by reference is not followed: only direct numbers count.
  if (!object.isInitialized() || object.isIndirect()) {
    throw Failure("Not a number.");
  }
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

bool is_landscape(const Box& box) {
  // A NaN anywhere makes the comparison false, so such a page is left alone.
  return (box.x1 - box.x0) > (box.y1 - box.y0);
}

}  // namespace uprightify
